/*
 * Installs an update as one transaction: it checks and copies the new and the installed app into a
 * new stage, starts a guardian from there, replaces the files while the guardian's heartbeat stays
 * good, and hands cooling back to the daemon. Errors in prepare go straight to the caller. Later
 * ones up to the commit pass through recover, which restores or cancels according to how far the
 * flags say the install got, and then throws the first error on. The journal, state word and
 * owners written to the stage let a later install finish it when both processes are gone.
 */
#include "OstrelUpdater/Install.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "FanControlCore/RecoveryOwnershipMarker.hpp"
#include "OstrelUpdateCore/Original85Migration.hpp"
#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"
#include "OstrelUpdateCore/UpdateGUIQuiescence.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateRecovery.hpp"
#include "OstrelUpdateCore/UpdateServiceAdmission.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/ProtectedEngine.hpp"
#include "OstrelUpdater/Rollback.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"

extern char** environ;

namespace ostrel {

namespace {

using platform::Descriptor;

using update::platformError;

// Carries its own slash, unlike updater::guardFile, because it is appended directly to the stage
// path.
constexpr const char* guardFile = "/guard.json";
// Which installer and guardian own a stage, so that a later install can tell a stage whose owners
// are gone for good from one that is still being worked on.
constexpr const char* ownersFile = "/processes.json";

std::string readFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link in the last
    // part of the path.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) platformError("read update file");
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) platformError("read update file");
    // The limit is one byte above the size just seen, so a file that grew in between is not
    // silently cut to its old length.
    return platform::readUpTo(file.fd, static_cast<std::size_t>(info.st_size) + 1, "read update file");
}

// True when the path exists, false when it does not; anything else cannot be told.
bool presence(const std::string& path) {
    // lstat looks at the name itself, so a dangling link counts as present.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    throw UpdateFailure(Install::inventoryUnknown);
}

json::Json processEntry(pid_t pid) {
    // Process ids are reused; only together with its start time does a pid name one process.
    auto started = process::startTime(pid).value_or(process::StartTime{});
    return {{"pid", pid}, {"startSeconds", started.seconds}, {"startMicroseconds", started.microseconds}};
}

// A process that has ended but not been reaped yet runs no more.
bool zombie(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The line reads "pid (name) state ...", and the name may itself contain brackets. In "42 (a)
    // b) Z 1" the last bracket is the right one, and the state stands two characters after it. A
    // line that cannot be read counts as ended.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool entryRunning(const json::Json& owners, const char* key) {
    if (!owners.contains(key) || !owners[key].is_object()) return false;
    auto pid = update::integer(owners[key], "pid");
    auto seconds = update::integer(owners[key], "startSeconds");
    auto microseconds = update::integer(owners[key], "startMicroseconds");
    // An entry with a missing number, or a pid that would not fit pid_t, counts as not running.
    if (!pid || !seconds || !microseconds || *pid < 1 || *pid > INT32_MAX) return false;
    auto started = process::startTime(static_cast<pid_t>(*pid));
    // A new process that got the recorded pid has another start time: pid 812 recorded with second
    // 100 does not match an 812 that started at second 500.
    return started && started->seconds == static_cast<std::uint64_t>(*seconds) &&
           started->microseconds == static_cast<std::uint64_t>(*microseconds) && !zombie(static_cast<pid_t>(*pid));
}

// The guardian child: a process started from the stage's copy of the updater.
struct GuardianTask {
    pid_t pid = -1;
    bool exited = false;

    // Runs (not yet reaped), answers signal 0 and runs the stage's copy.
    bool alive(const std::string& copy) {
        // waitpid reaps the child, which until then would still answer signal 0 as a zombie. The
        // result is remembered because it can be collected only once, and because the pid may be
        // reused afterwards.
        if (pid > 0 && !exited && ::waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
        return updater::guardianAlive(pid > 0 && !exited, pid, copy);
    }
};

// Holds the install lock, the keep-awake object and the guardian's log until the install returns.
class Transaction {
public:
    Transaction(UpdaterState& state, UpdaterServices& services, const Install::Request& request)
        : state_(state), services_(services), request_(request) {}

