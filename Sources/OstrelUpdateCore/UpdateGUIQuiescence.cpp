/*
 * Finds the processes of one user that run one executable, asks them to end and polls until a
 * listing shows none. Each round lists ids afresh, turns them into full identities and signals
 * those not yet signalled. The set of signalled identities lives for one stop call, so a process
 * started later gets its own signal.
 */
#include "OstrelUpdateCore/UpdateGUIQuiescence.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "Platform/Clock/Clock.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"

namespace ostrel {

std::optional<UpdateGUIProcess> UpdateGUIQuiescence::snapshot(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto ids = process::userIds(pid);
    auto path = process::executablePath(pid);
    auto started = process::startTime(pid);
    // A process may end between the three reads, and a partial identity could not be compared
    // later, so one missing part discards it.
    if (!ids || !path || !started) return std::nullopt;
    return UpdateGUIProcess{pid, static_cast<std::uint32_t>(ids->effective), path->string(), started->seconds,
                            started->microseconds};
}

bool UpdateGUIQuiescence::matches(const UpdateGUIProcess& process, const std::string& path, std::uint32_t user) {
    return process.pid > 0 && user != 0 && process.user == user && process.path == path;
}

std::vector<std::int32_t> UpdateGUIQuiescence::pids() {
    auto ids = process::ids();
    // At least the calling process exists, so an empty list means the listing failed; stop would
    // otherwise take it for success.
    if (ids.empty()) throw UpdateFailure(uninspectable);
    return {ids.begin(), ids.end()};
}

void UpdateGUIQuiescence::stop(const std::string& path, std::uint32_t user, const List& list, const Inspect& inspect,
                               const Terminate& terminate, const std::function<double()>& uptime,
                               const std::function<void()>& pause) {
    if (path.empty() || path.front() != '/' || user == 0) throw UpdateFailure(invalidIdentity);
    const double deadline = uptime() + limit;
    std::unordered_set<UpdateGUIProcess> signalled;
    for (;;) {
        std::vector<UpdateGUIProcess> running;
        for (std::int32_t pid : list())
            if (auto process = inspect(pid); process && matches(*process, path, user)) running.push_back(*process);
        if (running.empty()) return;
        for (const auto& process : running) {
            // A signalled process stays in the running list, so the loop keeps waiting for it to
            // end.
            if (signalled.count(process)) continue;
            // The id may have ended or been reused since the listing: never signal a stranger.
            if (inspect(process.pid) != process) continue;
            errno = 0;
            // ESRCH means the process ended by itself, which is the wanted result.
            if (terminate(process.pid) != 0 && errno != ESRCH) throw UpdateFailure(refused);
            signalled.insert(process);
        }
        pause();
        // Read after the pause, so even a late start gets one full round: begun at uptime 100, the
        // loop gives up once the clock reads 110.
        if (!(deadline > uptime())) throw UpdateFailure(reopened);
    }
}

void UpdateGUIQuiescence::stop(const std::string& path, std::uint32_t user) {
    stop(
        path, user, [] { return pids(); }, [](std::int32_t pid) { return snapshot(pid); },
        [](std::int32_t pid) -> std::int32_t {
            // sendSignal returns the error code itself, while stop expects a nonzero result with
            // the cause in errno.
            int error = process::sendSignal(pid, SIGTERM);
            errno = error;
            return error == 0 ? 0 : -1;
        },
        [] { return Clock::system().monotonicRaw(); }, [] { ::usleep(50'000); });
}

} // namespace ostrel

std::size_t std::hash<ostrel::UpdateGUIProcess>::operator()(const ostrel::UpdateGUIProcess& process) const noexcept {
    std::size_t seed = std::hash<std::string>{}(process.path);
    for (std::uint64_t part : {static_cast<std::uint64_t>(process.pid), std::uint64_t{process.user},
                               process.startedSeconds, process.startedMicroseconds})
        seed ^= std::hash<std::uint64_t>{}(part) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
}
