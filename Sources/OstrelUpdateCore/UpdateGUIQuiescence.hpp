#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// One process incarnation: the id alone may be reused, the id with owner, executable and start
// time may not. A plain value.
struct UpdateGUIProcess {
    std::int32_t pid = 0;
    std::uint32_t user = 0; // effective user id
    std::string path;       // the running executable
    std::uint64_t startedSeconds = 0;
    std::uint64_t startedMicroseconds = 0;

    bool operator==(const UpdateGUIProcess&) const = default;
};

// Ends every running copy of the application of one user before its files are replaced: SIGTERM
// once per incarnation, the identity checked again just before the signal, at most 10 seconds.
// Stateless; `stop` runs on its caller's thread and blocks it.
struct UpdateGUIQuiescence {
    UpdateGUIQuiescence() = delete;

    static constexpr const char* invalidIdentity = "Invalid Ostrel process identity.";
    static constexpr const char* uninspectable = "Could not inspect Ostrel before reopening.";
    static constexpr const char* refused = "Please quit Ostrel and try the update again.";
    static constexpr const char* reopened =
        "A Ostrel process reopened during the update. Quit Ostrel before trying again.";
    static constexpr double limit = 10;

    using List = std::function<std::vector<std::int32_t>()>;
    using Inspect = std::function<std::optional<UpdateGUIProcess>(std::int32_t)>;
    // 0 on success; otherwise the cause is in errno.
    using Terminate = std::function<std::int32_t(std::int32_t)>;

    // The process as it runs now; nothing for an id ≤ 0 or a process that cannot be read.
    static std::optional<UpdateGUIProcess> snapshot(std::int32_t pid);
    static bool matches(const UpdateGUIProcess& process, const std::string& path, std::uint32_t user);
    // Every process id. Throws UpdateFailure(uninspectable).
    static std::vector<std::int32_t> pids();

    // Throws UpdateFailure (invalidIdentity, refused, reopened), or what `list` throws.
    static void stop(const std::string& path, std::uint32_t user, const List& list, const Inspect& inspect,
                     const Terminate& terminate, const std::function<double()>& uptime,
                     const std::function<void()>& pause);
    // The same with the machine's processes, SIGTERM, the raw monotonic clock and 50-ms pauses.
    static void stop(const std::string& path, std::uint32_t user);
};

} // namespace ostrel

template <>
struct std::hash<ostrel::UpdateGUIProcess> {
    std::size_t operator()(const ostrel::UpdateGUIProcess& process) const noexcept;
};
