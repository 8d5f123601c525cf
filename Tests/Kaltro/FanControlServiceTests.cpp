/*
 * Drives the fan control service against a fake daemon and checks what it adopts, sends and shows.
 * A test builds the service with make(), and start() sends the first status request. answer() then
 * delivers a reply to a pending request, settle() hands over settings, and the clock and
 * pollTick() move time by hand. Requests are counted on the fake daemon, while readiness,
 * selection, busy state and errors are read back from the service. Order matters: a preset chosen
 * before the first status reply is treated differently from one chosen after it.
 */
#include "FanControlFixture.hpp"

#include "Kaltro/Model/OstrelCopy.hpp"

#include <algorithm>
#include <functional>

namespace ostrel::testing {
namespace {

// The escaped bytes are the UTF-8 arrow. The space after them ends the last escape; without it the
// F of Fan, a hex digit, would be read as part of it.
const std::string failureText =
    "Could not connect to fan control. Open Settings \xE2\x86\x92 Fan and refresh the connection.";
const std::string updateText = "Ostrel is finishing an update. Fan modes will be available in a moment.";

// A status document padded with trailing spaces to exactly `size` bytes.
std::vector<std::uint8_t> padded(const FanHelperStatus& status, std::size_t size) {
    // Trailing spaces are legal JSON whitespace, so only the length of the document changes, not
    // its meaning. The size must be at least the encoded length, or resize() would cut the
    // document instead of padding it.
    std::string text = status.encode();
    text.resize(size, ' ');
    return bytes(text);
}

struct ReplyCase {
    std::string name;
    std::function<void(FanControlFixture&)> arrange; // after start, before the reply
    // Called inside the loop, so the bytes are built when the case runs and not when the table is.
    std::function<std::vector<std::uint8_t>()> reply;
    bool accepted;             // ready afterwards, with the same connection
    FanControlPreset selected; // afterwards
    // Empty when the reply must leave no command error.
    std::optional<std::string> commandError;
};

// Such a reply is still accepted and the service becomes ready, but it shows the update text as
// its command error.
FanHelperStatus withoutEngine() {
    FanHelperStatus status = daemonStatus();
    status.engine.reset();
    return status;
}

// Decodes like a normal status, so only the protocol check can turn it down.
FanHelperStatus protocolOne() {
    FanHelperStatus status = daemonStatus();
    status.protocolVersion = 1;
    return status;
}

// One rule is enough, since a policy in rules mode maps to automaticMaximum whatever its rules
// say.
FanPolicy rulesPolicy() {
    FanPolicy policy;
    policy.mode = FanPolicyMode::rules;
    policy.rules.push_back(FanCurveRule{Uuid(), "all", 60, "highest", 70, false});
    return policy;
}

// An accepted reply makes the service ready on the same connection. A rejected one gives it a new
// connection ID, the failure text and no helper status, with the same log line whether the reply
// was too long, undecodable or of the wrong protocol.
TEST_F(FanControlFixture, RepliesAreAdoptedOrFailTheConnection) {
    // The percentage is captured by value because the inner lambda runs long after this call has
    // returned.
    auto fixed = [](int percent) {
        return [percent] { return bytes(daemonStatus(FanPolicy::fixed(percent, 5)).encode()); };
    };
    // The size limit is inclusive: 65536 bytes pass and 65537 fail. A fixed percentage is adopted
    // as the nearest quarter step: 37 is 12 above 25 and 13 below 50, so it becomes quarter, while
    // 38 is 12 below 50 and becomes half. The pairs 62/63 and 87/88 probe the other two midpoints
    // in the same way.
    const std::vector<ReplyCase> cases{
        {"exactly the limit", {}, [] { return padded(daemonStatus(), 65536); }, true, FanControlPreset::system, {}},
        {"one byte over", {}, [] { return padded(daemonStatus(), 65537); }, false, FanControlPreset::system, {}},
        {"undecodable", {}, [] { return bytes("{\"protocolVersion\":2"); }, false, FanControlPreset::system, {}},
        {"integer out of range",
         {},
         [] {
             std::string text = daemonStatus().encode();
             // The 10 is the length of the text being replaced. 1e30 is a valid JSON number that
             // no integer field can hold, so the failure comes from the range and not from the
             // syntax. If the default status had another engine number, find() would return npos
             // and replace() would throw.
             text.replace(text.find("\"engine\":3"), 10, "\"engine\":1e30");
             return bytes(text);
         },
         false,
         FanControlPreset::system,
         {}},
        {"protocol 1", {}, [] { return bytes(protocolOne().encode()); }, false, FanControlPreset::system, {}},
        {"no engine", {}, [] { return bytes(withoutEngine().encode()); }, true, FanControlPreset::system, updateText},
        {"fixed 37", {}, fixed(37), true, FanControlPreset::quarter, {}},
        {"fixed 38", {}, fixed(38), true, FanControlPreset::half, {}},
        {"fixed 62", {}, fixed(62), true, FanControlPreset::half, {}},
        {"fixed 63", {}, fixed(63), true, FanControlPreset::threeQuarter, {}},
        {"fixed 87", {}, fixed(87), true, FanControlPreset::threeQuarter, {}},
        {"fixed 88", {}, fixed(88), true, FanControlPreset::maximum, {}},
        {"rules",
         {},
         [] { return bytes(daemonStatus(rulesPolicy()).encode()); },
         true,
         FanControlPreset::automaticMaximum,
         {}},
        {"start-up preset pending",
         [](FanControlFixture& f) {
             OstrelSettings settings;
             settings.adapterRules.clear();
             f.settle(settings); // a rules preset without rules keeps waiting
             // The reply of this case is fixed 50, which would otherwise be adopted as half. The
             // preset still waiting blocks that, so the selection stays at system.
             f.service->armStartupPreset(FanControlPreset::automaticMaximum, true);
         },
         fixed(50),
         true,
         FanControlPreset::system,
         {}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon must be in place before make(), so that requests left by the previous case
        // cannot be counted or answered here.
        daemon = std::make_shared<FakeDaemon>();
        make().start();
        // Most cases leave arrange empty, and calling an empty std::function would throw.
        if (c.arrange) c.arrange(*this);
        // Taken before the reply, because a failure replaces the ID at once.
        const Uuid before = service->connectionID();
        answer("status", c.reply());
        EXPECT_EQ(service->ready(), c.accepted);
        EXPECT_EQ(service->connectionID() == before, c.accepted);
        EXPECT_EQ(service->selected(), c.selected);
        EXPECT_EQ(service->commandError(), c.commandError);
        if (!c.accepted) {
            EXPECT_EQ(service->status(), failureText);
            EXPECT_FALSE(service->helperStatus());
            // The newest entry is read, so entries of earlier cases do not matter.
            EXPECT_EQ(systemLog.back(), "Ostrel fan helper: Invalid fan helper response");
        }
    }
}

// Replies belong to the connection that asked. An apply is left open on the first connection, that
// connection is made to fail, and its reply is delivered only after the next connection has an
// apply of its own.
TEST_F(FanControlFixture, AReplyOfAFailedConnectionChangesNothing) {
    readyService();
    service->select(FanControlPreset::half, true);
    ASSERT_TRUE(service->busy());
    service->requestStatus();
    answer("status", padded(daemonStatus(), 65537)); // fails the connection
    // System is chosen because it is sent even though the new connection is not ready yet; another
    // preset would wait and leave busy unset.
    service->select(FanControlPreset::system, true); // a new request on the new connection
    ASSERT_TRUE(service->busy());

    // If this were taken, it would clear the busy state that belongs to the newer request and mark
    // the service ready from stale data.
    answer("apply", daemonStatus(FanPolicy::fixed(50, 5)));
    EXPECT_TRUE(service->busy()) << "the old connection's apply reply was adopted";
    EXPECT_FALSE(service->ready());
}

// The daemon's policy is adopted once, from the first reply that carries one. The empty reply does
// not use up that chance, so 75 still selects threeQuarter; after that, 25 leaves the selection
// alone.
TEST_F(FanControlFixture, AReplyWithoutPolicyLeavesTheAdoptionOpen) {
    make().start();
    answer("status", daemonStatus(std::nullopt));
    EXPECT_EQ(service->selected(), FanControlPreset::system);
    service->requestStatus();
    answer("status", daemonStatus(FanPolicy::fixed(75, 5)));
    EXPECT_EQ(service->selected(), FanControlPreset::threeQuarter);
    service->requestStatus();
    answer("status", daemonStatus(FanPolicy::fixed(25, 5)));
    EXPECT_EQ(service->selected(), FanControlPreset::threeQuarter) << "adopted a second time";
}

// The limit is exclusive: at exactly 10.0 seconds the open request still blocks a new one, and at
// 10.1 the poll sends a second.
TEST_F(FanControlFixture, OneStatusRequestAtATimeUntilItIsOlderThanTenSeconds) {
    make().start();
    ASSERT_EQ(daemon->count("status"), 1u);
    clock.advance(10.0);
    pollTick();
    EXPECT_EQ(daemon->count("status"), 1u);
    clock.advance(0.1);
    pollTick();
    EXPECT_EQ(daemon->count("status"), 2u);
    answer("status", daemonStatus()); // the late answer to the first is still taken
    EXPECT_TRUE(service->ready());
}

// An error raised by the client itself survives error-free replies for eight seconds: it is still
// there after 7.9 and gone after 8.1. An error reported by the daemon lasts only until the next
// reply without one.
TEST_F(FanControlFixture, TheClientsOwnErrorOutlivesRepliesForEightSecondsAndTheDaemonsDoesNot) {
    readyService();
    OstrelSettings settings;
    settings.adapterRules.clear();
    settle(settings);
    service->select(FanControlPreset::automaticMaximum, true);
    const std::optional<std::string> noRules = std::string("Add Ostrel rules in Settings \xE2\x86\x92 Fan first.");
    EXPECT_EQ(service->commandError(), noRules);
    // The refused preset is not selected, so the previous choice stays visible.
    EXPECT_EQ(service->selected(), FanControlPreset::system);

    clock.advance(7.9);
    service->requestStatus();
    answer("status", daemonStatus());
    EXPECT_EQ(service->commandError(), noRules);
    clock.advance(0.2);
    service->requestStatus();
    answer("status", daemonStatus());
    EXPECT_EQ(service->commandError(), std::nullopt);

    FanHelperStatus refused = daemonStatus();
    refused.commandError = "Invalid fan rule count";
    service->requestStatus();
    answer("status", refused);
    EXPECT_EQ(service->commandError(), OstrelCopy::fanMessage("Invalid fan rule count"));
    // No time passes here: the daemon's error goes with the very next reply.
    service->requestStatus();
    answer("status", daemonStatus());
    EXPECT_EQ(service->commandError(), std::nullopt);
}

// 128 rules make a request longer than the older line carries: refused as the daemon refuses it on the
// newer line, with the command error, while the connection, its readiness and the daemon's policy stay.
TEST_F(FanControlFixture, ARulesListTheOlderLineCannotCarryIsACommandError) {
    // The older line has its own fake, so answers must name legacy.get() as their target.
    modernLine = false;
    make(false).start();
    ASSERT_TRUE(legacy);
    answer("status", daemonStatus(FanPolicy::fixed(50, 5)), legacy.get());
    ASSERT_TRUE(service->ready());
    OstrelSettings settings;
    settings.adapterRules.assign(128, rule(60));
    settle(settings);
    // Guards the premise: with a list that encodes to 16384 bytes or less, the checks below would
    // prove nothing about the limit.
    ASSERT_GT(FanPolicyRequest(*service->policy(FanControlPreset::automaticMaximum)).encode().size(), 16384u);

    service->select(FanControlPreset::automaticMaximum, true);
    const std::optional<std::string> refused = OstrelCopy::fanMessage("Request too large");
    // The checks fall at 0, 3, 6 and 9 seconds. The last lies beyond the eight seconds for which a
    // client error outlives replies.
    for (int poll = 0; poll < 4; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_EQ(service->commandError(), refused);
        EXPECT_TRUE(service->ready());
        EXPECT_NE(service->status(), failureText);
        EXPECT_FALSE(service->busy());
        EXPECT_EQ(service->selected(), FanControlPreset::automaticMaximum);
        clock.advance(3);
        pollTick();
        answer("status", daemonStatus(FanPolicy::fixed(50, 5)), legacy.get()); // asks again, refused again
    }
    EXPECT_EQ(legacyMade, 1) << "the connection was dropped";
    // The request is turned down before it reaches the link, so the fake never sees an apply.
    EXPECT_EQ(legacy->count("apply"), 0u);
    EXPECT_TRUE(systemLog.empty());

    // Keeps the first 32 rules. Settling alone is enough to send them, because the rules preset
    // stayed selected through the refusals.
    settings.adapterRules.resize(32);
    settle(settings);
    ASSERT_EQ(legacy->count("apply"), 1u) << "a list the line carries goes out";
    EXPECT_EQ(legacy->applied().back().rules.size(), 32u);
}

// Only a status reply received while no apply is open may trigger a re-send. The count goes 1 for
// the first choice, 2 for the second, stays 2 while busy, and reaches 3 once an idle service is
// told system.
TEST_F(FanControlFixture, TheChosenPresetIsSentAgainWhenTheDaemonCameBackWithSystem) {
    readyService();
    service->select(FanControlPreset::half, true);
    ASSERT_EQ(daemon->count("apply"), 1u);
    answer("apply", daemonStatus(FanPolicy::system)); // an apply reply never re-sends
    EXPECT_EQ(daemon->count("apply"), 1u);

    service->select(FanControlPreset::half, true); // busy again
    service->requestStatus();
    answer("status", daemonStatus(FanPolicy::system));
    EXPECT_EQ(daemon->count("apply"), 2u) << "re-sent while busy";
    // Closes the open apply, so the next status reply finds the service idle.
    answer("apply", daemonStatus(FanPolicy::fixed(50, 5)));

    service->requestStatus();
    answer("status", daemonStatus(FanPolicy::system)); // the daemon restarted
    ASSERT_EQ(daemon->count("apply"), 3u);
    EXPECT_EQ(daemon->applied().back(), FanPolicy::fixed(50, 5));
}

// Before the first status reply a chosen preset is remembered and shown but not sent, and busy
// stays false. Handing the fans back does not wait for readiness.
TEST_F(FanControlFixture, APresetChosenWhileNotReadyIsSentLaterAndSystemAtOnce) {
    make().start();
    service->select(FanControlPreset::half, true);
    EXPECT_EQ(service->selected(), FanControlPreset::half);
    EXPECT_EQ(daemon->count("apply"), 0u);
    EXPECT_FALSE(service->busy());

    // Becoming ready with the daemon on system sends the remembered choice: half goes out as fixed
    // 50.
    answer("status", daemonStatus(FanPolicy::system));
    ASSERT_EQ(daemon->count("apply"), 1u);
    EXPECT_EQ(daemon->applied().back(), FanPolicy::fixed(50, 5));

    daemon = std::make_shared<FakeDaemon>();
    make().start();
    service->select(FanControlPreset::system, true);
    EXPECT_EQ(daemon->count("apply"), 1u);
    EXPECT_TRUE(service->busy());
}

// Settings are settled again and again, but an apply goes out only when the resulting policy
// differs. The choice itself sends one, the first settle a second, and the identical settle none.
TEST_F(FanControlFixture, SamplesSendOnlyWhatChanged) {
    readyService();
    OstrelSettings settings;
    settings.adapterRules = {rule(60)};
    settings.batteryRules = {rule(50), rule(70)};
    service->select(FanControlPreset::automaticMaximum, true);
    // Echoing the sent policy makes the daemon agree with the service, so nothing but a change in
    // the settings can cause the next apply.
    answer("apply", daemonStatus(service->sentPolicy()));
    settle(settings);
    settle(settings);
    ASSERT_EQ(daemon->count("apply"), 2u) << "identical settings were sent again";
    EXPECT_EQ(daemon->applied().back().rules.size(), 1u);

    // The power source picks the list: one adapter rule before, two battery rules now, without any
    // change to the settings.
    powerSource = "Battery Power";
    settle(settings);
    ASSERT_EQ(daemon->count("apply"), 3u);
    EXPECT_EQ(daemon->applied().back().rules.size(), 2u);

    // No rule in force: the fans go to macOS, as below the lowest rule.
    settings.batteryRules.clear();
    settle(settings);
    ASSERT_EQ(daemon->count("apply"), 4u);
    EXPECT_EQ(daemon->applied().back(), FanPolicy::system);
    service->requestStatus();
    // A report of another policy must not disturb this: the last policy sent is still system and
    // the rules preset stays selected.
    answer("status", daemonStatus(FanPolicy::fixed(50, 5)));
    EXPECT_EQ(daemon->applied().back(), FanPolicy::system);
    EXPECT_EQ(service->selected(), FanControlPreset::automaticMaximum);
}

// An armed start-up preset that needs rules stays pending until settings bring some. Meanwhile the
// daemon's fixed 50 is neither adopted nor overridden.
TEST_F(FanControlFixture, AStartUpRulesPresetWaitsForRules) {
    make();
    OstrelSettings settings;
    settings.adapterRules.clear();
    settle(settings);
    int consumed = 0;
    // Counts the calls, since the start-up preset must be consumed exactly once, when it takes
    // effect and not when it is armed.
    service->armStartupPreset(FanControlPreset::automaticMaximum, true, [&] { return ++consumed > 0; });
    service->start();
    answer("status", daemonStatus(FanPolicy::fixed(50, 5)));
    EXPECT_EQ(daemon->count("apply"), 0u);
    EXPECT_EQ(service->selected(), FanControlPreset::system);

    settings.adapterRules = {rule(65)};
    settle(settings);
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(service->selected(), FanControlPreset::automaticMaximum);
    ASSERT_EQ(daemon->count("apply"), 1u);
    EXPECT_EQ(daemon->applied().back().mode, FanPolicyMode::rules);
}

// A second start() is a no-op; otherwise two timers would poll side by side.
TEST_F(FanControlFixture, StartingTwiceMakesOneTimer) {
    make().start();
    service->start();
    EXPECT_EQ(timers, std::vector<double>{3.0});
    EXPECT_EQ(daemon->count("status"), 1u);
}

TEST_F(FanControlFixture, NotRegisteredShowsTheRegistrationAndContactsNoDaemon) {
    registration = 2;
    make(false).start();
    // The poll must stay silent too, not only start().
    pollTick();
    EXPECT_EQ(service->status(), "registration 2");
    EXPECT_EQ(legacyMade, 0);
}

struct QuitCase {
    std::string name;
    bool modern;
    bool start;
    bool failBeforeQuit;
    // Breaks the link before quitting, so the release needs a new one.
    bool answers;
    int releases; // sent by the legacy links made
};

TEST_F(FanControlFixture, QuittingHandsTheFansBack) {
    const std::vector<QuitCase> cases{
        {"never started", false, false, false, true, 0},
        {"legacy, connected", false, true, false, true, 1},
        {"legacy, transport dropped by a failure", false, true, true, true, 1},
        // No helper installed, or none running: quitting says nothing.
        {"legacy, release fails", false, true, false, false, 1},
    };
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.name);
        modernLine = c.modern;
        legacyMade = 0;
        // A null pointer after this means that the case made no legacy link.
        legacy.reset();
        systemLog.clear();
        legacyAnswersRelease = c.answers;
        // The release is either answered or failed, never left open.
        legacyFailsRelease = !c.answers;
        make(false);
        if (c.start) service->start();
        if (c.failBeforeQuit) {
            ASSERT_TRUE(legacy);
            legacy->onError("Legacy helper identity or connection could not be verified");
            drain();
            ASSERT_FALSE(service->ready());
        }
        // Holding the old fake keeps its address in use, so the pointer comparison below cannot
        // match a new object by chance.
        std::shared_ptr<FakeDaemon> before = legacy;
        service->shutdown();
        // The service that never started has no link. After a failure this is the replacement
        // link, so the count covers it alone.
        const int sent = legacy ? static_cast<int>(legacy->count("release")) : 0;
        EXPECT_EQ(sent, c.releases);
        if (c.failBeforeQuit) {
            EXPECT_NE(legacy, before) << "the dropped transport was reused";
        }
        // One message is counted instead of expecting an empty log, because the failure forced
        // above may write its own entry.
        EXPECT_EQ(std::count(systemLog.begin(), systemLog.end(), "Ostrel fan helper: connection refused"), 0);
    }
}

// A shutdown before start() sends nothing and does not spoil the service: started afterwards, it
// still sends its single release.
TEST_F(FanControlFixture, QuittingOverTheSeamSendsTheReleaseOnce) {
    daemon->answerRelease = true;
    make().shutdown();
    EXPECT_EQ(daemon->count("release"), 0u);
    service->start();
    service->shutdown();
    EXPECT_EQ(daemon->count("release"), 1u);
    EXPECT_TRUE(systemLog.empty());
}

} // namespace
} // namespace ostrel::testing
