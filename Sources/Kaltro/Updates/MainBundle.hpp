#pragma once

// The application's own bundle: the Info.plist of the "….app/Contents" folder that holds the running
// executable in "Contents/MacOS". Outside a bundle there is no Info.plist and every value is absent.
// Reads files only; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct MainBundle {
    MainBundle() = delete;
    // The string value of `key` in the main bundle's Info.plist, when it is a string.
    static std::optional<std::string> infoString(std::string_view key);
    // The same from an Info.plist at a given path (XML or binary).
    static std::optional<std::string> infoString(const std::string& infoPlist, std::string_view key);
};

} // namespace ostrel
