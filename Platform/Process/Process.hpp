#pragma once

// Processes of the machine, read from /proc. Every function answers for the moment it is called: a
// process may end, or its id be reused, right after.
//
// Thread safety: no shared state; any thread may call any function.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::process {

// When a process started, on the wall clock; with the process id it names one incarnation.
struct StartTime {
    std::uint64_t seconds = 0;      // since 1970
    std::uint64_t microseconds = 0; // below one second

    bool operator==(const StartTime&) const = default;
};

struct UserIds {
    uid_t real = 0;
    uid_t effective = 0;

    bool operator==(const UserIds&) const = default;
};

pid_t currentId();

// Every process id, in ascending order.
std::vector<pid_t> ids();

// The base name of the path the process was started under (argv[0]); kernel threads and processes
// that are gone have none. The kernel's 15-byte command name is never used: it cuts long names.
std::optional<std::string> name(pid_t pid);

// The names of every process that has one.
std::vector<std::string> names();

// The path of the running executable image.
std::optional<std::filesystem::path> executablePath(pid_t pid);

std::optional<StartTime> startTime(pid_t pid);

std::optional<UserIds> userIds(pid_t pid);

// Sends a signal; 0 on success, otherwise the errno value (ESRCH when the process is gone).
int sendSignal(pid_t pid, int signal);

} // namespace ostrel::process
