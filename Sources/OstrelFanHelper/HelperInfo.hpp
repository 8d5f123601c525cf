#pragma once

// The property lists compiled into the daemon's executable: its information dictionary (identity,
// version, build and authorized clients) and the launchd property list of the legacy installation.
// Constants; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct HelperInfo {
    HelperInfo() = delete;
    static std::string_view infoPlist();
    static std::string_view launchdPlist();
    // "CFBundleVersion" of the information dictionary, when present and a string.
    static std::optional<std::string> build();
};

} // namespace ostrel
