/*
 * Drives SMCReader through discovery, compact sampling, failure, back-off, wake and reset, with
 * FakeTransport as the hardware and a plain number as the clock. A test changes the transport,
 * uptime or battery between sample() calls, then compares the snapshot with the transport's call
 * counters. Order matters throughout, since each sample depends on the keys, timers and connection
 * left by the one before. The closing tables call IntelFanMode and SMCDiscoveryRetry directly,
 * without a reader.
 */
#include <memory>

#include <gtest/gtest.h>

#include "FakeTransport.hpp"
#include "FanCore/IntelFanMode.hpp"
#include "FanCore/SMCReader.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::FakeTransport;

constexpr const char* intelChip = "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz";
constexpr const char* smcUnavailable = "Температурные показания SMC недоступны";
// Appended to the last failure's text while the back-off holds off another attempt.
constexpr const char* postponed = "; повторная попытка временно отложена, восстановление автоматически";

class SMCReaderTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    // Seconds on the reader's clock. It moves only when a test changes it, so delays are exact and
    // nothing sleeps.
    double uptime = 100;
    // What the battery provider returns on its next call. A valid one lets a snapshot go without
    // an error while SMC is down.
    std::optional<SensorReading> battery;
    int hidCalls = 0;

    // The callbacks read uptime and battery through the fixture, so later changes reach a live
    // reader, which therefore must not outlive the fixture. The transport is handed over here: a
    // test that replaces it has to do so before calling this.
    std::unique_ptr<SMCReader> make(const std::string& model = "MacBookPro16,1", const std::string& chip = intelChip) {
        TelemetryIndependentProviders providers{
            [this](Date) {
                ++hidCalls;
                return std::vector<SensorReading>{};
            },
            [](Date) { return std::optional<SensorReading>(); },
            [this](Date) { return battery; },
        };
        return std::make_unique<SMCReader>(
            model, chip, std::nullopt, transport, [this] { return uptime; }, providers);
    }

    // TC0P (CPU on Intel), TB0T (a menu key), TW9Z (neither), Ts0P answering ui16, a key whose
    // read fails, a key the list cannot name, and FNum (not a "T" key).
    void intelKeys() {
        transport->add("TC0P", "flt ", 45.0);
        transport->add("TB0T", "sp78", 30.0);
        transport->add("TW9Z", "sp78", 33.0);
        transport->add("TX99", "", std::nullopt, "SMC TX99: 0xE00002BC");
        // The nameless index still counts towards "#KEY", which reports 7 for this list.
        transport->list.push_back(std::nullopt);
        transport->add("FNum", "ui8 ", 0);
        transport->add("Ts0P", "ui16", 12);
    }
};

std::vector<std::string> keysOf(const TelemetrySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.sensors) out.push_back(r.key);
    return out;
}

TEST_F(SMCReaderTest, DiscoversTemperatureKeysAndCountsScanIssues) {
    intelKeys();
    auto reader = make();
    const auto s = reader->sample();
    // Sorted by key, not in list order, where TC0P comes first. Ts0P is left out for its type and
    // FNum for its name, and neither counts as a scan issue.
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"TB0T", "TC0P", "TW9Z"}));
    EXPECT_EQ(s.scanIssueCount, 2); // the failed read and the unnamed index
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.providerIssues);
    EXPECT_EQ(s.sensors[1].name, "CPU Proximity");
    // Zero is a reported count, distinct from the empty value that a failed or refused count
    // gives.
    EXPECT_EQ(s.fanCountReported, 0);
    EXPECT_TRUE(s.fans.empty());
}

// The clock runs 100 (full sweep), 110 (compact), 130 (full again, 30 s after the first) and 99
// (full, because time went backwards). TW9Z is neither a CPU, GPU nor menu key, so a read of it
// marks a full sweep.
TEST_F(SMCReaderTest, CompactSamplesReadCPUGPUAndMenuKeysAndRepeatTheRest) {
    intelKeys();
    auto reader = make();
    reader->setDetailed(false);
    const auto full = reader->sample();
    EXPECT_EQ(hidCalls, 1);

    transport->resetCounts();
    uptime += 10;
    const auto compact = reader->sample();
    EXPECT_EQ(transport->reads["TC0P"], 1);
    EXPECT_EQ(transport->reads["TB0T"], 1);
    // count() is used because indexing the map would insert the key.
    EXPECT_EQ(transport->reads.count("TW9Z"), 0u);
    EXPECT_EQ(hidCalls, 1);
    EXPECT_EQ(keysOf(compact), (std::vector<std::string>{"TB0T", "TC0P", "TW9Z"}));
    EXPECT_EQ(compact.sensors[2], full.sensors[2]); // carried over with its own time stamp

    uptime += 20; // 30 s after the full sweep
    transport->resetCounts();
    reader->sample();
    EXPECT_EQ(transport->reads["TW9Z"], 1);
    EXPECT_EQ(hidCalls, 2);

    uptime -= 31; // the clock moved back
    transport->resetCounts();
    reader->sample();
    EXPECT_EQ(transport->reads["TW9Z"], 1);

    // No time has passed since the last sweep, so the read below comes from the switch to detailed
    // mode alone.
    transport->resetCounts();
    reader->setDetailed(true);
    reader->sample();
    EXPECT_EQ(transport->reads["TW9Z"], 1);
}

