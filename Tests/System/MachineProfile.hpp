#pragma once

// The simulated Mac of the end-to-end runs: the "mac14-5" profile, or a copy of it in /tmp that reports
// another system version (the interface path and the daemon's protocol line follow that version).
// Needs OSTREL_PROFILES, the folder of the stock profiles.
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::testing {

// The profile to serve: a name of the stock set or the path of the changed copy.
inline std::string machineProfile(const std::string& osVersion = "") {
    if (osVersion.empty()) return "mac14-5";
    std::ifstream stock(std::string(OSTREL_PROFILES) + "/mac14-5.json", std::ios::binary);
    json::Json changed = json::parse(std::string(std::istreambuf_iterator<char>(stock), {}));
    changed["osVersion"] = osVersion;
    const std::string copy = "/tmp/profile.json";
    std::ofstream(copy) << changed.dump();
    return copy;
}

} // namespace ostrel::testing