    void run() {
        // Outside the try: until prepare has finished, the stage is not named in active.json, so
        // there is nothing for a later install to trip over. startGuardian is outside as well
        // because it calls recover itself.
        prepare();
        startGuardian();
        try {
            protectAndSwap();
        } catch (...) {
            recover(std::current_exception());
        }
        reopenAfterCommit();
    }

private:
    void lock() {
        lock_.fd = ::open(state_.layout.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A second installer fails at once instead of waiting. The kernel drops the lock with the
        // last descriptor, so a killed installer leaves no stale lock, and O_CLOEXEC keeps the
        // guardian from inheriting it and holding it on.
        if (!lock_.valid() || ::flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) throw UpdateFailure(Install::anotherRunning);
    }

    void checkEarlierStage() {
        json::Json active;
        try {
            active = state_.load(state_.rootPath(FixedPaths::updateActiveFile));
        } catch (...) {
            // No readable active.json means that no earlier stage is known, and the install goes
            // on.
            return;
        }
        auto named = UpdaterState::activeStage(active);
        if (!named) return;
        const std::string earlier = *named;
        state_.secureStage(earlier);
        // After a recovery the state is read again, so one that did not reach a final state still
        // blocks this install, as does an unfinished stage whose owners are alive.
        if (ownersGone(earlier)) recoverAbandoned(earlier);
        if (!UpdateRecovery::isTerminal(state_.readState(earlier))) throw UpdateFailure(Install::needsRecovery);
    }

    bool ownersGone(const std::string& stage) {
        try {
            auto owners = state_.load(stage + ownersFile);
            // The record names a guardian only once its installer wrote it after the start: one whose
            // installer died in between is found by what it runs.
            return !entryRunning(owners, "installer") && !entryRunning(owners, "guardian") &&
                   !updater::stageGuardianRunning(stage);
        } catch (...) {
            // In doubt the stage counts as owned, so this process never starts a recovery beside a
            // guardian that may still be at work.
            return false;
        }
    }

    // An install cut off with its guardian (power loss, both killed) would otherwise block every
    // later install: finish it as the guardian would have, then judge it as usual.
    void recoverAbandoned(const std::string& stage) {
        std::string command;
        try {
            command = readFile(stage + "/command");
        } catch (...) {
        }
        const std::string word = state_.readState(stage);
        // A final state whose command is not "done", or cannot be read, was cut off after the
        // decision but before the end; it still goes through finishRetained below.
        if (UpdateRecovery::isTerminal(word) && command == "done") return;
        // The recovery runs under the stage's own cooling capability, authority and hot flag, as its
        // guardian's would. Should it fail, they stay: a daemon that a hot recovery paused is left
        // paused, never resumed by this process's failure path.
        auto saved = state_.ownedStage;
        const auto capability = state_.insuranceCapability;
        const bool nativeSystemOnly = state_.nativeSystemOnly, hotTransaction = state_.hotTransaction;
        state_.ownedStage = stage;
        try {
            const bool hot = services_.adoptStage(stage);
            // No guardian is left, so the last argument tells Rollback::restore that this process
            // does the guardian's part too.
            UpdateRecovery::run([&] { return state_.readState(stage); },
                                [&](const std::string& terminal) { services_.finishRetained(stage, terminal, hot); },
                                [&] { Rollback::restore(state_, services_, stage, true); });
        } catch (...) {
            state_.ownedStage = saved;
            throw;
        }
        state_.ownedStage = saved;
        state_.insuranceCapability = capability;
        state_.nativeSystemOnly = nativeSystemOnly;
        state_.hotTransaction = hotTransaction;
    }

    void prepare() {
        // A guiPID of 0 is allowed and means that there is no application to end or reopen. User 0
        // is refused, and so is 4294967295, which is the user id -1 that system calls take as "no
        // user".
        if (request_.guiPID < 0 || request_.user < 1 || request_.user > 4294967294U)
            throw UpdateFailure(Install::unavailable);
        state_.hotTransaction = request_.hotMax;
        awake_ = services_.keepAwake();
        // Taken before the earlier stage is looked at, so two installers cannot both judge or
        // recover it.
        lock();
        state_.createStorage();
        checkEarlierStage();

        state_.setPhase("assess-source");
        const auto& checks = state_.layout.checks;
        auto assessed = UpdateSignature::package(request_.source, request_.expectedBuild, state_.requireNotarization,
                                                 true, std::nullopt, checks);
        stage_ = state_.rootPath("transaction-" + update::makeUUID());
        // mkdir fails on an existing name, so the stage starts out empty and open only to its
        // owner.
        if (::mkdir(stage_.c_str(), 0700) != 0) platformError("create update stage");
        state_.secureStage(stage_);
        state_.ownedStage = stage_;

        state_.setPhase("seal-package");
        next_ = stage_ + "/next.app";
        previous_ = stage_ + "/previous.app";
        UpdateTree::sealedCopy(request_.source, next_);
        // The sealed copy is checked again, not just the source. From here on the install reads
        // only next_, so later changes to the source have no effect.
        update_ =
            UpdateSignature::package(next_, request_.expectedBuild, state_.requireNotarization, true, assessed, checks);

        struct stat folder {};
        // lstat refuses a link in place of the app folder. The inode and device kept here are
        // compared again once the app is hardened.
        if (::lstat(state_.app.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
            throw UpdateFailure(Install::unsafeFolder);
        installed_ = UpdateSignature::package(state_.app, std::nullopt, false, false, std::nullopt, checks);
        if (state_.original85Migration)
            Original85Migration::validate(installed_.build, update_.build, installed_.files, update_.files);
        if (UpdateCompatibility::requiresPriorNotarization(state_.requireNotarization, installed_.build))
            UpdateSignature::package(state_.app, std::nullopt, true, false, std::nullopt, checks);
        // An equal build is refused too: 90 over 90 is not an update.
        if (installed_.build >= update_.build) throw UpdateFailure(Install::notNewer);

        const std::string daemonList = "/Contents/Library/LaunchDaemons/" + std::string(FanControlIdentity::plist);
        // Compared byte for byte, and before the installed app is hardened or replaced, so an
        // update whose launchd plist differs at all is turned away early.
        if (readFile(state_.app + daemonList) != readFile(next_ + daemonList))
            throw UpdateFailure(Install::differentMethod);
        const std::string loginList = "/Contents/Library/LoginItems/OstrelLogin.app/Contents/Info.plist";
        if (!UpdateCompatibility::loginRegistrationUnchanged(readFile(state_.app + loginList),
                                                             readFile(next_ + loginList)))
            throw UpdateFailure(Install::loginChanged);

        reader_ = services_.maxInsurance();
        state_.insuranceCapability = reader_->capability();
        const bool modern = services_.modernRegistered();
        const bool legacy = services_.legacyLoaded();
        const std::string legacyName(FanControlIdentity::legacyHelper);
        const bool helperThere = presence(std::string(FixedPaths::privilegedHelperTools) + "/" + legacyName);
        const bool listThere = presence(std::string(FixedPaths::launchDaemons) + "/" + legacyName + ".plist");
        using Presence = UpdateServiceAdmission::Presence;
        // The old helper consists of a tool and its launchd plist. One without the other is passed
        // on as partial instead of being taken for either clear case.
        const Presence pair = helperThere && listThere     ? Presence::complete
                              : !helperThere && !listThere ? Presence::absent
                                                           : Presence::partial;
        auto fans = reader_->readFans();
        const auto& capability = reader_->capability();
        capability.requireMatching(fans);
        state_.nativeSystemOnly = UpdateServiceAdmission::nativeSystemOnly(fans, capability, modern, legacy, pair);
        // Where cooling is native only, no daemon has to answer. The same question later decides
        // whether the daemon is paused before the guardian starts and waited for after the swap.
        if (!state_.nativeOnly()) capability.requireOwnedOrNative(services_.ready(installed_.build, false));
        if (request_.hotMax && state_.nativeOnly()) throw UpdateFailure(Install::fanlessHotMax);

        UpdateTree::sealedCopy(state_.app, previous_);
        auto preserved = UpdateSignature::package(previous_, installed_.build, false, false, std::nullopt, checks);
        // A file changed since the first check would make previous.app something other than the
        // app that was verified, and a rollback would put that in place.
        if (preserved.files != installed_.files) throw UpdateFailure(Install::changedWhilePreserving);

        legacyHelper_ = services_.legacySystemHelper();
        const std::string legacyInBundle = "/Contents/Library/LaunchServices/" + legacyName;
        if (legacyHelper_)
            legacyHelper_->prepare(stage_, previous_ + legacyInBundle, next_ + legacyInBundle, installed_.build,
                                   update_.build);

        std::set<std::string> paths;
        for (const auto& entry : installed_.files) paths.insert(entry.first);
        UpdateTransaction::harden(state_.app, paths, folder.st_ino, folder.st_dev);
        // Hashed again after hardening, because a change made between the first check and the
        // hardening would otherwise go unnoticed.
        if (UpdateTree::hashes(state_.app) != installed_.files) throw UpdateFailure(Install::changedWhileProtecting);

        // The guardian runs the image that runs now, not whatever the path of argv[0] names by now.
        copy_ = stage_ + "/" + UpdateEngineIdentity::executableName;
        const std::string image = ProtectedEngine::runningImage(state_);
        UpdateTransaction::write(image, copy_, 0755);
        // Read back from disk because the guardian is started from this very file, and later
        // recognised by its path.
        if (readFile(copy_) != image) throw UpdateFailure(ProtectedEngine::copyChanged);
        UpdateSignature::validateCode(copy_, std::string(FanControlIdentity::app), false, checks.store);

        struct stat again {};
        // The folder must still be the one first looked at and must by now belong to the expected
        // owner. Its inode goes into the journal, to tell the target from another folder at the
        // same path.
        if (::lstat(state_.app.c_str(), &again) != 0 || again.st_dev != folder.st_dev || again.st_ino != folder.st_ino ||
            again.st_uid != state_.layout.owner || !S_ISDIR(again.st_mode))
            throw UpdateFailure(Install::folderChanged);

        json::Json newPaths = json::Json::array();
        for (const auto& entry : update_.files) newPaths.push_back(entry.first);
        // The folders the swap adds, which a rollback removes again once their files are gone.
        json::Json newFolders = json::Json::array();
        const auto oldFolders = UpdateTransaction::foldersOf(installed_.files);
        for (const std::string& added : UpdateTransaction::foldersOf(update_.files))
            if (!oldFolders.count(added)) newFolders.push_back(added);
        state_.writeRecord(stage_ + "/journal.json",
                           {{"at", state_.now()},
                            {"cooling", capability.record()},
                            {"hotMax", request_.hotMax},
                            {"legacyHelper", legacyHelper_.has_value()},
                            {"nativeSystemOnly", state_.nativeSystemOnly},
                            {"newBuild", update_.build},
                            {"newFolders", newFolders},
                            {"newPaths", newPaths},
                            {"oldBuild", installed_.build},
                            {"targetInode", static_cast<std::uint64_t>(again.st_ino)},
                            {"user", request_.user}},
                           0600);
        owners_ = {{"installer", processEntry(::getpid())}};
        state_.writeRecord(stage_ + ownersFile, owners_, 0600);
        state_.state(stage_, "prepared");
        // Written last. A crash before this line leaves a stage that nothing points to; after it,
        // the journal, owners and state that a recovery needs are already on disk.
        state_.writeRecord(state_.rootPath(FixedPaths::updateActiveFile), {{"stage", stage_}}, 0600);
    }

    void startGuardian() {
        // A failure here already has a "prepared" stage named in "active.json": recover it like any
        // later failure, or every later install would be refused.
        try {
            state_.reach("prepared");
            const std::string log = stage_ + "/guard-errors.log";
            // O_EXCL insists on a new file. It becomes the guardian's standard error.
            log_.fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (!log_.valid()) throw UpdateFailure(Install::diagnosticsUnprepared);
            state_.publicBusy(true);
        } catch (...) {
            recover(std::current_exception());
        }
    }

    void launchGuardian() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, log_.fd, 2);
        const std::string parent = std::to_string(::getpid());
        std::vector<std::string> arguments{copy_, "--guard", stage_, parent};
        std::vector<char*> argv;
        // These pointers lead into the strings of arguments, which must stay unchanged until
        // posix_spawn has returned.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int error = ::posix_spawn(&pid, copy_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number and does not report it through errno.
        if (error != 0) throw std::system_error(error, std::generic_category(), "start the cooling guardian");
        guardian_.pid = pid;
        // Set as soon as the child exists, so that any later failure makes rollbackStep hand
        // cooling over from a guardian instead of just resuming the daemon.
        launched_ = true;
        state_.reach("guardian-started");
        owners_["guardian"] = processEntry(pid);
        try {
            state_.writeRecord(stage_ + ownersFile, owners_, 0600);
        } catch (...) {
            // Without the entry the stage only looks owned for longer; the install itself is not harmed.
        }
    }

    bool guardianAlive() { return guardian_.alive(copy_); }

    json::Json heartbeat() const { return state_.load(stage_ + guardFile); }
    // The record is read before the time that judges it: the other way round, one written in between
    // would be dated in the future and count as unprotected.
    bool protectedNow() const {
        const json::Json record = heartbeat();
        return UpdateHeartbeat::isProtected(record, state_.now());
    }

    void protectAndSwap() {
        state_.setPhase("cooling-protection");
        // The daemon is paused before the guardian starts, so that the two do not drive the fans
        // against each other.
        if (!state_.nativeOnly()) services_.pauseHelperForInsurance();
        try {
            launchGuardian();
        } catch (...) {
            // With no guardian to take over, the paused daemon has to go on cooling at once.
            if (state_.ownStoppedHelper) services_.resumeHelper();
            throw;
        }
        const double confirmStart = state_.uptime();
        while (state_.uptime() - confirmStart < 10) {
            try {
                // Until the guardian has written its first heartbeat, reading it fails; during
                // these ten seconds that only means "not yet".
                if (guardianAlive() && protectedNow()) break;
            } catch (...) {
            }
            state_.pause(0.1);
        }
        // Asked again outside the try, which covers the timeout and lets a heartbeat that still
        // cannot be read raise its own error.
        if (!(protectedNow() && guardianAlive())) throw UpdateFailure(Install::protectionUnconfirmed);
        confirmed_ = true;

        // Only now, with the guardian's protection confirmed, is the daemon stopped for the swap.
        services_.stopForProtectedSwap(true);
        if (request_.hotMax) verifyOwnMax();
        quitApplication();
        if (request_.hotMax) confirmMaxContinuity();
        else coolingPreflight();
        // The word reaches the disk before the first file changes, so a later install can see that
        // the stage was cut off in the middle. The flag after it makes rollbackStep restore files
        // instead of cancelling.
        state_.state(stage_, "applying");
        swapBegun_ = true;
        state_.reach("applying");

        if (legacyHelper_) {
            state_.setPhase("replace-legacy-helper");
            services_.stopLegacyService();
            legacyHelper_->replace(stage_);
        }
        state_.setPhase("replace-files");
        // The callback runs at each step that replace reports. A guardian that died, a stale
        // heartbeat or, for a hot update, lost Max throws out of the half-done swap, and recover
        // then restores the old files.
        UpdateTransaction::replace(state_.app, next_, installed_.files, update_.files, [&](const std::string& label) {
            state_.reach(label);
            auto record = heartbeat();
            const double now = state_.now();
            if (!guardianAlive() || !UpdateHeartbeat::isProtected(record, now) ||
                (request_.hotMax && !UpdateHeartbeat::maximum(record, now)))
                throw UpdateFailure(Install::restoreProtection);
        });

        state_.setPhase("verify-installed");
        UpdateSignature::package(state_.app, request_.expectedBuild, state_.requireNotarization, true, std::nullopt,
                                 state_.layout.checks);
        // Ends an application that was started again from the bundle while its files were being
        // replaced.
        UpdateGUIQuiescence::stop(state_.app + "/Contents/MacOS/Kaltro", request_.user);

        state_.setPhase("restart-helper");
        // The guardian stops forcing before the new daemon starts, so only one of them drives the
        // fans. A hot update leaves this to finishHotCommit, which first makes sure that the new
        // daemon holds Max.
        if (!request_.hotMax) services_.observeGuardian(stage_, false);
        if (!state_.nativeOnly()) services_.restartHelper();
        else services_.restartLoadedHelper();

        state_.setPhase("ready-new-helper");
        if (!state_.nativeOnly()) services_.ready(request_.expectedBuild, false);

        state_.setPhase("install-anchor");
        ProtectedEngine::recordExecutionIdentity(state_, stage_, "identity-before-anchor.json");
        ProtectedEngine::installAnchor(state_, next_);
        ProtectedEngine::recordExecutionIdentity(state_, stage_, "identity-after-anchor.json");

        state_.setPhase("handoff");
        if (request_.hotMax) {
            services_.finishHotCommit(stage_, request_.expectedBuild, false);
        } else {
            services_.handoff(stage_, request_.expectedBuild, false, false);
            // From this word on the update stays: an error after it still reaches recover, which
            // finds a final state and only throws the error on.
            state_.state(stage_, "committed");
            state_.reach("committed");
            state_.publishCompletion(stage_, {{"status", "installed"},
                                              {"build", update_.build},
                                              {"version", update_.version},
                                              {"at", state_.now()}});
        }
        committed_ = true;
        state_.reach("published");
    }

    void verifyOwnMax() {
        // A reader of this process's own checks the fans, independent of what the guardian
        // reports.
        auto own = services_.maxInsurance();
        const double start = state_.uptime();
        while (state_.uptime() - start < 5) {
            if (update::boolean(own->sample(), "maximum").value_or(false)) break;
            state_.pause(0.1);
        }
        // A fresh sample decides, not the one that ended the loop.
        if (!update::boolean(own->sample(), "maximum").value_or(false)) throw UpdateFailure(Install::maxUnverified);
    }

    // Ends the application that asked for the update. Through a pidfd, so that a recycled process id
    // is never signalled.
    void quitApplication() {
        const std::string kaltro = state_.app + "/Contents/MacOS/Kaltro";
        if (state_.original85Migration) {
            UpdateGUIQuiescence::stop(kaltro, request_.user);
            return;
        }
        if (request_.guiPID <= 0) return;
        Descriptor pidfd{static_cast<int>(::syscall(SYS_pidfd_open, request_.guiPID, 0))};
        // An application that has already quit by itself also ends the install here, as its pid no
        // longer names a process.
        if (!pidfd.valid()) throw UpdateFailure(Install::appChanged);
        auto path = process::executablePath(request_.guiPID);
        // Still the same process after the path was read: the path is that process's.
        if (::syscall(SYS_pidfd_send_signal, pidfd.fd, 0, nullptr, 0) != 0 || !path || path->string() != kaltro)
            throw UpdateFailure(Install::appChanged);
        if (::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0) != 0) {
            // It ended between the check and the signal, which is what was wanted.
            if (errno == ESRCH) return;
            throw UpdateFailure(Install::quitFirst);
        }
        const double start = state_.uptime();
        for (;;) {
            pollfd watch{pidfd.fd, POLLIN, 0};
            // A pidfd becomes readable when its process ends. poll itself does not wait; the pause
            // below does. After ten seconds the install gives up, and this path never sends
            // SIGKILL.
            if (::poll(&watch, 1, 0) == 1) return;
            if (state_.uptime() - start >= 10) throw UpdateFailure(Install::quitFirst);
            state_.pause(0.1);
        }
    }