TEST_F(SMCReaderTest, DiscoveryFailuresBecomeSentences) {
    struct Case {
        std::optional<double> count;
        const char* sentence;
    };
    // Zero, 32769 and a fraction are refused as counts. In the last case the count is a correct 1,
    // but the one listed key has type ui16, so the scan ends with no temperature key.
    const Case cases[] = {{0, "Не удалось прочитать список аппаратных датчиков"},
                          {32769, "Не удалось прочитать список аппаратных датчиков"},
                          {12.5, "Не удалось прочитать список аппаратных датчиков"},
                          {std::nullopt, "Доступные температурные ключи не найдены"}};
    for (const auto& c : cases) {
        transport = std::make_shared<FakeTransport>();
        transport->add("Ts0P", "ui16", 12);
        // Overrides the count the fake would derive from its list.
        if (c.count) transport->keys["#KEY"] = {"ui32", *c.count, std::nullopt};
        const auto s = make()->sample();
        EXPECT_EQ(s.error, c.sentence);
        ASSERT_TRUE(s.providerIssues);
        EXPECT_EQ(s.providerIssues->front(), c.sentence);
        // A failed discovery must not leave the connection open.
        EXPECT_FALSE(transport->isOpen());
    }
}

// The open fails at 100, which arms a one-second delay. At 100.5 no attempt is made, and at 101
// the second one goes out.
TEST_F(SMCReaderTest, FailedOpenBacksOffAndKeepsIndependentReadings) {
    transport->openFailure = "Нет доступа к AppleSMC: 0xE00002F0";
    auto reader = make();
    auto s = reader->sample();
    EXPECT_EQ(s.error, "Нет доступа к AppleSMC: 0xE00002F0");
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{"Нет доступа к AppleSMC: 0xE00002F0"});
    EXPECT_FALSE(s.fanCountReported);

    uptime += 0.5;
    battery = testing::reading(BatteryTemperature::key, SensorGroup::battery, 31.5);
    s = reader->sample();
    EXPECT_EQ(transport->opens, 1);
    EXPECT_FALSE(s.error); // the battery reading is valid
    // The SMC problem is still listed here although the battery reading has cleared the overall
    // error.
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{std::string("Нет доступа к AppleSMC: 0xE00002F0") + postponed});
    EXPECT_EQ(keysOf(s), std::vector<std::string>{BatteryTemperature::key});

    uptime += 0.5; // one second after the failure: the next attempt
    reader->sample();
    EXPECT_EQ(transport->opens, 2);
}

// The full sweep is at 100 and the link drops at 101, so the next attempt is due at 102. The
// sample at 101.5 falls inside the delay and the one at 102.5 after it.
TEST_F(SMCReaderTest, SampleWithoutValidSMCReadingClosesAndRecovers) {
    intelKeys();
    auto reader = make();
    reader->setDetailed(false);
    reader->sample();

    transport->dropped = true;
    uptime += 1;
    auto s = reader->sample();
    EXPECT_EQ(s.error, "Связь с AppleSMC потеряна"); // the "#KEY" check before the sample fails
    EXPECT_FALSE(transport->isOpen());

    // Closed, compact, within 30 s: the compact keys are still read and say why they fail.
    transport->dropped = false;
    uptime += 0.5;
    transport->resetCounts();
    s = reader->sample();
    EXPECT_EQ(transport->opens, 0);
    // TW9Z is missing: its old value is not carried over once the link is lost.
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"TB0T", "TC0P"}));
    EXPECT_EQ(s.sensors[0].quality, ReadingQuality::unavailable);
    EXPECT_EQ(s.sensors[0].error, "SMC TB0T: 0xE00002C2");
    EXPECT_EQ(s.error, std::string("Связь с AppleSMC потеряна") + postponed);

    // The back-off lets the next attempt through; it rediscovers and samples everything.
    uptime += 1;
    s = reader->sample();
    EXPECT_TRUE(transport->isOpen());
    // The counters were last reset before the 101.5 sample, so this one walk belongs to the
    // recovery. The keys are looked up afresh after a loss, unlike after a wake.
    EXPECT_EQ(transport->enumerations, 1);
    // Three valid readings mean a full sweep, though the reader is compact and the last sweep was
    // 2.5 s ago.
    EXPECT_EQ(s.validSensorCount(), 3);
    EXPECT_FALSE(s.providerIssues);
}

