/*
 * Checks the temperatures read from simulated HID services: how entries are named, how long the
 * list of services is kept and what an unreachable system gives. Each test first sets up a
 * machine, then reads through the fixture's cache, which takes its time from a clock the test
 * moves by hand.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "CSMC/CSMC.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

// `product` is JSON so that a test can pass something other than a string. Without a `source` the
// service has no temperature event, and `offset` shifts the reading to tell twins apart.
sim::HIDServiceProfile service(json::Json product, std::optional<std::int64_t> registryID,
                               std::optional<std::string> source = "cpu", double offset = 0) {
    sim::HIDServiceProfile s;
    s.product = std::move(product);
    s.registryID = registryID;
    s.source = std::move(source);
    s.offset = offset;
    return s;
}

class HIDTemperatures : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache asks for the time through this function, so changing the member `clock` ages
        // the list without any waiting.
        cache.clock = [this] { return clock; };
    }
    std::map<std::string, double> read() { return tq_hid_copy_temperatures(cache); }

    static sim::MachineProfile withServices(std::vector<sim::HIDServiceProfile> services) {
        auto profile = sim::MachineProfile::named("mac14-5");
        profile.hid = std::move(services);
        return profile;
    }

    double clock = 1000;
    TQHIDCache cache;
};

TEST_F(HIDTemperatures, DuplicatedProductsAreToldApartByRegistryId) {
    sim::testing::InProcessMachine machine(withServices({
        service("gas gauge battery", 42, "battery"), service("gas gauge battery", 43, "battery", 1),
        service("PMU tcal", 50), service("PMU tcal", 51, std::nullopt), // no temperature event, still a duplicate
        service("pACC MTR Temp Sensor3", 60), service(17, 61),          // a product that is not a string
    }));
    auto temperatures = read();
    // Six services give four entries: 51 has no reading and the product 17 is not a string.
    // Service 50 still gets its id in the name, because 51 shares its product.
    ASSERT_EQ(temperatures.size(), 4u);
    EXPECT_TRUE(temperatures.count("gas gauge battery [registry:42]"));
    EXPECT_NEAR(temperatures["gas gauge battery [registry:43]"] - temperatures["gas gauge battery [registry:42]"], 1.0,
                1e-9);
    EXPECT_TRUE(std::isfinite(temperatures["PMU tcal [registry:50]"]));
    EXPECT_TRUE(std::isfinite(temperatures["pACC MTR Temp Sensor3"]));
}

TEST_F(HIDTemperatures, DuplicatesWithoutUsableRegistryIdsBecomeOneNaNEntry) {
    for (std::optional<std::int64_t> id : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        // A new cache for each round; the old one could still hold the service list of the
        // previous machine.
        cache = TQHIDCache{};
        sim::testing::InProcessMachine machine(withServices({
            service("gas gauge battery", id, "battery"),
            service("gas gauge battery", id, "battery"),
        }));
        auto temperatures = read();
        ASSERT_EQ(temperatures.size(), 1u);
        EXPECT_TRUE(std::isnan(temperatures.at("gas gauge battery")));
    }
}

TEST_F(HIDTemperatures, ServiceListIsKeptForSixtySecondsAndRenewedWhenTheClockGoesBack) {
    sim::testing::InProcessMachine machine("mac14-5");
    auto listings = [&] { return machine.withMachine([](sim::SimulatedMac& mac) { return mac.hidListings(); }); };

    EXPECT_FALSE(read().empty());
    // The list is taken at 1000 and still used at 1060, an age of exactly 60. At 1060.5 it is
    // renewed, and at 1000.5 it would come from the future, so it is renewed again.
    clock += 60;
    read();
    EXPECT_EQ(listings(), 1u);
    clock += 0.5;
    read();
    EXPECT_EQ(listings(), 2u);
    clock -= 60;
    read();
    EXPECT_EQ(listings(), 3u);
}

TEST_F(HIDTemperatures, TemperaturesAreReadFreshWhileTheListIsCached) {
    sim::testing::InProcessMachine machine(withServices({service("pACC MTR Temp Sensor0", 9)}));
    double before = read().at("pACC MTR Temp Sensor0");
    // The clock does not move, so the new value comes through the kept list.
    machine.withMachine([](sim::SimulatedMac& mac) { return mac.pinTemperature("node:cpu", 88.0); });
    EXPECT_DOUBLE_EQ(read().at("pACC MTR Temp Sensor0"), 88.0);
    EXPECT_NE(before, 88.0);
}

TEST_F(HIDTemperatures, UnreachableEventSystemGivesAnEmptyDictionary) {
    sim::testing::InProcessMachine machine("mac14-5");
    machine.link().setReachable(false);
    EXPECT_TRUE(read().empty());
    // The failed read must not leave an empty list behind in the cache: the clock stands still,
    // yet the next read finds services.
    machine.link().setReachable(true);
    EXPECT_FALSE(read().empty()); // the client is made on a later call
}

} // namespace
} // namespace ostrel
