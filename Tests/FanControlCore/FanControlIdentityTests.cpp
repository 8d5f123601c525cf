/*
 * Checks the fixed identifiers and signing requirement strings of the fan control, and the path
 * rule that finds the application around a login item. The first two tests compare against literal
 * text, so changing an identifier means changing it here as well. The third runs a table of paths
 * through LegacyLoginPath::mainApp, where nullopt means that no containing application was
 * recognised.
 */
#include "FanControlCore/FanControlIdentity.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(FanControlIdentity, NamesDeriveFromTheHelperService) {
    EXPECT_EQ(FanControlIdentity::team, "9XW4KTQ2ZN");
    EXPECT_EQ(FanControlIdentity::app, "com.morvatek.kaltro.development");
    EXPECT_EQ(FanControlIdentity::helper, "com.morvatek.ostrel.fanhelper");
    // Both names are compared with text built from helper, so a renamed helper passes here once
    // they follow it with their suffixes.
    EXPECT_EQ(FanControlIdentity::plist, std::string(FanControlIdentity::helper) + ".plist");
    EXPECT_EQ(FanControlIdentity::legacyHelper, std::string(FanControlIdentity::helper) + ".legacy");
}

TEST(FanControlIdentity, RequirementsTieEachIdentifierToTheTeam) {
    // The whole requirement is spelled out instead of being assembled from team and app, so a lost
    // quote or space in the built string shows up as well as a wrong identifier.
    EXPECT_EQ(FanControlIdentity::clientRequirement(),
              "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier "
              "\"com.morvatek.kaltro.development\"");
    EXPECT_EQ(FanControlIdentity::helperRequirement(),
              "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier "
              "\"com.morvatek.ostrel.fanhelper\"");
    EXPECT_EQ(FanControlIdentity::legacyHelperRequirement(),
              "anchor apple generic and certificate leaf[subject.OU] = \"9XW4KTQ2ZN\" and identifier "
              "\"com.morvatek.ostrel.fanhelper.legacy\"");
    // Built once and shared.
    EXPECT_EQ(&FanControlIdentity::clientRequirement(), &FanControlIdentity::clientRequirement());
}

TEST(LegacyLoginPath, FindsTheContainingApplication) {
    struct Case {
        const char* loginItem;
        std::optional<std::filesystem::path> app;
    };
    // A match drops the last four components, Contents/Library/LoginItems/OstrelLogin.app, and
    // returns the rest, which must have exactly the extension "app": Kaltro and Kaltro.apps are
    // both refused. Case counts, as the ostrellogin.app row shows.
    const Case cases[] = {
        {"/Applications/Kaltro.app/Contents/Library/LoginItems/OstrelLogin.app", "/Applications/Kaltro.app"},
        {"/Users/a/Any Name.app/Contents/Library/LoginItems/OstrelLogin.app/", "/Users/a/Any Name.app"},
        {"/Applications/./X/../Kaltro.app/Contents/Library/LoginItems/./OstrelLogin.app", "/Applications/Kaltro.app"},
        // ".." is resolved before the tail is compared.
        {"/Applications/Kaltro.app/Contents/Library/LoginItems/Other/../OstrelLogin.app", "/Applications/Kaltro.app"},
        {"/Applications/Kaltro.app/Contents/Library/LoginItems/OstrelLogin.app/..", std::nullopt},
        // Five components: the root has no "app" extension.
        {"/Contents/Library/LoginItems/OstrelLogin.app", std::nullopt},
        {"/Contents/Library/LoginItems", std::nullopt},
        {"/Applications/Kaltro.app/Contents/Library/LoginItems/ostrellogin.app", std::nullopt},
        {"/Applications/Kaltro.app/Contents/Library/LoginItems/OstrelLogin", std::nullopt},
        {"/Applications/Kaltro.app/Contents/Library/LaunchItems/OstrelLogin.app", std::nullopt},
        {"/Applications/Kaltro/Contents/Library/LoginItems/OstrelLogin.app", std::nullopt},
        {"/Applications/Kaltro.apps/Contents/Library/LoginItems/OstrelLogin.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LegacyLoginPath::mainApp(c.loginItem), c.app) << c.loginItem;
    }
}

} // namespace
} // namespace ostrel
