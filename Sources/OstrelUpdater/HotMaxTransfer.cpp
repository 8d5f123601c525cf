/*
 * Moves Max from the guardian to the daemon after a hot update, or brings the old app back under
 * Max. Going forward, handoffHot needs a run of shared Max, then finalize records the commit,
 * removes the transfer file and publishes the result. finishRetained closes a stage whose final
 * state is already on disk, and restoreHot replaces the files and keeps forcing Max until the Mac
 * is cool. Where guardianOwns is set, this process writes the heartbeat itself, because no
 * separate guardian does.
 */
#include "OstrelUpdater/HotMaxTransfer.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "OstrelUpdater/DaemonControl.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "OstrelUpdater/Rollback.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel::updater {
namespace {

// A helper that does not report the pin at all counts as not pinned.
bool pinnedAtMaximum(const FanHelperStatus& status) {
    return status.updateMaximumPinned.value_or(false) && status.controlling && status.safetyBoost &&
           UpdateMaximumFans::valid(status.fans);
}

// O_NOFOLLOW refuses only symbolic links. A link count of exactly 1 also refuses a file that has a
// second name elsewhere, and one that was already unlinked.
bool plainFile(int fd) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

} // namespace

std::string HotMaxTransfer::transferPath() const {
    return context_.host.rootDirectory() + "/" + std::string(FixedPaths::updateMaxTransferFile);
}

bool HotMaxTransfer::transferPending() const { return UpdateMaximumTransfer::present(transferPath()); }

