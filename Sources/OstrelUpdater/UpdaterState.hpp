#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

// Where the updater works and what it trusts. The programs always use the defaults; tests bring their
// own folders, owner and trust store.
struct UpdaterLayout {
    std::string app = std::string(FixedPaths::installedApp);
    std::string rootDirectory = std::string(FixedPaths::updateRoot);
    std::string marker = std::string(FixedPaths::recoveryMarker);
    std::string lock = std::string(FixedPaths::updateLock);
    // The folders down to the update root, each of which must be the owner's and closed to others.
    std::vector<std::string> storageChain = {std::string(FixedPaths::library),
                                             std::string(FixedPaths::applicationSupport),
                                             std::string(FixedPaths::updateRoot)};
    std::string launchctl = std::string(FixedPaths::launchctlTool);
    uid_t owner = 0;
    UpdateSignature::Checks checks;
    // The running image, and the check of the running code against a requirement.
    std::string image = "/proc/self/exe";
    std::function<codesigning::Validation(const codesigning::Requirement&)> checkSelf;
};

// The updater's process-wide values and the records of the update root and its stages. `main` owns
// the one object for the life of the process; the updater's single thread uses it, so it has no lock.
// Every record is written whole through an exclusive temporary sibling and an atomic rename, so a
// planted link at a record's path is replaced, never written through; every record is read without
// following a link or waiting on a special file.
struct UpdaterState {
    static constexpr const char* unsafeStorage = "Unsafe update storage.";
    static constexpr const char* unsafeRecoveryStorage = "Unsafe recovery storage.";
    static constexpr const char* invalidRecoveryLocation = "Invalid recovery location.";
    static constexpr const char* invalidRecord = "Invalid update record.";

    explicit UpdaterState(UpdaterLayout layout = {});

    UpdaterLayout layout;

    // The process-wide values, with their initial values.
    std::string app;
    std::string rootDirectory;
    std::string marker;
    std::string failurePhase = "request";
    std::optional<std::string> ownedStage;
    bool ownStoppedHelper = false;
    bool hotTransaction = false;
    std::optional<UpdateCoolingCapability> insuranceCapability;
    bool nativeSystemOnly = false;
    bool original85Migration = false;
    bool requireNotarization = true;

    // Wall-clock seconds since 1970, the raw monotonic clock in seconds, and a pause; tests move them.
    std::function<double()> now;
    std::function<double()> uptime;
    std::function<void(double seconds)> pause;
    // Told every phase name and every file-replacement checkpoint label as the install reaches it.
    // Empty in the shipped program; the crash-point test build sets it.
    std::function<void(const std::string& label)> reached;

    // The phase in progress, for failure records.
    void setPhase(const std::string& phase);
    void reach(const std::string& label) const;

    // The fans stay with macOS: a captured capability is passive, or the admission said so.
    bool nativeOnly() const;
    // The path of `name` directly in the update root.
    std::string rootPath(std::string_view name) const;

    // Throws UpdateFailure(unsafeStorage) unless every folder of the storage chain is a real folder
    // of the owner, writable neither by group nor by others.
    void secureStorage() const;
    // Makes each missing folder of the storage chain (mode 0755 under the updater's creation mask)
    // and judges each as secureStorage does before making the next inside it. An existing folder,
    // or a link in its place, is never changed or followed: the check refuses it. A folder that
    // cannot be made throws std::system_error.
    void createStorage() const;
    // Throws invalidRecoveryLocation, then secureStorage's error, then unsafeRecoveryStorage.
    void secureStage(const std::string& stage) const;
    // The record at `path` as a JSON object. A record that is a link, a special file, not the
    // owner's or writable by others throws invalidRecord, as does a value that is not an object;
    // a missing file throws std::system_error, a malformed one json::JsonDecodeError.
    json::Json load(const std::string& path) const;

    void state(const std::string& stage, std::string_view word) const;
    // The whole "state" file, or "unknown" when it cannot be read. Nothing is trimmed.
    std::string readState(const std::string& stage) const;
    void command(const std::string& stage, std::string_view word) const;
    void publicBusy(bool updating) const;
    // Adds the passive keys, writes "last-result.json", clears the busy flag, then tells the
    // guardian "done".
    void publishCompletion(const std::string& stage, json::Json record) const;
    // The stage whose result this process published last, and the record as published. A later
    // failure of that stage's own transaction (a slow reopen, say) must not turn it into "failed",
    // however long that took; a result published for an abandoned stage that this install recovered
    // first must not hide this install's own failure.
    mutable std::optional<std::string> publishedStage;
    mutable json::Json publishedRecord;
    // Writes a failure record into the owned stage; never fails.
    void recordFailure(const std::exception_ptr& error, const std::string& phase, const std::string& name) const noexcept;

    // The stage "active.json" names, when it names one.
    static std::optional<std::string> activeStage(const json::Json& active);

    // A compact, key-sorted JSON record at `path`.
    void writeRecord(const std::string& path, const json::Json& record, mode_t mode) const;
};

// The error's sentence as the user sees it.
std::string describe(const std::exception_ptr& error);

} // namespace ostrel
