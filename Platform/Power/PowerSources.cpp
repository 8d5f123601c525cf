/*
 * Finds out what powers the machine now. The simulated Mac is asked first, and the supply files in
 * sysfs are read only if it gives no answer.
 */
#include "Platform/Power/PowerSources.hpp"

#include "Platform/SMC/MachineLink.hpp"

#include <fstream>
#include <system_error>

namespace ostrel::power {

namespace {

// getline drops the newline, so values compare directly; a missing file gives an empty line, which
// matches none of them.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::optional<std::string> providingTypeFromPowerSupplies(const std::filesystem::path& folder) {
    std::error_code error;
    bool discharging = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string type = firstLine(entry.path() / "type");
        if (type == "Mains" || type == "USB") {
            // An online supply decides at once, even after a discharging battery was seen, so the
            // folder's order does not matter.
            if (firstLine(entry.path() / "online") == "1") return std::string(kIOPMACPowerKey);
        } else if (type == "Battery" && firstLine(entry.path() / "status") == "Discharging") {
            discharging = true;
        }
    }
    if (discharging) return std::string(kIOPMBatteryPowerKey);
    return std::nullopt;
}

std::optional<PowerSourcesInfo> IOPSCopyPowerSourcesInfo() {
    if (auto reply = machine::query({{"op", "power.source"}})) {
        auto type = reply->find("type");
        if (type != reply->end() && type->is_string()) return PowerSourcesInfo{type->get<std::string>()};
        // An answer without a usable type ends here, as the host's own supplies would not describe
        // the simulated Mac.
        return std::nullopt;
    }
    if (auto type = providingTypeFromPowerSupplies("/sys/class/power_supply")) return PowerSourcesInfo{*type};
    return std::nullopt;
}

std::optional<std::string> IOPSGetProvidingPowerSourceType(const std::optional<PowerSourcesInfo>& info) {
    if (!info) return std::nullopt;
    return info->providingType;
}

} // namespace ostrel::power
