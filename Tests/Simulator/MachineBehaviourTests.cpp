// The simulated Mac's own behaviour, driven through the same routines the programs use.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "CFanControl/CFanControl.hpp"
#include "Platform/HID/HID.hpp"
#include "Platform/Registry/Registry.hpp"
#include "Platform/Storage/Storage.hpp"
#include "Platform/System/System.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

// Pairs one simulated machine with an SMC connection that stays open for the whole test. The
// helpers record a failed call as a test failure and return -1, so the test runs on to its later
// checks.
class Machine {
public:
    // The connection is opened in the body, when machine_ is already built: tq_smc_open takes no
    // machine argument, so the one it is to reach has to exist first.
    explicit Machine(const char* profile) : machine_(profile) { tq_smc_open(&connection); }
    // The body runs before the members are destroyed, so the connection is closed while its
    // machine still exists.
    ~Machine() { tq_smc_close(connection); }

    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The key is added to the message, since the failure is reported at this line
    // and not at the caller's.
    double read(const char* key) {
        TQSMCValue value{};
        double number = -1;
        EXPECT_EQ(tq_smc_read(connection, key, &value), ioreturn::kSuccess) << key;
        EXPECT_TRUE(tq_smc_decode(&value, &number)) << key;
        return number;
    }
    // Starts at -1, which is neither of the modes 0 and 1 that the tests compare with, so a call
    // that leaves it untouched cannot look like a real mode.
    std::int32_t mode(int fan) {
        std::int32_t m = -1;
        EXPECT_EQ(ov_mode(connection, fan, &m), ioreturn::kSuccess);
        return m;
    }
    void advance(double seconds) { machine_.advance(seconds); }
    void pin(const char* name, std::optional<double> value) {
        machine_.withMachine([&](sim::SimulatedMac& m) { return m.pinTemperature(name, value); });
    }
    // Runs f on the simulated Mac itself instead of going through an SMC call or a query. The
    // plain auto return type drops references, so a result such as the write log is a copy that
    // the test can keep.
    template <typename F>
    auto mac(F&& f) {
        return machine_.withMachine(std::forward<F>(f));
    }
    sim::testing::InProcessMachine& inProcess() { return machine_; }

    std::uint32_t connection = 0;

private:
    sim::testing::InProcessMachine machine_;
};

