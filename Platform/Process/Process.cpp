/*
 * Answers questions about running processes from what the kernel publishes under /proc. The text
 * lookups build a path for the process id, read the file through readProcFile and cut out the
 * field they need; a missing file or malformed field becomes nullopt. Listing names first collects
 * the ids and then looks each one up, so a process that ends in between simply drops out. A start
 * time joins two sources: the process's tick count and the boot second from /proc/stat.
 */
#include "Platform/Process/Process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ostrel::process {
namespace {

// Reads a small /proc file whole (they are generated, so a single read may return less).
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() < limit) {
        ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and whatever was gathered is returned,
        // so callers must cope with empty text.
        if (got <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text after the number is accepted, so callers may pass the rest of a line: "1000 1000" gives
    // 1000. Leading blanks are not skipped and must be removed first.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The wall-clock second of boot, as the kernel states it: stable, unlike a value derived from two clocks.
std::optional<std::uint64_t> bootTime() {
    auto stat = readProcFile("/proc/stat", 1 << 20);
    if (!stat) return std::nullopt;
    auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // The newline in the search ties the match to a line start; 7 is the length of that newline
    // plus "btime ".
    return parseNumber<std::uint64_t>(std::string_view(*stat).substr(at + 7));
}

} // namespace

pid_t currentId() { return ::getpid(); }

std::vector<pid_t> ids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        // Entries such as "self" or "meminfo" do not start with a number and are passed over here.
        if (auto pid = parseNumber<pid_t>(entry->d_name); pid && *pid > 0) out.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> name(pid_t pid) {
    auto cmdline = readProcFile(procPath(pid, "cmdline"), 4096);
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::string_view first(cmdline->c_str()); // argv[0] ends at the first NUL
    // "/usr/bin/tool" becomes "tool"; a name without a slash stays whole.
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    if (first.empty()) return std::nullopt;
    return std::string(first);
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (pid_t pid : ids())
        if (auto found = name(pid)) out.push_back(std::move(*found));
    return out;
}

std::optional<std::filesystem::path> executablePath(pid_t pid) {
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(procPath(pid, "exe").c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::optional<StartTime> startTime(pid_t pid) {
    auto stat = readProcFile(procPath(pid, "stat"), 4096);
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold anything, ')' included: fields follow the last one.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // After the name come field 3 (state) onwards; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Each of the 19 turns drops one field, 3 to 21, which leaves field 22 in front. The min
        // turns npos, when only blanks remain, into "remove everything" instead of an out-of-range
        // removal.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(space);
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    auto ticks = parseNumber<std::uint64_t>(rest);
    auto boot = bootTime();
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || perSecond <= 0) return std::nullopt;
    auto hz = static_cast<std::uint64_t>(perSecond);
    // Ticks count from boot. With 100 ticks a second, 12345 ticks add 123 seconds, and the
    // remaining 45 become 450000 microseconds.
    return StartTime{*boot + *ticks / hz, (*ticks % hz) * 1'000'000 / hz};
}

std::optional<UserIds> userIds(pid_t pid) {
    auto status = readProcFile(procPath(pid, "status"), 1 << 16);
    if (!status) return std::nullopt;
    auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view line = std::string_view(*status).substr(at + 5);
    // Cutting at the line end keeps a short line from borrowing numbers from the next one. The
    // first two values are the real and effective ids; later ones are ignored.
    line = line.substr(0, line.find('\n'));
    std::array<uid_t, 2> values{};
    for (auto& value : values) {
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        auto parsed = parseNumber<uid_t>(line);
        if (!parsed) return std::nullopt;
        value = *parsed;
        line.remove_prefix(std::min(line.find_first_of(" \t"), line.size()));
    }
    return UserIds{values[0], values[1]};
}

int sendSignal(pid_t pid, int signal) {
    if (pid <= 0) return EINVAL; // 0 and negative ids name whole process groups
    return ::kill(pid, signal) == 0 ? 0 : errno;
}

} // namespace ostrel::process
