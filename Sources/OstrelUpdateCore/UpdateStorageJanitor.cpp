/*
 * Makes one cleanup pass over the update root. `clean` first looks for signs that an installation
 * still needs the folder and stops with a reason if it finds one. Otherwise it lists the entries
 * and judges each by type, age, name and, for stage folders, the recorded state. Deletion goes
 * through the caller's `remove`, and one failed removal doesn't end the pass.
 */
#include "OstrelUpdateCore/UpdateStorageJanitor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>

#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

namespace {

// Only these words make a stage folder removable; a state missing from this list keeps its folder
// indefinitely.
constexpr std::array<std::string_view, 3> finalStates{"committed", "rolled-back", "cancelled"};

// Nothing means the file couldn't be opened or read; an empty file gives an empty string instead.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return text;
}

// Lets a state file holding "committed" and a line break match the bare word.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The whole rest of the name must be a UUID, so "engine-old" or a UUID with a suffix is left
// alone.
bool hasUUIDAfter(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && update::isUUID(name.substr(prefix.size()));
}

} // namespace

const std::filesystem::path& UpdateStorageJanitor::root() {
    static const std::filesystem::path path{std::string(FixedPaths::updateRoot)};
    return path;
}

void UpdateStorageJanitor::removeEntry(const std::filesystem::path& entry) { std::filesystem::remove_all(entry); }

bool UpdateStorageJanitor::updateInProgress(std::string_view statusJSON) {
    try {
        auto value = json::parse(statusJSON);
        if (!value.is_object()) return false;
        auto it = value.find("updating");
        return it != value.end() && it->is_boolean() && it->get<bool>();
    } catch (const json::JsonDecodeError&) {
        return false;
    }
}

// The path is standardized here and again for each candidate in `clean`, so a trailing slash or a
// doubled separator can't hide the active stage from the comparison.
std::optional<std::string> UpdateStorageJanitor::activeStage(std::string_view activeJSON) {
    try {
        auto value = json::parse(activeJSON);
        if (!value.is_object()) return std::nullopt;
        auto it = value.find("stage");
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return update::standardizedPath(it->get<std::string>());
    } catch (const json::JsonDecodeError&) {
        return std::nullopt;
    }
}

UpdateStorageJanitor::Result UpdateStorageJanitor::clean(const std::filesystem::path& root,
                                                         std::chrono::system_clock::time_point now, double minimumAge,
                                                         bool updaterRunning, const Remove& remove) {
    Result result;
    if (updaterRunning) {
        result.skippedReason = "updater running";
        return result;
    }
    // Follows links: a dangling link does not hold the root back, exactly like a missing record.
    struct stat info {};
    if (::stat((root / FixedPaths::updateMaxTransferFile).c_str(), &info) == 0) {
        result.skippedReason = "hot transfer";
        return result;
    }
    if (auto status = readText(root / FixedPaths::updateStatusFile); status && updateInProgress(*status)) {
        result.skippedReason = "update in progress";
        return result;
    }
    std::optional<std::string> active;
    if (auto text = readText(root / FixedPaths::updateActiveFile)) active = activeStage(*text);

    // The listing is completed before anything is deleted, since removing entries during a
    // directory iteration leaves it unspecified what the iterator still returns.
    std::vector<std::filesystem::path> entries;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(root)) entries.push_back(entry.path());
    } catch (const std::exception&) {
        result.skippedReason = "unreadable";
        return result;
    }
    // Directory order is unspecified; sorting by name makes the order of removals, and so of
    // `removed`, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    for (const auto& entry : entries) {
        struct stat entryInfo {};
        // lstat describes the link itself, so a symbolic link is passed over whatever its name or
        // target. An entry that has vanished since the listing is passed over too.
        if (::lstat(entry.c_str(), &entryInfo) != 0 || S_ISLNK(entryInfo.st_mode)) continue;
        auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(entryInfo.st_mtim.tv_sec) + std::chrono::nanoseconds(entryInfo.st_mtim.tv_nsec)));
        // With a minimum of 3600 seconds, an entry modified 3599 seconds ago stays and one at
        // exactly 3600 goes on to the name check. A modification time in the future gives a
        // negative age, which a minimum of zero or more keeps.
        double age = std::chrono::duration<double>(now - modified).count();
        if (std::isnan(age) || age < minimumAge) continue;

        const std::string name = entry.filename().string();
        bool removable = false;
        // Engine copies carry no state, so name and age alone decide.
        if (hasUUIDAfter(name, "engine-")) {
            removable = true;
        } else if (hasUUIDAfter(name, "transaction-")) {
            // The active stage is kept even when its state is already final.
            if (active && update::standardizedPath(entry.string()) == *active) continue;
            // A missing or unreadable state file is treated as no state, which matches no final
            // word, so the folder stays.
            auto state = readText(entry / "state").value_or("");
            // A state that is not UTF-8 reads as unreadable, which is never final.
            if (update::repairUTF8(state) != state) state.clear();
            removable = std::find(finalStates.begin(), finalStates.end(), trimmed(state)) != finalStates.end();
        }
        if (!removable) continue;
        try {
            remove(entry);
            // Recorded only after `remove` has returned, so a failed removal never appears in the
            // result.
            result.removed.push_back(name);
        } catch (...) {
            // Left in place; the next pass tries again.
        }
    }
    return result;
}

} // namespace ostrel