    void confirmMaxContinuity() {
        const double start = state_.uptime();
        std::optional<double> run;
        while (state_.uptime() - start < 10) {
            // Not guarded by a try: unlike in coolingPreflight, a heartbeat that cannot be read
            // ends the install instead of restarting the count.
            auto record = heartbeat();
            const double now = state_.now();
            if (guardianAlive() && UpdateHeartbeat::isProtected(record, now) && UpdateHeartbeat::maximum(record, now)) {
                if (!run) run = state_.uptime();
                if (state_.uptime() - *run >= 5) break;
            } else {
                run.reset();
            }
            state_.pause(0.1);
        }
        // The loop can also end on time with a run that is too short. Max seen from second 2
        // passes at about second 7; a gap at second 6 leaves less than four seconds and fails.
        if (!run || state_.uptime() - *run < 5) throw UpdateFailure(Install::maxNotContinuous);
        // Written only after continuous Max is proven. As long as it exists, a hot guardian goes
        // on keeping Max when told to observe.
        state_.writeRecord(state_.rootPath(FixedPaths::updateMaxTransferFile),
                           {{"version", 1},
                            {"build", std::to_string(request_.expectedBuild)},
                            {"stage", stage_},
                            {"guardianPID", guardian_.pid},
                            {"created", state_.now()}},
                           0600);
    }

