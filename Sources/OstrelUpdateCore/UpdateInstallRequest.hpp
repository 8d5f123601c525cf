#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The parsed command line with which the updater is asked to install. A plain value.
struct UpdateInstallRequest {
    std::string source; // absolute path of the unpacked "Ostrel.app"
    std::int64_t build = 0;
    std::int32_t guiPID = 0;
    std::uint32_t user = 0;
    bool hotMax = false;
    bool original85Migration = false;

    bool operator==(const UpdateInstallRequest&) const = default;

    // The whole argument vector, program path first. Yields a request or nothing, never a reason.
    static std::optional<UpdateInstallRequest> parse(const std::vector<std::string>& arguments, bool allowHotMax,
                                                     bool allowOriginal85Migration);
};

} // namespace ostrel
