/*
 * Runs the process that keeps the fans looked after while an installer works on a stage. It
 * detaches, adopts the journal's cooling facts into the host and then repeats one cycle: read the
 * command, see whether the installer is gone or the stage is final, and either settle the stage or
 * hold the fans and write a heartbeat. After the watchdog time it kills an installer still at work
 * and recovers the stage itself. A hot transaction reports errors inside the cycle and goes on;
 * otherwise they leave run().
 */
#include "OstrelUpdater/Guardian.hpp"

#include <csignal>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/HotMaxTransfer.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "OstrelUpdater/UpdateAwake.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel::updater {
namespace {

// The whole "command" file; a missing or unreadable one means "hold". Anything longer than the
// longest word is not a word either.
std::string readCommand(const std::string& stage) {
    // Never followed and never waited on: a link, a FIFO or anything but one plain file reads as "hold".
    platform::Descriptor file(
        ::open(stageFile(stage, commandFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // The checks use the opened descriptor, not the path, so they concern the very file that is
    // read. A link count other than 1 rejects a file that has a second name.
    if (!file.valid() || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return "hold";
    try {
        return platform::readUpTo(file.fd, 64, "command");
    } catch (...) {
        // A read error means "hold" as well: in doubt the fans stay forced.
        return "hold";
    }
}

std::string sentenceOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

Guardian::Process Guardian::Process::system() {
    Process process;
    process.detach = [] {
        // Already a group leader only when started so by hand; the signals matter more.
        ::setsid();
        // Ignored so that a closing session or an ordinary termination request does not end the
        // watch over the fans; SIGKILL still does.
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
    };
    process.parent = [] { return ::getppid(); };
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    process.exists = [](pid_t pid) { return ::kill(pid, 0) == 0; };
    process.kill = [](pid_t pid) { ::kill(pid, SIGKILL); };
    process.awake = [] { return std::make_unique<UpdateAwake>(); };
    process.error = [](const std::string& text) {
        std::size_t written = 0;
        // write() may accept only part of the text, so the loop sends the rest; an error ends it
        // silently.
        while (written < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    };
    return process;
}

// Replaces the host's cooling facts with those of the stage's journal. `cooling` and
// `nativeSystemOnly` must be present with the right type or it throws; an absent `hotMax` simply
// means false. The fields are assigned one by one, so a throw leaves the earlier ones set.
Guardian::AdoptedStage Guardian::adopt(CoolingContext& context, const std::string& stage) {
    UpdaterHost& host = context.host;
    const json::Json journal = host.load(stageFile(stage, journalFile));
    const auto cooling = journal.find("cooling");
    if (cooling == journal.end() || !cooling->is_object()) throw UpdateFailure(coolingMissing);
    host.insuranceCapability() = UpdateCoolingCapability(*cooling);
    const auto native = journal.find("nativeSystemOnly");
    if (native == journal.end() || !native->is_boolean()) throw UpdateFailure(authorityMissing);
    host.nativeSystemOnly() = native->get<bool>();

    AdoptedStage adopted;
    adopted.hardware = std::make_unique<MaxInsurance>(context);
    adopted.hot = update::boolean(journal, "hotMax").value_or(false);
    // A hot transaction depends on fans that can be forced, which contradicts a passive capability
    // and native-only cooling alike.
    if (adopted.hot && (adopted.hardware->capability().passive() || host.nativeSystemOnly()))
        throw UpdateFailure(nativeHot);
    host.hotTransaction() = adopted.hot;
    return adopted;
}

void Guardian::run(const std::string& stage, pid_t parent) {
    UpdaterHost& host = context_.host;
    // Comes before the journal and the command file of the stage are read.
    host.secureStage(stage);
    process_.detach();
    host.setOwnedStage(stage);
    const std::unique_ptr<UpdateAwake> awake = process_.awake();

    const AdoptedStage adopted = adopt(context_, stage);
    MaxInsurance& hardware = *adopted.hardware;
    // The time runs from the end of the adoption, on the monotonic clock, so setting the system
    // time does not move it.
    const double deadline = context_.monotonic() + watchdog;
    const bool hot = adopted.hot;

    HotMaxTransfer transfer(context_);
    const auto readState = [&] { return host.readState(stage); };
    const auto rollback = [&](bool reopen) {
        // The fans are forced before any file is put back; if that throws, the restore does not
        // start.
        hardware.hold();
        host.restore(stage, true);
        if (!reopen) return;
        // Loaded afresh after the restore. Reopening is an extra: its failure is swallowed because
        // the files are already back.
        const json::Json current = host.load(stageFile(stage, journalFile));
        if (const auto user = journalUser(current)) {
            try {
                host.reopen(*user);
            } catch (...) {
            }
        }
    };
    // Either sign is enough. The parent id changes when the installer exits, which also covers its
    // number being reused by another process, where exists() alone would still say yes.
    const auto installerGone = [&] { return process_.parent() != parent || !process_.exists(parent); };
    // Hot mode never gives up the fans: report, force Max again unless the stage is final, go on.
    const auto errorStep = [&](std::exception_ptr error) {
        process_.error(sentenceOf(error) + "\n");
        if (!UpdateRecovery::isTerminal(readState())) {
            try {
                hardware.hold();
            } catch (...) {
            }
        }
        context_.pause(cycle);
    };

    for (;;) {
        const std::string command = readCommand(stage);
        // Tested before the installer's absence, so one that wrote "done" and exited is not taken
        // for one that died.
        if (command == "done") return;
        const bool gone = installerGone();
        if (gone || UpdateRecovery::isTerminal(readState())) {
            try {
                // While the installer lives, a final state leads to nothing but a pause, and the
                // loop waits on for "done". Once it is gone, finishRetained completes a final
                // stage and the guardian returns.
                UpdateRecovery::run(
                    readState,
                    [&](const std::string& state) {
                        if (gone) transfer.finishRetained(stage, state, hot);
                    },
                    [&] { rollback(true); });
                if (gone) return;
                context_.pause(cycle);
            } catch (...) {
                if (!hot) throw;
                errorStep(std::current_exception());
            }
        } else {
            const bool observe = command == "observe";
            try {
                // A hot guardian forces Max under "observe" only while the transfer is pending. Once
                // the record is gone (a rollback's cool-down is over, or the commit is done) the daemon
                // may hand the fans to the system, and forcing them again would only fight it.
                if (observe && !hot) {
                    writeHeartbeat(stage, heartbeat(hardware.sample(), false, true));
                } else if (observe && hot && (!transfer.transferPending() || hardware.sample().value("maximum", false))) {
                    // The sample is taken only while the transfer is pending. Pending with the
                    // fans at maximum is merely reported; pending with `maximum` false or absent
                    // falls through to the branch that forces them.
                    transfer.hotHeartbeat(stage, hardware, false);
                } else {
                    bool held = true;
                    try {
                        hardware.hold();
                    } catch (const std::exception& failure) {
                        // A failed hold does not end the cycle: it is logged, reported by a
                        // heartbeat with both flags false and tried again next time.
                        held = false;
                        process_.error(holdingFailureLine(context_.now(), readState(), failure.what()));
                        writeHeartbeat(stage, heartbeat(hardware.sample(), false, false));
                    }
                    if (held && !hot) {
                        // An observing guardian that is not hot took the first branch, so only
                        // native-only matters here: false gives the flags (true, false), true
                        // gives (false, true).
                        const bool nativeOnly = host.nativeSystemOnly();
                        writeHeartbeat(stage,
                                       heartbeat(hardware.sample(), !observe && !nativeOnly, observe || nativeOnly));
                    } else if (held) {
                        transfer.hotHeartbeat(stage, hardware, !observe);
                    }
                }
                context_.pause(cycle);
            } catch (...) {
                if (!hot) throw;
                errorStep(std::current_exception());
            }
        }
        // Checked once at the end of each cycle, so the watchdog acts up to one cycle late.
        if (context_.monotonic() < deadline) continue;

        // The watchdog: the installer had its 300 seconds.
        if (!UpdateRecovery::isTerminal(readState()) && process_.parent() == parent) {
            // The parent test above keeps a reused process id from being killed. The pause gives
            // the kill time to take effect before the stage is touched.
            process_.kill(parent);
            context_.pause(cycle);
        }
        // Reads the state anew, since the installer may have reached a final one just before the
        // kill. Unlike the rollback in the loop above, this one reopens the app only for a hot
        // transaction.
        const auto recover = [&] {
            UpdateRecovery::run(
                readState, [&](const std::string& state) { transfer.finishRetained(stage, state, hot); },
                [&] { rollback(hot); });
        };
        if (!hot) {
            recover();
            return;
        }
        // Hot recovery has no retry limit: between attempts errorStep reports the error, forces
        // the fans again unless the stage is final, and pauses for one cycle.
        for (;;) {
            try {
                recover();
                return;
            } catch (...) {
                errorStep(std::current_exception());
            }
        }
    }
}

} // namespace ostrel::updater
