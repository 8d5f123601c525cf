/*
 * Checks how the temperature of an NVMe drive is found and read on simulated machines. A drive
 * qualifies by its product name and its SMART capability; its plug-in and interface are then
 * obtained and the SMART page is read. The tests cover which drives count, which status a failure
 * gives, and how a cache saves the lookup until a read fails.
 */
#include <gtest/gtest.h>

#include "CSMC/CSMC.hpp"
#include "Simulator/Testing/MachineTesting.hpp"

namespace ostrel {
namespace {

// Qualifies by default if the name fits; `capable` turns off the other condition.
sim::StorageProfile drive(const char* product, bool capable = true) {
    sim::StorageProfile s;
    s.properties = {{"NVMe SMART Capable", capable}, {"Device Characteristics", {{"Product Name", product}}}};
    return s;
}

sim::MachineProfile withDrives(std::vector<sim::StorageProfile> drives) {
    auto profile = sim::MachineProfile::named("mac14-5");
    profile.storage = std::move(drives);
    return profile;
}

TEST(NVMeTemperature, ReadsTheCompositeTemperatureOfTheAppleSSD) {
    // The drive that doesn't qualify comes first, so the lookup has to pass over it.
    sim::testing::InProcessMachine machine(withDrives({drive("Samsung SSD 990"), drive("APPLE SSD AP1024Z")}));
    machine.withMachine([](sim::SimulatedMac& mac) { return mac.pinTemperature("ssd.kelvin", 318); });
    double celsius = 0;
    std::uint16_t kelvin = 0;
    ASSERT_EQ(tq_nvme_temperature(&celsius, &kelvin), ioreturn::kSuccess);
    EXPECT_EQ(kelvin, 318);
    // 318 K - 273.15 = 44.85 °C.
    EXPECT_NEAR(celsius, 44.85, 1e-9);
}

TEST(NVMeTemperature, ACacheKeepsThePlugInUntilAReadFails) {
    sim::testing::InProcessMachine machine(withDrives({drive("APPLE SSD AP1024Z")}));
    auto requests = [&] { return machine.withMachine([](sim::SimulatedMac& mac) { return mac.storageRequests(); }); };
    TQNVMeCache cache;
    double celsius = 0;
    std::uint16_t kelvin = 0;
    ASSERT_EQ(tq_nvme_temperature(&celsius, &kelvin, &cache), ioreturn::kSuccess);
    EXPECT_EQ(requests(), 4u); // devices, plug-in, interface, SMART page
    ASSERT_EQ(tq_nvme_temperature(&celsius, &kelvin, &cache), ioreturn::kSuccess);
    // One request more, for the SMART page alone: the kept plug-in makes the other three needless.
    EXPECT_EQ(requests(), 5u);
    // The drive goes away: the kept plug-in fails once, the lookup runs again and finds nothing.
    machine.withMachine([](sim::SimulatedMac& mac) { mac.setOutage(sim::Outage::storage, true); });
    // Two requests more, 5 to 7: the failed read through the kept plug-in and the new search for
    // devices. The status is that of the search, not of the failed read.
    EXPECT_EQ(tq_nvme_temperature(&celsius, &kelvin, &cache), ioreturn::kNotFound);
    EXPECT_FALSE(cache.plugin);
    EXPECT_EQ(requests(), 7u);
}

TEST(NVMeTemperature, DrivesThatDoNotQualifyAreNotFoundAndOutputsStayUntouched) {
    // No drive, another maker's name, no SMART capability, and "Apple" instead of "APPLE": the
    // name is compared with regard to case.
    const std::vector<std::vector<sim::StorageProfile>> machines = {
        {},
        {drive("Samsung SSD 990")},
        {drive("APPLE SSD AP1024Z", false)},
        {drive("Apple SSD AP1024Z")},
    };
    for (const auto& drives : machines) {
        sim::testing::InProcessMachine machine(withDrives(drives));
        // Start values that a successful read would replace, so that a write on failure is
        // noticed.
        double celsius = -1;
        std::uint16_t kelvin = 7;
        EXPECT_EQ(tq_nvme_temperature(&celsius, &kelvin), ioreturn::kNotFound);
        EXPECT_EQ(celsius, -1);
        EXPECT_EQ(kelvin, 7);
    }
}

TEST(NVMeTemperature, PlugInAndInterfaceFailuresKeepTheirStatus) {
    // Takes a drive that qualifies and changes one thing about it, so the status can be traced to
    // that change.
    auto failing = [](auto change) {
        sim::StorageProfile d = drive("APPLE SSD AP1024Z");
        change(d);
        return d;
    };
    struct Case {
        sim::StorageProfile drive;
        std::int32_t status;
    } cases[] = {
        {failing([](auto& d) { d.interface = "none"; }), ioreturn::kUnsupported},
        {failing([](auto& d) { d.interface = "noRead"; }), ioreturn::kUnsupported},
        {failing([](auto& d) { d.readStatus = ioreturn::kNotResponding; }), ioreturn::kNotResponding},
        {failing([](auto& d) { d.pluginStatus = ioreturn::kNoResources; }), ioreturn::kNoResources},
        // A plug-in that is reported made but is not there is no success.
        {failing([](auto& d) { d.pluginPresent = false; }), ioreturn::kError},
    };
    for (const auto& c : cases) {
        sim::testing::InProcessMachine machine(withDrives({c.drive}));
        double celsius = -1;
        std::uint16_t kelvin = 7;
        EXPECT_EQ(tq_nvme_temperature(&celsius, &kelvin), c.status);
        EXPECT_EQ(kelvin, 7);
    }
    // The first drive offers no usable interface. With a second one that works, its failure must
    // not end the search.
    sim::testing::InProcessMachine machine(withDrives({cases[0].drive, drive("APPLE SSD AP0512Z")}));
    double celsius = 0;
    std::uint16_t kelvin = 0;
    EXPECT_EQ(tq_nvme_temperature(&celsius, &kelvin), ioreturn::kSuccess); // the next drive is tried
    EXPECT_EQ(tq_nvme_temperature(nullptr, &kelvin), ioreturn::kBadArgument);
}

} // namespace
} // namespace ostrel
