/*
 * Turns window records and check results into the JSON text of the launch report. Each check nests
 * one object per window, and the final text wraps the checks with the process id. Nothing is kept
 * between calls, so the caller holds the list of checks.
 */
#include "Kaltro/App/LaunchReport.hpp"

#include <array>
#include <charconv>

namespace ostrel {
namespace {

// Gives the shortest text that reads back as the same value, whatever the locale: 28.0 becomes
// "28" and 0.5 stays "0.5".
std::string number(double value) {
    std::array<char, 32> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return error == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

} // namespace

// A frame at (0, 25) of 1148 by 980 becomes "{{0, 25}, {1148, 980}}".
std::string LaunchReport::rectText(const platform::Rect& rect) {
    return "{{" + number(rect.x) + ", " + number(rect.y) + "}, {" + number(rect.width) + ", " + number(rect.height) +
           "}}";
}

json::Json LaunchReport::window(const LaunchWindowRecord& record) {
    json::Json object = json::Json::object();
    object["title"] = record.title;
    object["class"] = record.className;
    object["visible"] = record.visible;
    object["width"] = json::number(record.frame.width);
    object["height"] = json::number(record.frame.height);
    object["x"] = json::number(record.frame.x);
    object["y"] = json::number(record.frame.y);
    object["screen_frame"] = record.screenFrame ? rectText(*record.screenFrame) : std::string("none");
    object["alpha"] = json::number(record.alpha);
    return object;
}

json::Json LaunchReport::check(double secondsSinceStart, bool measurementsFresh,
                               const std::vector<LaunchWindowRecord>& windows) {
    json::Json object = json::Json::object();
    object["seconds_since_start"] = json::number(secondsSinceStart);
    // Constant because the delegate makes its checks in main-loop tasks: that the check runs at
    // all is the answer.
    object["main_run_loop_responsive"] = true;
    object["measurements_fresh"] = measurementsFresh;
    json::Json list = json::Json::array();
    for (const LaunchWindowRecord& record : windows) list.push_back(window(record));
    object["windows"] = std::move(list);
    return object;
}

std::string LaunchReport::text(long pid, const std::vector<json::Json>& checks) {
    json::Json report = json::Json::object();
    report["pid"] = static_cast<std::int32_t>(pid);
    report["application_did_finish_launching"] = true;
    report["checks"] = checks;
    // nlohmann's objects keep their keys sorted.
    return report.dump(2) + "\n";
}

} // namespace ostrel
