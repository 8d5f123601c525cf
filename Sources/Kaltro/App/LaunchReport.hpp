#pragma once

// The launch verification report "runtime-launch.json": the process id, that launching finished,
// and every check made so far, oldest first. Each check records how long after start it ran, that
// the main loop answered, whether the readings were fresh, and the application's windows. Frames are
// in bottom-left screen coordinates; a screen frame is written as "{{x, y}, {w, h}}".
//
// Pure values and text; any thread.

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/StatusBar/ScreenGeometry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct LaunchWindowRecord {
    std::string title;
    std::string className;
    bool visible = false;
    platform::Rect frame;
    std::optional<platform::Rect> screenFrame; // none: the window is on no screen
    double alpha = 1;
};

struct LaunchReport {
    LaunchReport() = delete;

    static constexpr const char* fileName = "runtime-launch.json";

    static std::string rectText(const platform::Rect& rect);
    static json::Json window(const LaunchWindowRecord& record);
    static json::Json check(double secondsSinceStart, bool measurementsFresh,
                            const std::vector<LaunchWindowRecord>& windows);
    // The whole report, pretty printed with sorted keys.
    static std::string text(long pid, const std::vector<json::Json>& checks);
};

} // namespace ostrel