// Samples the fan 0.5 s and 5.5 s after the target is written: at the first it must lie strictly
// between its starting speed and 4000, at the second within 0.01 of 4000. A model that jumps to
// the target fails the first check, one that is too slow fails the second.
TEST(SimulatedMac, ManualTargetIsReachedAtAFiniteRate) {
    Machine m("mac14-5");
    double start = m.read("F0Ac");
    ASSERT_EQ(ov_unlock(m.connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_mode(m.connection, 0, 1), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_target(m.connection, 0, 4000), ioreturn::kSuccess);
    // The target reads back at once, before any time has passed; only the actual speed needs time
    // to follow.
    EXPECT_EQ(m.read("F0Tg"), 4000);
    m.advance(0.5);
    double halfway = m.read("F0Ac");
    EXPECT_GT(halfway, start);
    EXPECT_LT(halfway, 4000);
    m.advance(5);
    EXPECT_NEAR(m.read("F0Ac"), 4000, 0.01);
    EXPECT_NEAR(m.read("F1Ac"), start, 0.01); // the other fan stays with the firmware
}

// Nothing is unlocked or written here, so the speeds are the firmware's own choice. Three
// temperatures cover the curve: 45 gives its low end 2317, 80 something strictly between, and 96
// the top 6800. Each step of 10 s gives the fan time to settle before it is read.
TEST(SimulatedMac, AutomaticModeFollowsTemperature) {
    Machine m("mac14-5");
    m.pin("node:cpu", 45);
    m.advance(10);
    EXPECT_EQ(m.read("F0Ac"), 2317);
    m.pin("node:cpu", 80);
    m.advance(10);
    double warm = m.read("F0Ac");
    EXPECT_GT(warm, 2317);
    EXPECT_LT(warm, 6800);
    // Target and actual speed agree, which shows that the value read above was a settled speed and
    // not one caught on the way.
    EXPECT_NEAR(m.read("F0Tg"), warm, 0.01);
    m.pin("node:cpu", 96);
    m.advance(10);
    // One fan's target and the other fan's actual speed are read, so a single CPU temperature is
    // seen to drive both fans.
    EXPECT_EQ(m.read("F0Tg"), 6800);
    EXPECT_EQ(m.read("F1Ac"), 6800);
}

// Both fans are held at 1700, below the 2317 that automatic mode uses even at 45 degrees, so full
// load heats the CPU and GPU sensors to 95 or more. The load is left at 1 when the targets go up
// to 6800, so the fall below 85 comes from the fans alone.
TEST(SimulatedMac, HeavyLoadWithSlowFansReachesProtectionAndMaxBringsItDown) {
    Machine m("mac14-5");
    ASSERT_EQ(ov_unlock(m.connection), ioreturn::kSuccess);
    for (int fan = 0; fan < 2; ++fan) {
        ASSERT_EQ(ov_set_mode(m.connection, fan, 1), ioreturn::kSuccess);
        ASSERT_EQ(ov_set_target(m.connection, fan, 1700), ioreturn::kSuccess);
    }
    m.mac([](sim::SimulatedMac& mac) {
        mac.setLoad(1);
        return 0;
    });
    m.advance(600);
    EXPECT_GE(m.read("Tp01"), 95);
    EXPECT_GE(m.read("Tg0f"), 95);
    for (int fan = 0; fan < 2; ++fan) ASSERT_EQ(ov_set_target(m.connection, fan, 6800), ioreturn::kSuccess);
    m.advance(600);
    EXPECT_LT(m.read("Tp01"), 85);
    EXPECT_LT(m.read("Tg0f"), 85);
}

// Before the unlock a mode write returns an error and leaves the mode at 0, so the refusal is
// visible both in the result and in the state. Resetting the unlock takes the fan from mode 1 back
// to 0 with no mode write of its own.
TEST(SimulatedMac, UnlockFirmwareRefusesManualModeUntilUnlockedAndLockingHandsBack) {
    Machine m("mac14-5");
    EXPECT_EQ(ov_set_mode(m.connection, 0, 1), ioreturn::kError);
    EXPECT_EQ(m.mode(0), 0);
    ASSERT_EQ(ov_unlock(m.connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_mode(m.connection, 0, 1), ioreturn::kSuccess);
    EXPECT_EQ(m.mode(0), 1);
    ASSERT_EQ(ov_reset_unlock(m.connection), ioreturn::kSuccess);
    EXPECT_EQ(m.mode(0), 0);
}

// A successful mode write does not prove that the mode was entered. The late machine reports mode
// 0 at 2.8 s and mode 1 at 3.1 s, and the other one still reports 0 after a minute, so a caller
// has to read the mode back.
TEST(SimulatedMac, LateAndNeverEnteringFirmware) {
    {
        // The inner block destroys this machine before the next is built, so that two never exist
        // at once.
        Machine late("mac14-7");
        ASSERT_EQ(ov_set_mode(late.connection, 0, 1), ioreturn::kSuccess);
        EXPECT_EQ(late.mode(0), 0);
        late.advance(2.8);
        EXPECT_EQ(late.mode(0), 0);
        late.advance(0.3);
        EXPECT_EQ(late.mode(0), 1);
    }
    Machine never("mac14-6-broken-limits");
    ASSERT_EQ(ov_unlock(never.connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_mode(never.connection, 0, 1), ioreturn::kSuccess);
    never.advance(60);
    EXPECT_EQ(never.mode(0), 0);
    // The limits of this profile cannot be used as a range: fan 0 has a maximum of 0, and fan 1
    // has a minimum above its maximum.
    EXPECT_EQ(never.read("F0Mx"), 0);
    EXPECT_GT(never.read("F1Mn"), never.read("F1Mx"));
}

// On this profile a target alone moves nothing: fan 1 stays at 2000 until its mode is set. The
// target written earlier is kept, so the fan then goes to 4500 without a second write.
TEST(SimulatedMac, IntelForceMaskPutsAFanUnderItsWrittenTarget) {
    Machine m("macbookpro16-1-intel");
    EXPECT_EQ(m.read("F0Tg"), 2000);
    ASSERT_EQ(ov_set_target(m.connection, 1, 4500), ioreturn::kSuccess);
    m.advance(10);
    EXPECT_EQ(m.read("F1Ac"), 2000); // the firmware still drives it
    ASSERT_EQ(ov_intel_set_mode(m.connection, 1, 1), ioreturn::kSuccess);
    m.advance(10);
    EXPECT_EQ(m.read("F1Ac"), 4500);
    // The mask holds one bit for each fan, so fan 1 alone gives 1 << 1 = 2. The trailing space
    // belongs to the key, which is four characters long.
    EXPECT_EQ(m.read("FS! "), 2);
}

// The fan count is still a readable key with the value 0, while a key of fan 0 and the unlock both
// answer not found. A reader can therefore tell a Mac without fans from a failed read.
TEST(SimulatedMac, FanlessMacHasNoFanKeys) {
    Machine m("mac14-2-fanless");
    EXPECT_EQ(m.read("FNum"), 0);
    TQSMCValue value{};
    EXPECT_EQ(tq_smc_read(m.connection, "F0Ac", &value), ioreturn::kNotFound);
    EXPECT_EQ(ov_unlock(m.connection), ioreturn::kNotFound);
}

TEST(SimulatedMac, IdentityBatteryAndPowerSource) {
    struct Case {
        const char* profile;
        const char* model;
        const char* brand;
        // The expected raw reading for the same 30 degrees on each profile. The first counts
        // hundredths of a degree Celsius, 30 * 100 = 3000; the second counts tenths of a kelvin,
        // (30 + 273.15) * 10 = 3031.5.
        double batteryRaw;
    } cases[] = {
        {"mac14-5", "Mac14,5", "Apple M2 Max", 3000},
        {"macbookpro16-1-intel", "MacBookPro16,1", "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz", 3031.5},
    };
    for (const auto& c : cases) {
        Machine m(c.profile);
        EXPECT_EQ(sys::sysctlString(sys::kModelName), c.model);
        EXPECT_EQ(sys::sysctlString(sys::kBrandName), c.brand);
        std::size_t size = 0;
        // With no buffer the call only reports the size it needs. That size includes the
        // terminating null, so a text that is not empty needs more than 1.
        ASSERT_EQ(sys::sysctlByName(sys::kProductVersionName, nullptr, &size), 0);
        EXPECT_GT(size, 1u);
        EXPECT_EQ(sys::sysctlString("kern.nothing"), std::nullopt);

        m.pin("battery", 30.0);
        auto battery = registry::firstMatchingService(registry::kSmartBatteryClass);
        ASSERT_TRUE(battery);
        ASSERT_TRUE(battery->property("Temperature"));
        // The tolerance of 0.6 accepts a whole number rounded either way: 3031 and 3032 are both
        // 0.5 from 3031.5.
        EXPECT_NEAR(battery->property("Temperature")->get<double>(), c.batteryRaw, 0.6);
    }
    Machine m("mac14-5");
    EXPECT_EQ(registry::firstMatchingService("IOSomethingElse"), std::nullopt);
    EXPECT_EQ(machine::query({{"op", "power.source"}})->value("type", ""), "AC Power");
    // The change is made by one query and seen by the next, so the power source is state of the
    // machine and not of a connection. The defaults given to value are wrong answers, so a missing
    // field fails the check.
    EXPECT_EQ(machine::query({{"op", "control.power"}, {"type", "Battery Power"}})->value("ok", false), true);
    EXPECT_EQ(machine::query({{"op", "power.source"}})->value("type", ""), "Battery Power");
}

// Every key answers with the size its type has on real firmware, and the large profile is at a
// real machine's scale, with idle placeholders and types the readers skip.
TEST(SimulatedMac, KeysHaveTheirTypesSizesAtAMachinesScale) {
    // Walks the whole key table as a reader would: "#KEY" gives the count, and each index from 0
    // to count - 1 gives a name that must then be readable.
    Machine m("mac14-5-full");
    const double count = m.read("#KEY");
    EXPECT_GE(count, 300);
    std::map<std::string, int> types;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
        // Four characters of key name and the terminating null.
        char key[5] = {};
        ASSERT_EQ(tq_smc_key_at(m.connection, i, key), ioreturn::kSuccess) << i;
        TQSMCValue value{};
        ASSERT_EQ(tq_smc_read(m.connection, key, &value), ioreturn::kSuccess) << key;
        ++types[value.type];
        // Types for which naturalSize returns nothing have no fixed size to compare with, so they
        // are only counted.
        if (auto size = sim::naturalSize(value.type)) {
            EXPECT_EQ(value.size, *size) << key << " " << value.type;
        }
    }
    // Indexing the map adds a missing type with the count 0, so an absent type fails the
    // comparison and does not throw.
    EXPECT_GT(types["ioft"], 0);
    EXPECT_GT(types["hex_"], 0);
    EXPECT_GT(types["si8 "], 0);
    EXPECT_NEAR(m.read("Tp0C"), 6.7, 1e-5);
    EXPECT_NEAR(m.read("Tp0D"), 4.633, 1e-5);
    EXPECT_NEAR(m.read("Tp0E"), 8.425, 1e-5);
}

// A value read (command 5) answers as many bytes as were asked for, whatever the key's own size.
TEST(SimulatedMac, AValueReadAnswersTheRequestedSize) {
    Machine m("mac14-5");
    TQSMCValue full{};
    ASSERT_EQ(tq_smc_read(m.connection, "Tp01", &full), ioreturn::kSuccess);
    ASSERT_EQ(full.size, 4u);
    smc::SMCKeyData input = smc::keyRecord("Tp01", smc::kCommandRead, 2);
    smc::SMCKeyData output{};
    std::uint32_t size = 0;
    // The record goes straight to smcCall because tq_smc_read has no parameter for the size. Tp01
    // holds 4 bytes and 2 are asked for: the first two must match the full read, and bytes 2 and 3
    // must still be the zeros that output started with.
    m.mac([&](sim::SimulatedMac& mac) { return mac.smcCall(input, output, size, sim::Caller{}); });
    EXPECT_EQ(output.dataSize, 2u);
    EXPECT_EQ(std::memcmp(output.bytes, full.bytes, 2), 0);
    EXPECT_EQ(output.bytes[2], 0);
    EXPECT_EQ(output.bytes[3], 0);
}

// Each service stops answering on its own while the others go on.
TEST(SimulatedMac, EachServiceCanBeGoneAlone) {
    Machine m("mac14-5");
    // Switches one service off or on and returns whether the machine accepted the request; the
    // last check uses that result for a service name it does not know.
    auto outage = [&](const char* service, bool gone) {
        return machine::query({{"op", "control.outage"}, {"service", service}, {"gone", gone}})->value("ok", false);
    };
    auto smc = [&] {
        TQSMCValue value{};
        return tq_smc_read(m.connection, "FNum", &value) == ioreturn::kSuccess;
    };
    auto hidClient = [] { return hid::EventSystemClient::create().has_value(); };
    // Needs both a client and its service list. That is why "hid.client" turns two answers false
    // in the table, while "hid.services" turns only this one false.
    auto hidList = [] {
        auto client = hid::EventSystemClient::create();
        if (!client) return false;
        client->setMatching(hid::kUsagePageVendor, hid::kUsageTemperatureSensor);
        return client->copyServices().has_value();
    };
    auto storage = [] {
        std::vector<storage::BlockStorageDevice> devices;
        return storage::copyBlockStorageDevices(devices) == ioreturn::kSuccess && !devices.empty();
    };
    auto battery = [] { return registry::firstMatchingService(registry::kSmartBatteryClass).has_value(); };
    // The answers stand in the order in which the probes are called in the loop below; the two
    // have to be changed together.
    struct Case {
        const char* service;
        std::array<bool, 5> answers; // smc, HID client, HID list, storage, battery
    } cases[] = {
        {"smc", {false, true, true, true, true}},         {"hid", {true, false, false, true, true}},
        {"hid.client", {true, false, false, true, true}}, {"hid.services", {true, true, false, true, true}},
        {"storage", {true, true, true, false, true}},     {"battery", {true, true, true, true, false}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(outage(c.service, true)) << c.service;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::array<bool, 5>{smc(), hidClient(), hidList(), storage(), battery()}), c.answers) << c.service;
        // The service comes back before the next row, otherwise outages would pile up and the
        // later rows would not show one service alone.
        ASSERT_TRUE(outage(c.service, false));
    }
    EXPECT_FALSE(outage("network", true));
}

// A reader that sends the wrong matching values or asks for another event field reads nothing.
TEST(SimulatedMac, HIDMatchingValuesAreChecked) {
    Machine m("mac14-5");
    // A mismatch must still produce a list, only an empty one. That differs from a service outage,
    // where copyServices returns no value at all.
    auto services = [](int page, int usage) {
        auto client = hid::EventSystemClient::create();
        client->setMatching(page, usage);
        return client->copyServices()->size();
    };
    EXPECT_GT(services(hid::kUsagePageVendor, hid::kUsageTemperatureSensor), 0u);
    // One value is wrong at a time, first the page and then the usage, so each is shown to be
    // compared by itself.
    EXPECT_EQ(services(0xFF08, hid::kUsageTemperatureSensor), 0u);
    EXPECT_EQ(services(hid::kUsagePageVendor, 6), 0u);

    auto client = hid::EventSystemClient::create();
    client->setMatching(hid::kUsagePageVendor, hid::kUsageTemperatureSensor);
    auto list = *client->copyServices();
    auto levels = client->copyTemperatures(list);
    // One reading is enough, since a matching service may have no temperature to give.
    EXPECT_TRUE(std::any_of(levels.begin(), levels.end(), [](const auto& level) { return level.has_value(); }));
    json::Json handles = json::Json::array();
    for (const auto& service : list) handles.push_back(service.handle);
    // HID event fields start at type << 16, so type 14 goes with 0xE0000 and type 15 with 0xF0000.
    // Each pair crosses the two, and a machine that looked at only one of the values would answer
    // one of the pairs.
    for (auto [type, field] : {std::pair{14, 0xF0000}, std::pair{15, 0xE0000}}) {
        auto reply =
            machine::query({{"op", "hid.temperatures"}, {"handles", handles}, {"eventType", type}, {"field", field}});
        for (const auto& level : (*reply)["temperatures"]) EXPECT_TRUE(level.is_null()) << type << " " << field;
    }
}

TEST(SimulatedMac, ControlRequestsNeedRoot) {
    Machine m("mac14-5");
    // From here on, requests over the link come from an ordinary user. The load is then read
    // through mac(), which does not use the link, to show that the refused request changed
    // nothing.
    m.inProcess().link().setUid(501);
    auto reply = machine::query({{"op", "control.load"}, {"load", 1}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("ok", true), false);
    EXPECT_EQ(m.mac([](sim::SimulatedMac& mac) { return mac.load(); }), 0);
    EXPECT_EQ(machine::query({{"op", "sysctl"}, {"name", "hw.model"}})->value("value", ""), "Mac14,5"); // reads stay open
}

// One request puts the fan into mode 1 and gives it a target, with no unlock by this test. It
// leaves exactly one log entry, marked foreign, which tells it from the program's own writes.
TEST(SimulatedMac, ForeignProgramForcingAFanShowsInModeAndLog) {
    Machine m("mac14-5");
    auto reply = machine::query({{"op", "control.foreign"}, {"fan", 1}, {"rpm", 5000}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    EXPECT_EQ(m.mode(1), 1);
    m.advance(10);
    EXPECT_EQ(m.read("F1Ac"), 5000);
    auto log = m.mac([](sim::SimulatedMac& mac) { return mac.writeLog(); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].foreign);
}

// Will-sleep reaches every subscriber and waits for each answer or the timeout.
TEST(SimulatedMac, WillSleepWaitsForItsListeners) {
    Machine m("mac14-5");
    ASSERT_EQ(ov_unlock(m.connection), ioreturn::kSuccess);
    ASSERT_EQ(ov_set_mode(m.connection, 0, 1), ioreturn::kSuccess);

    auto listener = machine::currentLink()->connect();
    // The subscription is answered before sleep is requested, so this listener is certain to be
    // among those the machine waits for.
    ASSERT_TRUE(machine::exchange(*listener, machine::jsonFrame({{"op", "subscribe"}})));
    // The answer needs its own thread, because the sleep query below does not return until the
    // listeners have answered or the timeout has passed.
    std::thread answering([&] {
        machine::Frame frame;
        while (listener->receive(frame)) {
            auto event = machine::decodeJson(frame);
            if (!event) continue;
            if (event->value("event", "") == "didWake") break;
            // The listener hands the fans back before it lets the Mac sleep.
            EXPECT_EQ(ov_set_mode(m.connection, 0, 0), ioreturn::kSuccess);
            // The id ties the answer to its event. It is sent after the mode write, so that write
            // is already in the log when the sleep query returns, which is why the log's last
            // entry is "F0md".
            listener->send(machine::jsonFrame({{"op", "ack"}, {"id", event->value("id", 0)}}));
        }
    });
    auto reply = machine::query({{"op", "control.sleep"}, {"timeout", 10}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("answered", 0), 1);
    EXPECT_EQ(reply->value("timedOut", true), false);
    EXPECT_TRUE(m.mac([](sim::SimulatedMac& mac) { return mac.asleep(); }));
    auto log = m.mac([](sim::SimulatedMac& mac) { return mac.writeLog(); });
    EXPECT_EQ(log.back().key, "F0md");
    // The thread leaves its loop on didWake, so the wake has to come before the join, or the join
    // would not return.
    machine::query({{"op", "control.wake"}});
    answering.join();

    // A listener that never answers holds sleep only until the timeout.
    auto silent = machine::currentLink()->connect();
    ASSERT_TRUE(machine::exchange(*silent, machine::jsonFrame({{"op", "subscribe"}})));
    reply = machine::query({{"op", "control.sleep"}, {"timeout", 0.1}});
    ASSERT_TRUE(reply);
    // The first listener's thread has ended, and this one never reads, so nobody answers. The
    // default of -1 keeps a missing field from passing as 0.
    EXPECT_EQ(reply->value("answered", -1), 0);
    EXPECT_EQ(reply->value("timedOut", false), true);
}

TEST(MachineProfile, KeyBytesAreRefusedUnlessHexadecimalDigits) {
    auto profile = [](const char* hex) {
        return json::Json{{"name", "t"},
                          {"model", "Mac14,5"},
                          {"brand", "b"},
                          {"osVersion", "14.5"},
                          {"keys", {{{"key", "RPlt"}, {"type", "ch8*"}, {"size", 2}, {"hex", hex}}}}};
    };
    // Each text has four characters, the right length for 2 bytes, so only its characters can be
    // the reason for the refusal. Signs, a leading space and "0x" are what strtol and its
    // relatives would let through.
    for (const char* bad : {"zz00", "+1ff", "-100", " 1ff", "0x01"})
        EXPECT_THROW(sim::MachineProfile::fromJson(profile(bad)), json::JsonDecodeError) << bad;
    sim::SimulatedMac mac(sim::MachineProfile::fromJson(profile("0aFf")));
    // Both letter cases are accepted, and the text is kept as written, not normalised.
    EXPECT_EQ(mac.profile().keys.at(0).hex, "0aFf");
}

} // namespace
} // namespace ostrel
