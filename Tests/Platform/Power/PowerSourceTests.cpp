/*
 * Checks how the active power source is worked out from a folder laid out like the kernel's power
 * supply directory. Each case writes its supplies as small text files under a temporary root, then
 * compares the answer with the expected name or with no answer.
 */
#include "Platform/Power/PowerSources.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace ostrel::power {
namespace {

namespace fs = std::filesystem;

struct Supply {
    std::string type;
    std::string online; // mains
    std::string status; // battery
};

struct SupplyCase {
    std::string name;
    std::map<std::string, Supply> supplies;
    std::optional<std::string> expected;
};

TEST(PowerSources, TheProvidingTypeFromThePowerSupplies) {
    // An online adapter or USB supply decides for "AC Power" even while the battery reports
    // discharging. A full battery with no adapter listed proves neither source, so there is no
    // answer.
    const std::vector<SupplyCase> cases{
        {"adapter online, battery charging",
         {{"AC", {"Mains", "1", ""}}, {"BAT0", {"Battery", "", "Charging"}}},
         "AC Power"},
        {"adapter offline, battery discharging",
         {{"AC", {"Mains", "0", ""}}, {"BAT0", {"Battery", "", "Discharging"}}},
         "Battery Power"},
        {"USB-C supply online", {{"ucsi", {"USB", "1", ""}}, {"BAT0", {"Battery", "", "Discharging"}}}, "AC Power"},
        {"battery full, no adapter listed", {{"BAT0", {"Battery", "", "Full"}}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    // The process id in the name keeps test runs at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("ostrel-power-" + std::to_string(::getpid()));
    for (const SupplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the supplies of the case before, which would otherwise still be counted.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [name, supply] : c.supplies) {
            fs::create_directories(root / name);
            std::ofstream(root / name / "type") << supply.type << "\n";
            // An empty value means the file is left out, not written empty, as a battery has no
            // "online" file.
            if (!supply.online.empty()) std::ofstream(root / name / "online") << supply.online << "\n";
            if (!supply.status.empty()) std::ofstream(root / name / "status") << supply.status << "\n";
        }
        EXPECT_EQ(providingTypeFromPowerSupplies(root), c.expected);
    }
    fs::remove_all(root);
    EXPECT_EQ(providingTypeFromPowerSupplies(root), std::nullopt) << "a missing folder";
}

} // namespace
} // namespace ostrel::power