    static bool cool(const json::Json& record, double now) {
        auto temperature = update::number(record, "temperature");
        // A heartbeat without a temperature is not cool, and neither is one of exactly 80.
        return UpdateHeartbeat::isProtected(record, now) && temperature && *temperature < 80;
    }

    void coolingPreflight() {
        const double start = state_.uptime();
        std::optional<double> run;
        while (state_.uptime() - start < 60) {
            bool counts = false;
            try {
                const json::Json record = heartbeat();
                // A heartbeat that cannot be read leaves counts false, so it breaks the run just
                // as a hot reading does.
                counts = cool(record, state_.now());
            } catch (...) {
            }
            if (counts) {
                if (!run) run = state_.uptime();
                if (state_.uptime() - *run >= 5) break;
            } else {
                run.reset();
            }
            // Without the guardian no more heartbeats will come, so the rest of the minute is not
            // waited out.
            if (!guardianAlive()) throw UpdateFailure(Install::protectionStopped);
            state_.pause(0.1);
        }
        // A cool run that began at second 57 has only three seconds when the minute ends, and is
        // refused.
        if (!run || state_.uptime() - *run < 5) throw UpdateFailure(Install::coolDown);
        if (!state_.nativeOnly()) RecoveryOwnershipMarker(state_.marker).validateProtectedExisting();
        // One last look right before the files change, because the guardian or the temperature may
        // have changed since the loop ended.
        auto record = heartbeat();
        if (!guardianAlive() || !cool(record, state_.now())) throw UpdateFailure(Install::repeatPreflight);
    }

