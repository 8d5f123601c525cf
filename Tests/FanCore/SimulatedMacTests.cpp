// The reader against the simulated Mac's machine profiles, through the real SMC, HID, storage,
// registry and identity stand-ins.

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/SMCReader.hpp"
#include "Platform/System/System.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

using sim::testing::InProcessMachine;
using sim::testing::SocketMachine;

// A live reader whose uptime the test moves.
struct Rig {
    // The reader's clock callback reads this member through the captured `this`, so adding to it
    // ages held values and back-off times without sleeping. A Rig has to stay where it was
    // constructed, or the callback would point at the old object.
    double uptime = 1000;
    std::unique_ptr<SMCReader> reader;

    // Needs the simulated machine to exist first: model, chip and storage identity are read here
    // and handed to the reader.
    Rig() {
        const auto model = sys::sysctlString(sys::kModelName).value_or("");
        const auto chip = sys::sysctlString(sys::kBrandName).value_or("");
        const auto storageModel = StorageIdentity::read();
        reader = std::make_unique<SMCReader>(
            model, chip, storageModel, std::make_shared<LiveSMCTelemetryTransport>(), [this] { return uptime; },
            TelemetryIndependentProviders::live(storageModel, chip));
    }
};

// Points into the snapshot passed in, so the result is usable only as long as that snapshot lives;
// null when no sensor has the key.
const SensorReading* find(const TelemetrySnapshot& s, const std::string& key) {
    auto it = std::find_if(s.sensors.begin(), s.sensors.end(), [&](const SensorReading& r) { return r.key == key; });
    return it == s.sensors.end() ? nullptr : &*it;
}

struct ProfileCase {
    const char* profile;
    const char* model;
    const char* key; // an SMC key and the name the catalog gives it on that model
    const char* name;
    // Expected names in the order of the snapshot; the length doubles as the count the reader must
    // report.
    std::vector<std::string> fans;
    bool hid;
};

