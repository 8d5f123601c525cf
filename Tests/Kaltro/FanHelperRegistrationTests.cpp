/*
 * Checks how the fan helper is registered, described and removed, both through the modern service
 * interface and through the older authorised installation. The flag given to Fakes::platform()
 * picks the path, and the fakes record requests or inject failures. State lives in the fakes, so
 * consecutive calls on one Fakes see the result of the earlier ones. On the older path, each
 * outcome must also leave no live authorization behind.
 */
#include "Kaltro/FanControl/FanHelperRegistration.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace platform;

// platform() hands out pointers to these members, so a Fakes must outlive every platform made from
// it. Platforms from the same Fakes share its state.
struct Fakes {
    FakeServiceManagement services;
    FakeAuthorization authorization;
    FanHelperPlatform platform(bool modern) { return {&services, &authorization, modern}; }
};

TEST(FanHelperRegistration, EachStateHasItsSentence) {
    const std::vector<std::pair<int, std::string>> cases{
        {0, "Fan control is off. Enable it in Settings \xE2\x86\x92 Fan."},
        {1, "Fan control is enabled"},
        {2, "Allow Ostrel in System Settings \xE2\x86\x92 Login Items & Extensions"},
        {3, "Could not enable fan control. Reinstall Ostrel or contact support."},
    };
    for (const auto& [state, sentence] : cases) {
        Fakes fakes;
        // The modern path looks the state up under the plist name and passes the number through
        // unchanged.
        fakes.services.statuses[std::string(FanControlIdentity::plist)] = state;
        EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(true)), state);
        EXPECT_EQ(FanHelperRegistration::description(fakes.platform(true)), sentence);
    }
}

// A successful registration ends in state 2, which asks the user for approval, and not in state 1.
// A registration error reaches the caller with its type intact.
TEST(FanHelperRegistration, RegisteringWaitsForApproval) {
    Fakes fakes;
    FanHelperRegistration::install(fakes.platform(true));
    EXPECT_EQ(fakes.services.registered, std::vector<std::string>{std::string(FanControlIdentity::plist)});
    EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(true)), 2);

    fakes.services.registerError = ServiceManagementError(1, "The operation is not permitted.");
    EXPECT_THROW(FanHelperRegistration::install(fakes.platform(true)), ServiceManagementError);
}

// This path knows only two states here, 0 before the installation and 1 after it. The installation
// asks for the bless right in a single request and releases its authorization afterwards.
TEST(FanHelperRegistration, TheOlderLineIsLoadedOrNot) {
    Fakes fakes;
    EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(false)), 0);
    FanHelperRegistration::install(fakes.platform(false));
    EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(false)), 1);
    ASSERT_EQ(fakes.authorization.requests.size(), 1u);
    EXPECT_EQ(fakes.authorization.requests[0].rights,
              std::vector<std::string>{std::string(kSMRightBlessPrivilegedHelper)});
    EXPECT_EQ(fakes.authorization.requests[0].flags, 19u);
    EXPECT_TRUE(fakes.authorization.live.empty());
}

TEST(FanHelperRegistration, ACancelledPromptInstallsNothing) {
    Fakes fakes;
    // The authorization itself can still be created; only the request for rights is cancelled, so
    // there is something to release.
    fakes.authorization.copyRightsStatus = errAuthorizationCanceled;
    try {
        FanHelperRegistration::install(fakes.platform(false));
        // Without this, an install that throws nothing would pass unnoticed. An exception of
        // another type is not caught below and fails the test too.
        FAIL() << "installed";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "NSOSStatusErrorDomain");
        EXPECT_EQ(error.code(), errAuthorizationCanceled);
    }
    // The cancellation stops the installation before the bless step, so the status stays at 0.
    EXPECT_TRUE(fakes.services.blessed.empty());
    EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(false)), 0);
    EXPECT_TRUE(fakes.authorization.live.empty());
}

TEST(FanHelperRegistration, AFailedBlessWithoutReasonHasTheHelpersOwnError) {
    Fakes fakes;
    // The bless fails without giving an error of its own, so the code has to supply one instead of
    // throwing nothing.
    fakes.services.blessSucceeds = false;
    try {
        FanHelperRegistration::install(fakes.platform(false));
        FAIL() << "installed";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "Ostrel.Helper");
        EXPECT_EQ(error.code(), 1);
        // The literal is split after the dash because the digits 12 would otherwise be read as
        // part of the hex escape.
        EXPECT_STREQ(error.what(), "Could not install fan helper for macOS 11\xE2\x80\x93"
                                   "12");
    }
    EXPECT_TRUE(fakes.authorization.live.empty());
}

struct UnregisterCase {
    std::string name;
    bool modern;
    std::function<void(Fakes&)> arrange;
    bool fails;
};

// Whichever step ends the removal, the completion runs exactly once, with an error only if the
// removal failed. A missing call would leave the caller waiting, and a second would report the
// result twice.
TEST(FanHelperRegistration, UnregisterCompletesOnceOnEveryPath) {
    const std::vector<UnregisterCase> cases{
        {"macOS 13", true, {}, false},
        {"macOS 13, refused", true, [](Fakes& f) { f.services.unregisterError = ServiceManagementError(3, "No."); },
         true},
        {"no authorization", false, [](Fakes& f) { f.authorization.createStatus = errAuthorizationDenied; }, true},
        {"rights denied", false, [](Fakes& f) { f.authorization.copyRightsStatus = errAuthorizationDenied; }, true},
        {"removal failed without reason", false, [](Fakes& f) { f.services.removeSucceeds = false; }, true},
        {"removed", false, {}, false},
    };
    for (const UnregisterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        // A loaded job gives the removal something to remove; without it the final status of 0
        // would hold even if nothing had been done.
        fakes.services.jobs[std::string(FanControlIdentity::legacyHelper)] = {};
        if (c.arrange) c.arrange(fakes);
        int calls = 0;
        std::exception_ptr error;
        // The completion writes to locals of this loop pass, and the count is checked right after
        // the call, so it must run before unregister() returns.
        FanHelperRegistration::unregister(
            [&](std::exception_ptr e) {
                ++calls;
                error = e;
            },
            fakes.platform(c.modern));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(error != nullptr, c.fails);
        EXPECT_TRUE(fakes.authorization.live.empty());
        // A failed removal may leave the job loaded, and the modern path does not read its state
        // from the jobs, so only a successful older removal is checked.
        if (!c.modern && !c.fails) {
            EXPECT_EQ(FanHelperRegistration::rawStatus(fakes.platform(false)), 0);
        }
    }
}

} // namespace
} // namespace ostrel