    void recover(const std::exception_ptr& error) {
        state_.recordFailure(error, state_.failurePhase, "failure.json");
        // Never returns normally. A stage already in a final state is left as it is, any other is
        // rolled back or cancelled, and afterwards the error that started it all goes to the
        // caller.
        UpdateRecovery::run([&] { return state_.readState(stage_); },
                            [&](const std::string&) { std::rethrow_exception(error); }, [&] { rollbackStep(error); });
        std::rethrow_exception(error);
    }

    void rollbackStep(const std::exception_ptr& error) {
        state_.setPhase("recovery");
        // A full restore is needed once files may have changed, once a legacy helper was prepared,
        // or when a hot update has the daemon paused under confirmed Max. In every other case the
        // app was not replaced and cancelling is enough.
        if (swapBegun_ || legacyHelper_ || (request_.hotMax && confirmed_ && state_.ownStoppedHelper)) {
            state_.command(stage_, "hold");
            // The guardian works in cycles of a tenth of a second, so this gives it about two to
            // see the command.
            state_.pause(0.2);
            // If the guardian is dead, this process does its part, heartbeat included.
            Rollback::restore(state_, services_, stage_, !guardianAlive());
        } else {
            if (launched_) {
                // A guardian was started, so cooling goes back to the old build's daemon through a
                // handoff. Without one, resuming the daemon and waiting for its answer is all
                // there is to undo.
                services_.handoff(stage_, installed_.build, !guardianAlive(), state_.ownStoppedHelper);
            } else if (state_.ownStoppedHelper) {
                services_.resumeHelper();
                waitForOldHelper();
            }
            // Written only after the daemon has cooling back, so a failure on the way leaves no
            // final state behind.
            state_.state(stage_, "cancelled");
            state_.publishCompletion(stage_, {{"status", "cancelled"},
                                              {"build", installed_.build},
                                              {"message", describe(error)},
                                              {"at", state_.now()}});
        }
        if (request_.guiPID >= 1) {
            try {
                // The application may have been ended for the update. A failed reopen must not
                // take the place of the error being reported.
                ProtectedEngine::reopen(state_, request_.user);
            } catch (...) {
            }
        }
    }

