#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// The Max transfer record "max-transfer.json": the updater's word that the fans must stay at
// maximum while the new daemon takes over from its guardian. `validate` proves from root-owned files
// alone that the record is fresh, names this build and belongs to a live, correctly signed guardian
// whose latest heartbeat shows every fan at maximum now. Only reads; stateless; any thread.
struct UpdateMaximumTransfer {
    UpdateMaximumTransfer() = delete;

    static constexpr const char* requiresRoot = "Max transfer requires the root helper.";
    static constexpr const char* unsafeStorage = "Unsafe Max transfer storage.";
    static constexpr const char* missingRecord = "Missing protected Max transfer record.";
    static constexpr const char* unsafeRecord = "Unsafe Max transfer record.";
    static constexpr const char* invalidRecord = "Invalid or expired Max transfer.";
    static constexpr const char* guardianGone = "Max guardian is no longer alive.";
    static constexpr const char* unsafeTransaction = "Unsafe Max transaction.";
    static constexpr const char* guardianChanged = "Max guardian identity changed.";
    static constexpr const char* capabilityChanged = "Protected Max capability changed.";
    static constexpr const char* notConfirmed = "Live Max protection is not confirmed.";

    static constexpr std::size_t recordLimit = 8192;
    static constexpr double lifetime = 300; // seconds after "created"

    static const std::string& path();
    // False only when the record is certainly absent: a path that cannot be examined counts as present.
    static bool present();
    static bool present(const std::string& recordPath);
    static bool pinned() { return present(); }

    // A protected root file of 1 to `maxBytes` bytes holding one JSON object. Throws UpdateFailure
    // (missingRecord, unsafeRecord), json::JsonDecodeError or std::system_error.
    static json::Json protectedJSON(const std::string& path, std::size_t maxBytes);

    struct Metadata {
        std::string stage;
        pid_t guardianPID = 0;
        bool operator==(const Metadata&) const = default;
    };
    // The stage and guardian of a record for `build` that is less than 300 s old at `at`. Throws
    // UpdateFailure(invalidRecord).
    static Metadata metadata(const json::Json& record, const std::string& build, double at);
    static Metadata metadata(const json::Json& record, const std::string& build, double at,
                             const std::string& updateRoot);

    // Where `validate` looks and how it judges processes. `system()` is the fixed layout, /proc and
    // the system trust store; tests lay out their own root and may replace the process checks.
    struct Environment {
        uid_t effectiveUser = 0;
        std::vector<std::string> storageFolders; // each a root-owned folder not writable by others
        std::string updateRoot;                  // the last of them
        std::function<bool(pid_t)> alive;
        std::function<std::optional<std::string>(pid_t)> executable;
        std::function<void(const std::string& program)> validateGuardian; // throws when unsigned
        // The wall clock, read again once the heartbeat has been read; unset: the heartbeat is judged at `at`.
        std::function<double()> now;

        // The fixed layout with the real process checks and the wall clock.
        static Environment system();
        // The fixed layout under `prefix` ("" for the real one), with the real process checks.
        static Environment under(const std::string& prefix);
    };

    // Returns when the transfer is in force for `build` at wall-clock `at` (seconds since 1970);
    // throws otherwise (UpdateFailure with one of the sentences above, or the error of a read).
    static void validate(const std::string& build, double at);
    static void validate(const std::string& build, double at, const Environment& environment);
};

// A daemon status shows every fan held at maximum. Pure; any thread.
struct UpdateMaximumFans {
    UpdateMaximumFans() = delete;

    static bool valid(const std::vector<ControlledFan>& fans);
};

} // namespace ostrel
