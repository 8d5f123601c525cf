/*
 * Checks how log messages are formatted, redacted and switched on, by reading finished records
 * instead of real log output. The fixture installs a sink that collects every record a test
 * writes, and takes it out again afterwards. Sink, privacy switch and debug switches are shared by
 * the whole process, so a test has to restore them or run in a child process.
 */
#include "Platform/Log/Log.hpp"
#include "Tests/OstrelUpdateCore/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace ostrel;

namespace {

struct CapturedLog : ::testing::Test {
    std::vector<log::Record> records;
    void SetUp() override {
        log::setSink([this](const log::Record& record) { records.push_back(record); });
    }
    // The sink holds a pointer to this fixture, so it must go before the fixture does, or a later
    // log call would write into a destroyed vector. Private logging is switched off again so that
    // the next test starts with redaction.
    void TearDown() override {
        log::setSink({});
        log::setPrivateLoggingEnabled(false);
    }
};

} // namespace

TEST(LogFormat, PlaceholdersFollowTheArgumentType) {
    using log::formatMessage;
    EXPECT_EQ(formatMessage("removed %ld finished update folders", {3L}, true), "removed 3 finished update folders");
    // 71.25 lies exactly halfway between two one-digit results and rounds to the even digit,
    // giving 71.2 and not 71.3.
    EXPECT_EQ(formatMessage("%.1f °C at %@", {71.25, "TC0P"}, true), "71.2 °C at TC0P");
    EXPECT_EQ(formatMessage("%d%% %s", {50, std::string("fixed")}, true), "50% fixed");
    EXPECT_EQ(formatMessage("%s is %d", {7, true}, true), "7 is true") << "types win over letters";
    EXPECT_EQ(formatMessage("%@ and %@", {"one"}, true), "one and %@") << "missing arguments stay as written";
    // Width and alignment are kept: %5d pads 42 to five characters on the left, and %-4s pads "ab"
    // to four on the right.
    EXPECT_EQ(formatMessage("%x %5d|%-4s|", {255u, 42, "ab"}, true), "ff    42|ab  |");
}

TEST_F(CapturedLog, PrivateArgumentsAreRedactedUnlessEnabled) {
    log::Logger logger("com.morvatek.kaltro.development", "Support");
    logger.error("export to %{private}@ failed: %{public}@ (%d)", {"/Users/ana/readings.json", "disk full", 28});
    log::setPrivateLoggingEnabled(true);
    logger.info("export to %{private}@", {"/Users/ana/readings.json"});
    ASSERT_EQ(records.size(), 2u);
    // Only the argument marked private is replaced. The unmarked number 28 is shown just like the
    // one marked public.
    EXPECT_EQ(records[0], (log::Record{"com.morvatek.kaltro.development", "Support", log::Level::error,
                                       "export to <private> failed: disk full (28)"}));
    EXPECT_EQ(records[1].message, "export to /Users/ana/readings.json");
}

TEST_F(CapturedLog, SystemLinesArePlainAndNeverRedacted) {
    log::system("Ostrel fan policy rejected: %@", {"Invalid percent"});
    // Private logging is off here, yet the marked argument appears in full, since system lines
    // skip redaction.
    log::system("%{private}@", {"shown"});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (log::Record{"", "", log::Level::notice, "Ostrel fan policy rejected: Invalid percent"}));
    EXPECT_EQ(records[1].message, "shown");
}

// The debug level is off unless the environment or a call switches it on for the logger.
TEST(LogDebugLevel, FollowsTheEnvironmentAndTheSwitch) {
    // Runs in a child so that the environment variable and the switches do not reach the other
    // tests.
    auto child = ostrel::testing::runInChild([] {
        ::setenv("OSTREL_LOG_DEBUG", "com.morvatek.kaltro.development:Telemetry,,com.morvatek.ostrel", 1);
        // An entry with a category matches only that category, and the empty entry between the
        // commas is ignored. The entry without a category covers its subsystem but not the longer
        // name that begins with it, which gives 1, 0, 1, 0.
        const bool answers[] = {
            log::Logger("com.morvatek.kaltro.development", "Telemetry").debugEnabled(),
            log::Logger("com.morvatek.kaltro.development", "Support").debugEnabled(),
            log::Logger("com.morvatek.ostrel", "Support").debugEnabled(),
            log::Logger("com.morvatek.ostrel.fanhelper", "Support").debugEnabled(),
        };
        log::setDebugEnabled("com.morvatek.kaltro.development", "Telemetry", false);
        log::setDebugEnabled("com.morvatek.kaltro.development", "Support", true);
        // The calls win over the environment in both directions: Telemetry was listed and is now
        // off, Support was not and is now on, hence "01".
        std::printf("%d%d%d%d %d%d\n", answers[0], answers[1], answers[2], answers[3],
                    log::Logger("com.morvatek.kaltro.development", "Telemetry").debugEnabled(),
                    log::Logger("com.morvatek.kaltro.development", "Support").debugEnabled());
        return 0;
    });
    EXPECT_EQ(child.output, "1010 01\n");
}