    void waitForOldHelper() {
        const double deadline = state_.uptime() + 20;
        for (;;) {
            try {
                auto status = services_.helperStatus();
                if (state_.insuranceCapability) state_.insuranceCapability->requireHelper(status, installed_.build);
                else UpdateReadiness::validate(status, installed_.build, false);
                return;
            } catch (...) {
                // Every error within 20 seconds means another try a quarter of a second later;
                // after that the latest one goes to the caller. At least one try is made in any
                // case.
                if (state_.uptime() >= deadline) throw;
            }
            state_.pause(0.25);
        }
    }

    // An installed update stays installed: a reopen that fails is kept in the stage, never turned
    // into a failed result.
    void reopenAfterCommit() {
        // Set only after the result was published, so the application is not reopened here on any
        // other path.
        if (!committed_) return;
        try {
            ProtectedEngine::reopen(state_, request_.user);
        } catch (...) {
            state_.recordFailure(std::current_exception(), state_.failurePhase, "terminal-error.json");
        }
    }

    UpdaterState& state_;
    UpdaterServices& services_;
    Install::Request request_;
    std::unique_ptr<Held> awake_;
    Descriptor lock_;
    Descriptor log_;
    std::unique_ptr<FanInsurance> reader_;
    std::optional<UpdateLegacyHelper> legacyHelper_;
    std::string stage_, next_, previous_, copy_;
    // The check results of the sealed new copy and of the app before the swap. Their file lists
    // decide what replace changes and what the journal records for a rollback.
    VerifiedUpdate update_, installed_;
    // Kept after the first write so that launchGuardian can add its entry and write the whole
    // record again.
    json::Json owners_;
    GuardianTask guardian_;
    bool launched_ = false, confirmed_ = false, swapBegun_ = false, committed_ = false;
};

} // namespace

void Install::install(UpdaterState& state, UpdaterServices& services, const Request& request) {
    // The temporary lives until run has returned or thrown, so its lock, log and keep-awake object
    // are held for the whole install.
    Transaction(state, services, request).run();
}

} // namespace ostrel