void HotMaxTransfer::hotHeartbeat(const std::string& stage, const MaxInsurance& hardware, bool holding) {
    const json::Json record = heartbeat(hardware.sample(), holding, !holding);
    // The heartbeat goes out before the history is opened, so a history file that is refused below
    // does not cost the reader this fresh record.
    writeHeartbeat(stage, record);
    // Appended to only as the one plain file it should be: never through a link, never waiting on a FIFO.
    platform::Descriptor history(::open(stageFile(stage, historyFile).c_str(),
                                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!plainFile(history.fd)) throw UpdateFailure(cannotRecord);
    platform::writeAll(history.fd, json::dump(record) + "\n", "max-history.jsonl");
}

void HotMaxTransfer::handoffHot(const std::string& stage, std::int64_t build, bool guardianOwns) {
    MaxInsurance hardware(context_);
    DaemonControl daemon(context_);
    // Asked before the command is written: while the daemon does not hold Max, the guardian is not
    // told to observe.
    if (!pinnedAtMaximum(daemon.ready(build, false))) throw UpdateFailure(notAccepted);
    writeCommand(stage, "observe");
    const double deadline = context_.monotonic() + handoffWindow;
    std::optional<double> start;
    for (;;) {
        if (guardianOwns) hotHeartbeat(stage, hardware, false);
        const json::Json record = context_.host.load(stageFile(stage, guardFile));
        const FanHelperStatus status = daemon.ready(build, false);
        const double now = context_.now();
        // The guardian only watches while its own read-back still shows Max, and the daemon holds it.
        const bool shared =
            UpdateHeartbeat::observing(record, now) && UpdateHeartbeat::maximum(record, now) && pinnedAtMaximum(status);
        // A run of shared Max that starts at second 3 returns at about second 8. One that breaks
        // at second 6 starts again from nothing, cannot reach five seconds before the deadline at
        // 10, and ends in notContinuous.
        if (shared) {
            if (!start) start = context_.monotonic();
            if (context_.monotonic() - *start >= continuousMax) return;
        } else {
            start.reset();
        }
        context_.pause(step);
        if (context_.monotonic() >= deadline) throw UpdateFailure(notContinuous);
    }
}

void HotMaxTransfer::finalize(const std::string& stage, std::int64_t build) {
    // The state comes first. If the process dies after this line, the transfer file is still there
    // beside "committed", and finishRetained takes that pair as the sign to run completeHot again.
    context_.host.state(stage, "committed");
    // A file that is already gone counts as removed, so finalize can be repeated.
    if (::unlink(transferPath().c_str()) != 0 && errno != ENOENT) throw UpdateFailure(cannotComplete);
    context_.host
        .publishCompletion(stage, {{"status", "installed"}, {"build", build}, {"hotMax", true}, {"at", context_.now()}});
}

void HotMaxTransfer::verifyCurrentOwner(std::int64_t build) {
    MaxInsurance hardware(context_);
    const FanHelperStatus status = DaemonControl(context_).ready(build, false);
    const json::Json readback = hardware.sample();
    UpdateRecovery::requireCommittedHelper(status, build, readback, context_.now(), hardware.capability());
}

void HotMaxTransfer::completeHot(const std::string& stage, std::int64_t build, bool guardianOwns) {
    // UpdateRecovery::complete gets the handoff, a check of the daemon that holds the fans now, a
    // fallback hold, and the final records. The fallback swallows its own errors, so a failed hold
    // never throws into it.
    UpdateRecovery::complete([&] { handoffHot(stage, build, guardianOwns); }, [&] { verifyCurrentOwner(build); },
                             [&] {
                                 try {
                                     MaxInsurance hardware(context_);
                                     hardware.hold();
                                 } catch (...) {
                                 }
                             },
                             [&] { finalize(stage, build); });
}

void HotMaxTransfer::finishHotCommit(const std::string& stage, std::int64_t build, bool guardianOwns) {
    // With a separate guardian alive, a failed handoff goes straight to the caller and nothing is
    // finalized; the caller decides on the rollback. Without one, completeHot adds the owner check
    // and the fallback hold.
    if (!guardianOwns) {
        handoffHot(stage, build, false);
        finalize(stage, build);
        return;
    }
    completeHot(stage, build, true);
}

void HotMaxTransfer::finishRetained(const std::string& stage, const std::string& terminal, bool hot) {
    // The state is read again, so a stage that has moved on since the caller looked is not
    // finished on an outdated decision.
    if (!UpdateRecovery::isTerminal(terminal) || context_.host.readState(stage) != terminal)
        throw UpdateFailure(decisionChanged);
    const json::Json journal = context_.host.load(stageFile(stage, journalFile));
    const bool committed = terminal == "committed";
    // After a commit the new build must be in place; after any other final state the old one must
    // be. Notarization is asked only of the committed build.
    const auto build = update::integer(journal, committed ? "newBuild" : "oldBuild");
    if (!build) throw UpdateFailure(invalidVersion);
    UpdateSignature::package(context_.host.app(), *build, context_.host.requireNotarization() && committed, committed,
                             std::nullopt, context_.packageChecks);
    DaemonControl daemon(context_);
    if (const auto legacy = daemon.legacySystemHelper()) legacy->verify(stage, committed);

    // The transfer file is the mark of a hot commit that was recorded but not completed. Once it
    // is gone, a plain check of the cooling and a new completion record are enough.
    if (committed && hot && UpdateMaximumTransfer::present(transferPath())) {
        completeHot(stage, *build, true);
    } else {
        MaxInsurance hardware(context_);
        try {
            // The sample before the time that judges it: taken the other way round, it would be dated
            // in the future and never count as fresh.
            if (hardware.capability().passive() || context_.host.nativeSystemOnly()) {
                const json::Json readback = hardware.sample();
                UpdateRecovery::requireNativeReadback(hardware.capability(), readback, context_.now());
            } else {
                const FanHelperStatus status = daemon.ready(*build, false);
                const json::Json readback = hardware.sample();
                UpdateRecovery::requireCommittedHelper(status, *build, readback, context_.now(), hardware.capability());
            }
        } catch (...) {
            try {
                // Cooling that cannot be verified is answered with Max before the error goes on.
                // The inner catch has ended by the time of the bare throw, so the caller gets the
                // failed check, not an error from the hold.
                hardware.hold();
            } catch (...) {
            }
            throw;
        }
        context_.host.publishCompletion(stage, {{"status", committed ? std::string("installed") : terminal},
                                                {"build", *build},
                                                {"hotMax", hot},
                                                {"at", context_.now()}});
    }
    if (const auto user = journalUser(journal)) {
        try {
            // The completion is already published, so a failed reopen does not change the result.
            context_.host.reopen(*user);
        } catch (...) {
        }
    }
}

void HotMaxTransfer::restoreHot(const std::string& stage, bool guardianOwns) {
    UpdateRecovery::requireRollback(context_.host.readState(stage));
    platform::Descriptor lock(
        ::open(stageFile(stage, lockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!plainFile(lock.fd)) throw UpdateFailure(cannotProtect);
    // flock belongs to the open file, not to the process, so a second restoreHot in this same
    // process is refused as well.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
        throw UpdateFailure(errno == EWOULDBLOCK ? alreadyRunning : cannotProtect);

    MaxInsurance hardware(context_);
    // Max is forced and the guardian told to hold before the journal is read, so both are in place
    // if the checks below refuse the target.
    hardware.hold();
    writeCommand(stage, "hold");
    const json::Json journal = context_.host.load(stageFile(stage, journalFile));
    std::set<std::string> newPaths;
    bool safePaths = false;
    // A missing "newPaths", or one that is no array, leaves safePaths false and stops the
    // rollback. One bad entry rejects the whole list, since these paths tell the restore which
    // files the update brought; an empty array passes.
    if (const auto paths = journal.find("newPaths"); paths != journal.end() && paths->is_array()) {
        safePaths = true;
        for (const auto& path : *paths) {
            if (!path.is_string() || !UpdateTree::safeRelative(path.get<std::string>())) {
                safePaths = false;
                break;
            }
            newPaths.insert(path.get<std::string>());
        }
    }
    std::set<std::string> newFolders;
    try {
        newFolders = Rollback::recoveryFolders(journal);
    } catch (const UpdateFailure&) {
        safePaths = false;
    }
    if (!context_.host.sameTarget(journal) || !safePaths) throw UpdateFailure(unsafeTarget);
    const std::string previous = stageFile(stage, "previous.app");
    // The build number comes from the preserved app itself, not from the journal, and is the one
    // the restored app and the restarted daemon are held to below.
    const std::int64_t rollbackBuild =
        UpdateSignature::package(previous, std::nullopt, false, false, std::nullopt, context_.packageChecks).build;
    context_.host.state(stage, "restoring-hot-max");

    DaemonControl daemon(context_);
    try {
        context_.launchctl({"kill", "SIGSTOP", daemon.target()}, DaemonControl::pauseLimit);
    } catch (...) {
    }
    context_.host.ownStoppedHelper() = true;
    // Forced again, in case the daemon changed the fans before it was paused.
    hardware.hold();
    daemon.restoreLegacyHelper(stage);
    UpdateTransaction::restore(context_.host.app(), previous, newPaths, newFolders);
    UpdateSignature::package(context_.host.app(), rollbackBuild, false, false, std::nullopt, context_.packageChecks);

    // Max stays until the Mac has been cool, with Max confirmed, for five unbroken seconds.
    std::optional<double> coolSince;
    // No deadline: a Mac that stays at 85 °C stays at Max. Four seconds at 79 °C followed by one
    // reading of 80 start the count again, as does a missing temperature or a sample without Max.
    for (;;) {
        hardware.hold();
        if (guardianOwns) hotHeartbeat(stage, hardware, true);
        const auto hottest = hardware.hottest();
        if (hottest && *hottest < coolTemperature && hardware.sample().value("maximum", false)) {
            if (!coolSince) coolSince = context_.monotonic();
            if (context_.monotonic() - *coolSince >= continuousMax) break;
        } else {
            coolSince.reset();
        }
        context_.pause(step);
    }
    // While this file exists, a hot guardian keeps Max even under "observe", so it must go before
    // observeGuardian asks for the handover.
    if (::unlink(transferPath().c_str()) != 0 && errno != ENOENT) throw UpdateFailure(cannotCool);
    daemon.stopForProtectedSwap(false);
    observeGuardian(context_, stage, guardianOwns);
    daemon.restartHelper();
    daemon.ready(rollbackBuild, false);
    daemon.handoff(stage, rollbackBuild, guardianOwns, false);
    context_.host.installAnchor(previous);
    // Written only after the old daemon has taken over, so an interruption before this line leaves
    // the stage without a final state.
    context_.host.state(stage, "rolled-back");
    context_.host.publishCompletion(stage, {{"status", "rolled-back"},
                                            {"build", rollbackBuild},
                                            {"hotMax", true},
                                            {"at", context_.now()}});
}

} // namespace ostrel::updater