// The key list is asked for by a discovery and by the check of a reopened connection, not by a sample
// whose connection holds and whose readings answer.
TEST_F(SMCReaderTest, TheKeyCountIsAskedForOnlyWhenDiscoveringOrReopening) {
    intelKeys();
    auto reader = make();
    reader->setDetailed(false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(reader->sample().error);
        uptime += 10;
    }
    EXPECT_EQ(transport->reads["#KEY"], 1);
    EXPECT_EQ(transport->enumerations, 1);

    // Waking closes the connection but keeps the keys: the next sample asks for the count once and
    // walks no list.
    reader->resetForWake();
    transport->resetCounts();
    EXPECT_EQ(reader->sample().validSensorCount(), 3);
    EXPECT_EQ(transport->reads["#KEY"], 1);
    EXPECT_EQ(transport->enumerations, 0);
}

TEST_F(SMCReaderTest, EveryKeyFailingArmsTheBackOff) {
    // The read itself succeeds, but 0.0 is not a valid temperature, so no usable reading is left.
    // That is handled like a lost link: close, and hold off the next attempt.
    transport->add("TC0P", "flt ", 0.0);
    auto reader = make();
    auto s = reader->sample();
    EXPECT_EQ(s.error, smcUnavailable);
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{smcUnavailable});
    EXPECT_FALSE(transport->isOpen());
    uptime += 0.5;
    battery = testing::reading(BatteryTemperature::key, SensorGroup::battery, 31.5);
    s = reader->sample();
    EXPECT_FALSE(s.error);
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{std::string(smcUnavailable) + postponed});
}

// resetForWake() forgets the connection, reset() the discovered keys as well. The scan issue count
// of 2 after reset() comes from walking the list again.
TEST_F(SMCReaderTest, WakeKeepsKeysAndResetRediscovers) {
    intelKeys();
    auto reader = make();
    reader->sample();
    reader->resetForWake();
    EXPECT_FALSE(transport->isOpen());
    transport->resetCounts();
    EXPECT_EQ(reader->sample().validSensorCount(), 3);
    EXPECT_EQ(transport->opens, 1);
    EXPECT_EQ(transport->enumerations, 0);

    reader->reset();
    transport->resetCounts();
    EXPECT_EQ(reader->sample().scanIssueCount, 2);
    EXPECT_EQ(transport->enumerations, 1);
}

TEST_F(SMCReaderTest, StorageSwitchDecidesWhetherTheSSDIsAsked) {
    transport->add("TC0P", "flt ", 45.0);
    int storageCalls = 0;
    // The HID and battery providers are left empty, and sampling has to work without them. make()
    // is not used because it passes no storage model and its storage provider returns nothing.
    TelemetryIndependentProviders providers{{},
                                            [&](Date) {
                                                ++storageCalls;
                                                return std::optional<SensorReading>(
                                                    testing::reading(StorageTemperature::key, SensorGroup::storage,
                                                                     40.0));
                                            },
                                            {}};
    SMCReader reader(
        "MacBookPro16,1", intelChip, std::string("APPLE SSD AP0512"), transport, [] { return 1.0; }, providers);
    auto s = reader.sample();
    EXPECT_EQ(keysOf(s).back(), StorageTemperature::key);
    EXPECT_EQ(s.storageModel, "APPLE SSD AP0512");
    reader.setStorageTemperatureEnabled(false);
    s = reader.sample();
    EXPECT_EQ(keysOf(s), std::vector<std::string>{"TC0P"});
    // Still one: switching storage off stops the query itself and also removes the earlier reading
    // from the snapshot.
    EXPECT_EQ(storageCalls, 1);
}

struct FanCase {
    const char* model;
    const char* chip;
    double count;
    std::vector<std::string> names;
};

