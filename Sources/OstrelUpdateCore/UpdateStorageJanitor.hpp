#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Removes what finished installations leave in the update root: engine copies of the updater and
// stage folders in a final state, once they are old enough, and nothing at all while an
// installation may still need the root. Stateless; runs on the caller's queue (the daemon's
// maintenance queue) and takes no lock.
struct UpdateStorageJanitor {
    UpdateStorageJanitor() = delete;

    struct Result {
        std::vector<std::string> removed;         // names, in the order removed
        std::optional<std::string> skippedReason; // why nothing was examined
        bool operator==(const Result&) const = default;
    };

    using Remove = std::function<void(const std::filesystem::path&)>;

    static const std::filesystem::path& root();

    // Removes the entry and everything inside it, not following links.
    static void removeEntry(const std::filesystem::path& entry);

    // Never throws: a problem either stops the pass with a skip reason or leaves one entry in place.
    static Result clean(const std::filesystem::path& root, std::chrono::system_clock::time_point now, double minimumAge,
                        bool updaterRunning, const Remove& remove = removeEntry);

    // The readings of "status.json" and "active.json" the pass stops or steers on.
    // True only for a JSON object whose "updating" is the Boolean true.
    static bool updateInProgress(std::string_view statusJSON);
    // The standardized path of a JSON object's string "stage", else nothing.
    static std::optional<std::string> activeStage(std::string_view activeJSON);
};

} // namespace ostrel