TEST(SimulatedMacTest, DiscoversAndNamesEveryProfile) {
    const ProfileCase cases[] = {
        {"mac14-5", "Mac14,5", "Tp05", "Efficiency Core 1", {"Left Side", "Right Side"}, true},
        {"mac14-7", "Mac14,7", "Tp1h", "CPU · зона Tp1h", {"Fan 1"}, true},
        {"macbookpro16-1-intel", "MacBookPro16,1", "TC0P", "CPU Proximity", {"Fan 1", "Fan 2"}, false},
        {"mac14-2-fanless", "Mac14,2", "Tg05", "GPU · зона Tg05", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        InProcessMachine machine(c.profile);
        SMCReader reader; // the live reader reads the identity from the machine
        EXPECT_EQ(reader.model(), c.model);
        const auto s = reader.sample();
        EXPECT_FALSE(s.error);
        EXPECT_FALSE(s.providerIssues);
        EXPECT_EQ(s.model, c.model);
        const auto* named = find(s, c.key);
        // A failed ASSERT returns from the test, which keeps a null pointer from being
        // dereferenced below but also skips the remaining profiles.
        ASSERT_TRUE(named);
        EXPECT_EQ(named->name, c.name);
        EXPECT_EQ(named->quality, ReadingQuality::valid);
        std::vector<std::string> fans;
        for (const auto& fan : s.fans) fans.push_back(fan.name);
        EXPECT_EQ(fans, c.fans);
        // The reported count is optional, and an empty optional does not equal 0. The fanless
        // profile must therefore report zero fans, not leave the count out as a closed SMC does.
        EXPECT_EQ(s.fanCountReported, static_cast<int>(c.fans.size()));
        for (const auto& fan : s.fans) {
            EXPECT_TRUE(fan.actualRPM);
            EXPECT_TRUE(fan.maximumRPM);
            EXPECT_EQ(fan.modeTitle(), "Система"); // left to the firmware; on Intel through the force mask
        }
        const bool hasHID = std::any_of(s.sensors.begin(), s.sensors.end(),
                                        [](const SensorReading& r) { return r.key.rfind("HID:", 0) == 0; });
        EXPECT_EQ(hasHID, c.hid);
        ASSERT_TRUE(find(s, StorageTemperature::key));
        EXPECT_EQ(find(s, StorageTemperature::key)->quality, ReadingQuality::valid);
        EXPECT_TRUE(s.storageModel && s.storageModel->rfind("APPLE SSD", 0) == 0);
        ASSERT_TRUE(find(s, BatteryTemperature::key));
        EXPECT_EQ(find(s, BatteryTemperature::key)->quality, ReadingQuality::valid);
    }
}

TEST(SimulatedMacTest, EveryReadingQualityWithItsSentence) {
    InProcessMachine machine("mac14-5");
    Rig rig;
    // The first sample gives the reader a valid Tp01 to hold; without it the placeholder below
    // could not come back as cached.
    ASSERT_EQ(find(rig.reader->sample(), "Tp01")->quality, ReadingQuality::valid);
    // Three sensors, three outcomes: a placeholder after a good value is cached, a zero is invalid
    // and a failing read is unavailable.
    machine.withMachine([](sim::SimulatedMac& m) {
        m.pinTemperature("Tp01", static_cast<double>(6.7f)); // the idle placeholder of M2 CPU sensors
        m.pinTemperature("TB0T", 0.0);
        sim::KeyFault fault;
        fault.kind = sim::FaultKind::errorResult;
        m.setFault("TaLP", fault);
        return 0;
    });
    // One second on is well within the ten seconds a CPU value may be held.
    rig.uptime += 1;
    const auto s = rig.reader->sample();
    const auto* held = find(s, "Tp01");
    EXPECT_EQ(held->quality, ReadingQuality::cached);
    EXPECT_TRUE(held->celsius);
    // The float 6.7f widened to double prints as 6.699999809265137, so the message shows the
    // value's full digits.
    EXPECT_EQ(held->error, "SMC вернул неподтверждённое значение 6.699999809265137 °C. Показано последнее "
                           "корректное измерение этого датчика; максимум 10 с.");
    EXPECT_EQ(find(s, "TB0T")->quality, ReadingQuality::invalid);
    EXPECT_EQ(find(s, "TB0T")->error, "Нулевое или неподтверждённое показание");
    EXPECT_EQ(find(s, "TaLP")->quality, ReadingQuality::unavailable);
    EXPECT_EQ(find(s, "TaLP")->error, "SMC TaLP: 0xE00002BC");
    EXPECT_FALSE(s.error);

    const auto rows = MenuSensorProfile::rows(s, false);
    ASSERT_EQ(rows.front().sensor.name, "Efficiency Core 1");
    const auto core = std::find_if(rows.begin(), rows.end(), [](const MenuTemperatureRow& r) { return r.id == "Tp01"; });
    EXPECT_EQ(core->sensor.name, "Performance Core 1");
    EXPECT_EQ(core->sensor.quality, ReadingQuality::cached);
}

TEST(SimulatedMacTest, MenuRowsPerModel) {
    {
        InProcessMachine machine("mac14-5");
        const auto rows = MenuSensorProfile::rows(Rig().reader->sample(), false);
        // 32 curated rows, then the sensors the layout does not name (TPMP, TVD0, HID zones …)
        ASSERT_GT(rows.size(), 32u);
        // Rows are counted from zero: 15 is the sixteenth curated row and 31 the last, before the
        // unnamed sensors start.
        EXPECT_EQ(rows[15].sensor.name, "GPU Cluster");
        EXPECT_EQ(rows[31].sensor.name, "APPLE SSD AP1024Z");
        for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(rows[i].sensor.quality, ReadingQuality::valid) << rows[i].id;
        EXPECT_TRUE(std::none_of(rows.begin(), rows.end(),
                                 [](const MenuTemperatureRow& r) { return r.section == "experimental"; }));
    }
    {
        InProcessMachine machine("macbookpro16-1-intel");
        const auto rows = MenuSensorProfile::rows(Rig().reader->sample(), false);
        EXPECT_EQ(rows.front().id, "TC0E"); // CPU sensors in sample (key) order
        EXPECT_TRUE(std::none_of(rows.begin(), rows.end(),
                                 [](const MenuTemperatureRow& r) { return r.sensor.name == "Battery Management Unit"; }));
        const auto battery = std::find_if(rows.begin(), rows.end(),
                                          [](const MenuTemperatureRow& r) { return r.id == BatteryTemperature::key; });
        ASSERT_NE(battery, rows.end());
        EXPECT_EQ(battery->sensor.name, "Battery Gas Gauge");
    }
}

// First takes the real transport's sentence for an unreachable machine, then feeds the same
// sentence through a stub, so the reader is tested against the text it would meet live.
TEST(SimulatedMacTest, ClosedSMCStillGivesIndependentReadings) {
    InProcessMachine machine("mac14-5");
    // With no machine to reach there is no SMC service to open.
    auto transport = std::make_shared<LiveSMCTelemetryTransport>();
    machine.link().setReachable(false);
    EXPECT_EQ(transport->open(), "Нет доступа к AppleSMC: 0xE00002F0");
    EXPECT_FALSE(transport->isOpen());
    // The machine has to answer again before the reader is built: chip, storage identity and the
    // independent providers below still come from it.
    machine.link().setReachable(true);

    // Stub transport that stays closed: opening returns the sentence, a read returns no value and
    // no type but an error naming the key, and key enumeration yields nothing.
    struct Refusing final : SMCTelemetryReadTransport {
        bool isOpen() const override { return false; }
        std::optional<std::string> open() override { return "Нет доступа к AppleSMC: 0xE00002F0"; }
        void close() override {}
        SMCKeyRead read(const std::string& key) override { return {{}, {}, "SMC " + key + ": 0xE00002C2"}; }
        std::optional<std::string> key(std::uint32_t) override { return std::nullopt; }
    };
    const auto chip = sys::sysctlString(sys::kBrandName).value_or("");
    SMCReader reader(
        "Mac14,5", chip, StorageIdentity::read(), std::make_shared<Refusing>(), [] { return 5.0; },
        TelemetryIndependentProviders::live(StorageIdentity::read(), chip));
    const auto s = reader.sample();
    EXPECT_FALSE(s.error); // HID, SSD and battery readings are valid
    // The SMC failure is listed once, as a provider issue, rather than once for each key that
    // could not be read.
    EXPECT_EQ(*s.providerIssues, std::vector<std::string>{"Нет доступа к AppleSMC: 0xE00002F0"});
    EXPECT_TRUE(s.fans.empty());
    // No count at all, unlike the fanless Mac's zero: the number of fans is unknown here.
    EXPECT_FALSE(s.fanCountReported);
    EXPECT_TRUE(find(s, StorageTemperature::key));
    EXPECT_TRUE(find(s, BatteryTemperature::key));
    EXPECT_GT(s.validSensorCount(), 3);
}

TEST(SimulatedMacTest, ReconnectsAfterTheMachineDropsTheConnection) {
    // The process id keeps test processes running at the same time from sharing a socket.
    const std::string path = "/tmp/ostrel-fancore-test-" + std::to_string(::getpid()) + ".sock";
    auto machine = std::make_unique<SocketMachine>("mac14-5", path);
    Rig rig;
    rig.reader->setDetailed(false);
    EXPECT_FALSE(rig.reader->sample().error);

    machine.reset(); // the machine goes away with every connection
    rig.uptime += 1;
    auto s = rig.reader->sample();
    ASSERT_TRUE(s.providerIssues);
    EXPECT_EQ(s.providerIssues->front(), "Связь с AppleSMC потеряна");
    EXPECT_TRUE(s.fans.empty());

    machine = std::make_unique<SocketMachine>("mac14-5", path);
    // The loss was noticed at uptime 1001 and this is 1001.5. The machine is already back, so the
    // message proves that the back-off, and not the socket, delays the reconnect.
    rig.uptime += 0.5; // inside the back-off: no new attempt yet
    s = rig.reader->sample();
    EXPECT_EQ(s.providerIssues->front(),
              "Связь с AppleSMC потеряна; повторная попытка временно отложена, восстановление автоматически");

    // Uptime 1002, one second after the loss: the back-off is over, and one sample both reconnects
    // and reads sensors and fans again.
    rig.uptime += 0.5;
    s = rig.reader->sample();
    EXPECT_FALSE(s.providerIssues);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(find(s, "Tp05")->quality, ReadingQuality::valid);
    EXPECT_EQ(s.fans.size(), 2u);
}

} // namespace
} // namespace ostrel
