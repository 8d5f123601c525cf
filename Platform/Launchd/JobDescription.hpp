#pragma once

// A launchd property list as the stand-in reads it, and what a job runs. Values; free functions
// without shared state, safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::launchd {

struct JobDescription {
    std::string label;
    std::optional<std::string> program;
    std::vector<std::string> programArguments;
    std::optional<std::string> bundleProgram; // relative to the bundle the list came from
    std::vector<std::string> machServices;
    bool keepAlive = false;
    bool runAtLoad = false;
    static constexpr int defaultExitTimeOut = 20;
    static constexpr int defaultThrottleInterval = 10;

    int exitTimeOut = defaultExitTimeOut;           // seconds from SIGTERM to SIGKILL
    int throttleInterval = defaultThrottleInterval; // least seconds between two starts
    std::vector<std::string> associatedBundleIdentifiers;

    // Runs as soon as it is loaded: the daemon's service sockets are its own, so launch on demand
    // is not possible.
    bool startsAtLoad() const { return runAtLoad || keepAlive || !machServices.empty(); }

    bool operator==(const JobDescription&) const = default;
};

// The largest property list read.
inline constexpr std::size_t maxPropertyListBytes = 64 * 1024;

// Nothing, with `error` set, when `bytes` is not a launchd property list of a usable job: no label
// or one that cannot name a folder, no program, or a value of the wrong type.
std::optional<JobDescription> parseJob(std::string_view bytes, std::string& error);

// A label is a plain name: letters, digits, ".", "-" and "_", not starting with a dot.
bool validLabel(std::string_view label);

struct Launch {
    std::filesystem::path executable;
    std::vector<std::string> arguments; // argv, argv[0] included

    bool operator==(const Launch&) const = default;
};

// The program and arguments of a job. A `BundleProgram` needs the bundle and must stay inside it
// (no "..", no absolute path); `Program` and the first of `ProgramArguments` must be absolute.
std::optional<Launch> resolveLaunch(const JobDescription& job, const std::optional<std::filesystem::path>& bundle);

// The same property list with `Program` set to `program` (XML); nothing when `bytes` do not parse.
std::optional<std::string> withProgram(std::string_view bytes, const std::string& program);

// The application bundle that holds `path`: the nearest ancestor whose name ends in ".app".
std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& path);

} // namespace ostrel::launchd
