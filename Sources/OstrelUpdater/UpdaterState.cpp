/*
 * Reads and writes the small records of the update root and its stages, judges the folders that
 * hold them, and supplies the default clocks, pause and self-check. Records go out through
 * UpdateTransaction::write and come in through ProtectedFile::read, which is told the layout's
 * owner, so a different layout changes who must own a record without a change here. Neither the
 * readers nor the writers judge the folder they work in: that is left to the caller, through
 * secureStorage or secureStage. Failure records depend on ownedStage, and completion depends on
 * the cooling values, so both must be set before those calls.
 */
#include "OstrelUpdater/UpdaterState.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

// Generous enough for the journal of a large bundle (every relative path of it).
constexpr std::size_t recordLimit = 16 * 1024 * 1024;

double wallClock() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// lstat judges a link as a link, so a link to a good folder fails S_ISDIR. Mode 0755 passes; 0775
// fails on the group write bit. A path that cannot be examined counts as unprotected.
bool protectedFolder(const std::string& path, uid_t owner) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == owner && S_ISDIR(info.st_mode) &&
           (info.st_mode & 022) == 0;
}

// Setting the wall clock does not move this one, so differences between two readings are usable as
// durations; 5 s and 250,000,000 ns give 5.25.
double rawClock() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

void sleepFor(double seconds) {
    // The test comes before the cast because a negative double has no defined conversion to the
    // unsigned useconds_t; 0.25 becomes 250000 microseconds.
    if (seconds > 0) ::usleep(static_cast<useconds_t>(seconds * 1e6));
}

} // namespace

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null,
// which rethrow_exception does not allow.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// `chosen` is moved from first, so the later members copy from `layout`; this relies on `layout`
// being declared ahead of them.
UpdaterState::UpdaterState(UpdaterLayout chosen)
    : layout(std::move(chosen)), app(layout.app), rootDirectory(layout.rootDirectory), marker(layout.marker),
      now(wallClock), uptime(rawClock), pause(sleepFor) {
    // A check brought by the layout is kept. The default captures its own copy of `store` instead
    // of `this`, so replacing layout.checks.store later does not affect it.
    if (!layout.checkSelf)
        layout.checkSelf = [store = layout.checks.store](const codesigning::Requirement& requirement) {
            return codesigning::validateSelf(requirement, store);
        };
}

// The phase is stored before the hook runs, so a hook that throws leaves the new phase name behind
// for the failure record.
void UpdaterState::setPhase(const std::string& phase) {
    failurePhase = phase;
    reach(phase);
}

void UpdaterState::reach(const std::string& label) const {
    if (reached) reached(label);
}

bool UpdaterState::nativeOnly() const {
    return (insuranceCapability && insuranceCapability->passive()) || nativeSystemOnly;
}

std::string UpdaterState::rootPath(std::string_view name) const { return rootDirectory + "/" + std::string(name); }

void UpdaterState::secureStorage() const {
    for (const auto& folder : layout.storageChain)
        if (!protectedFolder(folder, layout.owner)) throw UpdateFailure(unsafeStorage);
}

void UpdaterState::createStorage() const {
    for (const auto& folder : layout.storageChain) {
        // mkdir neither follows a link at the path nor touches whatever is there already.
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "create update storage");
        // A folder made just now is judged too: it belongs to the effective user, so a process
        // running as someone other than layout.owner stops here.
        if (!protectedFolder(folder, layout.owner)) throw UpdateFailure(unsafeStorage);
    }
}

// The path is judged first, then its parents, then the stage itself, since a check of the stage
// means little while others can rename things above it.
void UpdaterState::secureStage(const std::string& stage) const {
    if (!UpdateTree::recoveryChild(stage, rootDirectory)) throw UpdateFailure(invalidRecoveryLocation);
    secureStorage();
    if (!protectedFolder(stage, layout.owner)) throw UpdateFailure(unsafeRecoveryStorage);
}

json::Json UpdaterState::load(const std::string& path) const {
    struct stat info {};
    // Absence is told apart before the protected read, whose failures carry invalidRecord, so a
    // caller can treat "no record" differently from a bad one. Other lstat errors fall through to
    // that read.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
        throw std::system_error(ENOENT, std::generic_category(), "read update record");
    ProtectedFile::Rules rules;
    rules.owner = layout.owner;
    rules.forbiddenModeBits = 022;
    rules.maximumBytes = recordLimit;
    auto record = json::parse(ProtectedFile::read(path, rules, {invalidRecord, invalidRecord}));
    if (!record.is_object()) throw UpdateFailure(invalidRecord);
    return record;
}

// The path is returned as recorded, not checked against the update root; secureStage makes that
// check.
std::optional<std::string> UpdaterState::activeStage(const json::Json& active) {
    if (!active.is_object() || !active.contains("stage") || !active["stage"].is_string()) return std::nullopt;
    return active["stage"].get<std::string>();
}

void UpdaterState::state(const std::string& stage, std::string_view word) const {
    UpdateTransaction::write(word, stage + "/state", 0600);
}

std::string UpdaterState::readState(const std::string& stage) const {
    try {
        ProtectedFile::Rules rules;
        rules.owner = layout.owner;
        rules.forbiddenModeBits = 022;
        // An empty file is a readable state and comes back as an empty string, not as "unknown".
        rules.minimumBytes = 0;
        rules.maximumBytes = 256;
        return ProtectedFile::read(stage + "/state", rules, {invalidRecord, invalidRecord});
    } catch (...) {
        return "unknown";
    }
}

void UpdaterState::command(const std::string& stage, std::string_view word) const {
    UpdateTransaction::write(word, stage + "/command", 0600);
}

void UpdaterState::writeRecord(const std::string& path, const json::Json& record, mode_t mode) const {
    UpdateTransaction::write(json::dump(record), path, mode);
}

void UpdaterState::publicBusy(bool updating) const {
    writeRecord(rootPath(FixedPaths::updateStatusFile), {{"at", now()}, {"updating", updating}}, 0644);
}

// `record` is taken by value because the passive keys are added to this copy. A passive capability
// without the admission flag yields passiveCooling true and nativeSystemOnly false.
void UpdaterState::publishCompletion(const std::string& stage, json::Json record) const {
    if ((insuranceCapability && insuranceCapability->passive()) || nativeSystemOnly) {
        record["passiveCooling"] = true;
        record["nativeSystemOnly"] = nativeSystemOnly;
    }
    UpdateRecovery::publish(
        [&] {
            // The published fields change only once the write has succeeded. If a later step
            // throws, the stage still counts as published.
            writeRecord(rootPath(FixedPaths::updateLastResultFile), record, 0644);
            publishedStage = stage;
            publishedRecord = record;
        },
        [&] { publicBusy(false); }, [&] { command(stage, "done"); });
}

void UpdaterState::recordFailure(const std::exception_ptr& error, const std::string& phase,
                                 const std::string& name) const noexcept {
    if (!ownedStage) return;
    try {
        json::Json record = {{"phase", phase}, {"message", describe(error)}, {"at", now()}};
        try {
            // The second rethrow only looks for a tool failure to add its details; any other error
            // is swallowed here so that the common record is still written below.
            std::rethrow_exception(error);
        } catch (const UpdateProcessFailure& tool) {
            record["childTool"] = tool.tool();
            record["childExitStatus"] = tool.status();
            record["childDiagnosticTail"] = tool.diagnosticTail();
        } catch (...) {
        }
        writeRecord(*ownedStage + "/" + name, record, 0600);
    } catch (...) {
        // A failure record that cannot be written must not hide the failure it describes.
    }
}

} // namespace ostrel