// The side names need both Mac14,5 and a count of two; a single fan there is just "Fan 1". A count
// of 9 is refused outright, giving no fans and no reported count instead of a shortened list.
TEST_F(SMCReaderTest, FansAreNamedPerModelAndBounded) {
    const FanCase cases[] = {{"Mac14,5", "Apple M2 Max", 2, {"Left Side", "Right Side"}},
                             {"Mac14,5", "Apple M2 Max", 1, {"Fan 1"}},
                             {"Mac14,6", "Apple M2 Pro", 2, {"Fan 1", "Fan 2"}},
                             {"Mac14,5", "Apple M2 Max", 9, {}}};
    for (const auto& c : cases) {
        transport = std::make_shared<FakeTransport>();
        // Gives discovery a temperature key, without which it ends in an error.
        transport->add("Tp01", "flt ", 45.0);
        transport->add("FNum", "ui8 ", c.count);
        // 25000 is refused as a speed, so actualRPM stays empty while the fan's other values are
        // kept.
        transport->add("F0Ac", "flt ", 25000);
        transport->add("F0Mx", "flt ", 5000);
        transport->add("F0md", "ui8 ", 3);
        transport->add("F1Md", "ui8 ", 1);
        const auto s = make(c.model, c.chip)->sample();
        std::vector<std::string> names;
        for (const auto& fan : s.fans) names.push_back(fan.name);
        EXPECT_EQ(names, c.names) << c.model << " " << c.count;
        if (c.count == 9) {
            EXPECT_FALSE(s.fanCountReported);
            continue;
        }
        EXPECT_FALSE(s.fans[0].actualRPM);
        EXPECT_EQ(s.fans[0].maximumRPM, 5000);
        EXPECT_EQ(s.fans[0].modeRaw, 3);
        if (s.fans.size() > 1) {
            EXPECT_EQ(s.fans[1].modeRaw, 1); // "F1md" absent: "F1Md"
        }
    }
}

TEST_F(SMCReaderTest, AppleSiliconModeMustBeAWholeByte) {
    // 256 is one above the largest byte and 1.5 has a fraction. Either leaves the mode empty
    // instead of being cut to fit.
    for (double mode : {256.0, 1.5}) {
        transport = std::make_shared<FakeTransport>();
        transport->add("Tp01", "flt ", 45.0);
        transport->add("FNum", "ui8 ", 1);
        transport->add("F0md", "flt ", mode);
        EXPECT_FALSE(make("Mac14,6", "Apple M2")->sample().fans.at(0).modeRaw) << mode;
    }
}

// Combines a fan's own mode with its bit in the force mask. Mask 0x0002 has bit 1 set, so with a
// per-fan 0 it gives mode 1 for fan 1 and 0 for fan 0.
TEST(IntelFanModeTest, ResolvesPerFanModeAndForceMask) {
    struct Case {
        std::optional<double> perFan, mask;
        int fan;
        std::optional<int> mode;
    };
    // An absent input is tolerated if the other one decides: mask 0 alone gives 0, and per-fan 3
    // alone gives 3. A malformed one is not: per-fan 2, mask 70000 (more than 16 bits), mask 1.5
    // and fan index 8 all give no mode.
    const Case cases[] = {
        {1, 0, 0, 1},
        {0, 0x0002, 0, 0},
        {0, 0x0002, 1, 1},
        {std::nullopt, 0, 0, 0},
        {3, std::nullopt, 0, 3},
        {2, 0, 0, std::nullopt},
        {0, 70000, 0, std::nullopt},
        {0, 0, 8, std::nullopt},
        {std::nullopt, std::nullopt, 0, std::nullopt},
        {0, 1.5, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntelFanMode::resolve(c.perFan, c.mask, c.fan), c.mode)
            << c.perFan.value_or(-1) << " " << c.mask.value_or(-1) << " " << c.fan;
}

TEST(SMCDiscoveryRetryTest, DelaysGrowToThirtySecondsAndSurviveClockChanges) {
    SMCDiscoveryRetry retry;
    EXPECT_TRUE(retry.permitsAttempt(0));
    double now = 0;
    // The delay doubles from 1 and is held at 30, where doubling 16 would give 32. Failures
    // therefore fall at 0, 1, 3, 7, 15, 31, 61 and 91.
    const double expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (double delay : expected) {
        retry.failed(now);
        EXPECT_FALSE(retry.permitsAttempt(now + delay - 0.01));
        EXPECT_TRUE(retry.permitsAttempt(now + delay)) << delay;
        now += delay;
    }
    // Eight failures leave the counter at 6, the step at which the delay reaches its ceiling.
    EXPECT_EQ(retry.failures, 6);

    // A clock that moved back re-arms the delay from the new reading.
    retry.failed(100);
    // permitsAttempt() can change the schedule, so the order of these calls matters. The failure
    // at 100 set the retry for 130; asking at 50 moves it to 50 + 30 = 80.
    EXPECT_FALSE(retry.permitsAttempt(50));
    EXPECT_FALSE(retry.permitsAttempt(79.9));
    EXPECT_TRUE(retry.permitsAttempt(80));

    // An unusable clock never permits and leaves no schedule behind.
    retry.failed(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(retry.retryAt);
    EXPECT_FALSE(retry.permitsAttempt(-1));
    // Having failures on record, the object does not permit at once as a fresh one does; this call
    // sets the retry to 200 + 30 = 230.
    EXPECT_FALSE(retry.permitsAttempt(200)); // no schedule: armed now
    EXPECT_TRUE(retry.permitsAttempt(230));
}

} // namespace
} // namespace ostrel
