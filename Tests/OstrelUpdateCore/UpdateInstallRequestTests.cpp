/*
 * Checks how the updater's command line becomes an install request, or nothing when any part is
 * unacceptable. The table feeds complete argument lists, program path included, to the parser and
 * compares the whole resulting request, so a field filled from the wrong position shows up. Two
 * permissions passed beside the arguments decide whether the hot Max and migration forms are open
 * at all.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "OstrelUpdateCore/UpdateInstallRequest.hpp"

namespace ostrel {
namespace {

using Arguments = std::vector<std::string>;
const std::string updater = "/Library/Application Support/OstrelUpdates/engine-X/OstrelUpdater";
const std::string source = "/tmp/OstrelUpdate-1/unpacked/Ostrel.app";

// The defaults form a valid request apart from the build, so a case overrides just the value it
// tests. Process 0 is accepted, user 0 is not.
Arguments install(const std::string& build, const std::string& pid = "0", const std::string& user = "501",
                  const std::string& option = "--install") {
    return {updater, option, source, build, pid, user};
}

TEST(UpdateInstallRequest, ParsesTheThreeFormsAndNothingElse) {
    // Numbers must fill their whole argument; a leading plus is allowed. The limits are tested
    // from both sides where it matters: build 76 passes and 75 fails, process 2147483647 (2^31 -
    // 1) passes and one more fails, user 4294967294 passes and 4294967295 (2^32 - 1) fails. Build
    // 9223372036854775808 is 2^63, one too many for a signed 64-bit number. Migration takes no
    // build argument and yields build 86 itself; adding one makes the list too long.
    const struct {
        const char* name;
        Arguments arguments;
        bool allowHotMax;
        std::optional<UpdateInstallRequest> request;
    } cases[] = {
        {"install", install("76"), false, UpdateInstallRequest{source, 76, 0, 501, false, false}},
        {"build 75", install("75"), false, std::nullopt},
        {"signed numbers", install("+90", "+7", "+501"), false, UpdateInstallRequest{source, 90, 7, 501, false, false}},
        {"negative pid", install("90", "-1"), false, std::nullopt},
        {"largest pid", install("90", "2147483647"), false,
         UpdateInstallRequest{source, 90, 2147483647, 501, false, false}},
        {"pid beyond 32 bits", install("90", "2147483648"), false, std::nullopt},
        {"root user", install("90", "0", "0"), false, std::nullopt},
        {"highest user", install("90", "0", "4294967294"), false,
         UpdateInstallRequest{source, 90, 0, 4294967294u, false, false}},
        {"no user", install("90", "0", "4294967295"), false, std::nullopt},
        {"build beyond 64 bits", install("9223372036854775808"), false, std::nullopt},
        {"trailing blank", install("90 "), false, std::nullopt},
        {"decimal point", install("90.0"), false, std::nullopt},
        {"empty build", install(""), false, std::nullopt},
        {"empty source", {updater, "--install", "", "90", "0", "501"}, false, std::nullopt},
        {"seventh argument", {updater, "--install", source, "90", "0", "501", "x"}, false, std::nullopt},
        {"hot Max not allowed", install("90", "0", "501", "--install-hot-max"), false, std::nullopt},
        {"hot Max", install("90", "0", "501", "--install-hot-max"), true,
         UpdateInstallRequest{source, 90, 0, 501, true, false}},
        {"switch in another case", install("90", "0", "501", "--Install"), true, std::nullopt},
        {"migration",
         {updater, "--migrate-original85", source, "123", "501"},
         false,
         UpdateInstallRequest{source, 86, 123, 501, false, true}},
        {"migration with a build", {updater, "--migrate-original85", source, "86", "123", "501"}, false, std::nullopt},
        {"migration with user 0", {updater, "--migrate-original85", source, "123", "0"}, false, std::nullopt},
        {"guard", {updater, "--guard", source, "123", "501"}, false, std::nullopt},
        {"nothing", {updater}, false, std::nullopt},
    };
    // Migration is permitted throughout the table, so its refusals there come from the arguments
    // alone.
    for (const auto& c : cases)
        EXPECT_EQ(UpdateInstallRequest::parse(c.arguments, c.allowHotMax, true), c.request) << c.name;

    // The same arguments that gave a request above give none once migration is not permitted; the
    // hot Max permission does not stand in for it.
    EXPECT_EQ(UpdateInstallRequest::parse({updater, "--migrate-original85", source, "123", "501"}, true, false),
              std::nullopt);
}

TEST(UpdateInstallRequest, TakesARelativeSourceFromTheCurrentFolder) {
    // The request must hold an absolute path, since a relative one would change its meaning if the
    // working folder changed later.
    auto request = UpdateInstallRequest::parse({updater, "--install", "Ostrel.app", "90", "1", "501"}, false, false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->source, (std::filesystem::current_path() / "Ostrel.app").string());
}

} // namespace
} // namespace ostrel
