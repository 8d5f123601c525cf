/*
 * Takes a fresh process through stages that can each end it: the home, the switches, the update
 * barrier, then one QApplication and the chosen entry. A failed barrier is caught and kept as
 * text, since showing it needs a QApplication, which is built only afterwards. The barrier and the
 * switches reach the system through structs of functions, so their decisions can run on
 * substitutes. What the switches print is flushed at once, because that route ends without normal
 * exit handling.
 */
#include "Kaltro/App/OstrelMain.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/App/KaltroQt.hpp"
#include "Kaltro/FanControl/FanHelperRegistration.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateStartupBarrier.hpp"
#include "OstrelUpdateCore/UpdaterPresence.hpp"
#include "OstrelUpdateCore/UserSessionEnvironment.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/System/System.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Compares whole arguments, so "--register-fan-helper=1" does not count as the switch. The program
// name in the first place is searched too.
bool contains(const std::vector<std::string>& arguments, std::string_view argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Rethrowing is the way to reach the type behind the pointer. The pointer must not be null: one
// caller passes the exception being handled, the other tests it first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

// MARK: - Home

bool OstrelMain::prepareHome(std::uint32_t user, std::uint32_t effectiveUser, std::ostream& error) {
    try {
        // The cause of a failure is dropped here; the user sees only the fixed line.
        UserSessionEnvironment::prepareCurrentHome(user, effectiveUser);
        return true;
    } catch (const std::exception&) {
        error << homeFailure << std::flush;
        return false;
    }
}

// MARK: - Update barrier

bool OstrelMain::updateBusy(const std::string& statusFile, const std::function<bool()>& updaterRunning) {
    std::ifstream in(statusFile, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last argument turns parse exceptions off: bad text gives a discarded value, which is not
    // an object. A half-written file therefore holds nothing back.
    const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
    if (!status.is_object()) return false;
    const auto updating = status.find("updating");
    // The type is tested before get, which would throw on a mismatch: {"updating": "true"} holds a
    // string and counts as not updating. The updater is looked for only after a real true.
    if (updating == status.end() || !updating->is_boolean() || !updating->get<bool>()) return false;
    // A status left "updating" by an updater that died would otherwise hold every start for 300 s.
    return updaterRunning();
}

bool OstrelMain::updateBusy() {
    return updateBusy(std::string(FixedPaths::updateRoot) + "/" + std::string(FixedPaths::updateStatusFile),
                      UpdaterPresence::running);
}

std::optional<std::string> OstrelMain::runningExecutable() {
    // The error code overload turns an unreadable link into an empty result instead of an
    // exception.
    std::error_code failure;
    fs::path executable = fs::read_symlink("/proc/self/exe", failure);
    if (failure || executable.empty()) return std::nullopt;
    // An update replaces the file under a waiting process; the kernel then marks the old image.
    static constexpr std::string_view replaced = " (deleted)";
    std::string text = executable.string();
    // "/opt/x/app (deleted)" becomes "/opt/x/app", ten characters shorter. A program really named
    // that way still exists on disk and keeps its full name. The size test keeps the result from
    // becoming empty.
    if (text.size() > replaced.size() && text.ends_with(replaced) && !fs::exists(executable, failure)) {
        text.resize(text.size() - replaced.size());
    }
    return text;
}

OstrelMain::UpdateGate OstrelMain::UpdateGate::system() {
    UpdateGate gate;
    // A lambda, because the name updateBusy is overloaded and cannot be given to std::function by
    // itself.
    gate.busy = [] { return updateBusy(); };
    gate.uptime = [] { return Clock::system().uptime(); };
    gate.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    gate.validate = [](const std::string& path) {
        UpdateSignature::validateCode(path, std::string(FanControlIdentity::app), false);
    };
    gate.executable = runningExecutable;
    gate.reexecute = [](const std::string& program, const std::vector<std::string>& arguments) {
        UpdateStartupBarrier::reexecute(program, arguments);
    };
    return gate;
}

void OstrelMain::passUpdateBarrier(const std::vector<std::string>& arguments, const UpdateGate& gate) {
    // False lets the start go on in this process. After true there is no normal return: the
    // process is replaced or an exception leaves.
    if (!UpdateStartupBarrier::wait(gate.busy, gate.uptime, gate.sleep, barrierTimeout)) return;
    // The files on disk may now be another build's: check what this process is about to run.
    // Without the executable there is neither a bundle to check nor a program to start again.
    const std::optional<std::string> executable = gate.executable();
    if (!executable) throw UpdateFailure(std::string(relaunchUnavailable));
    const std::optional<fs::path> bundle = workspace::enclosingBundle(*executable);
    // Validation comes before the restart, so a refusal throws while the new program has not yet
    // been run.
    gate.validate(bundle ? bundle->string() : *executable);
    gate.reexecute(*executable, arguments);
    // Reached only if reexecute comes back without throwing; the old image must not carry on as if
    // nothing had happened.
    throw UpdateFailure(UpdateStartupBarrier::relaunchFailed);
}

// MARK: - Path and program

bool OstrelMain::scenePath(const std::vector<std::string>& arguments, bool macOS13OrLater) {
    return macOS13OrLater && !contains(arguments, legacyPreviewSwitch);
}

int OstrelMain::main(int argc, char** argv, const InterfaceEntries& entries) {
    const std::vector<std::string> arguments(argv, argv + argc);
    // Root skips this step. For other users it comes first, so the switches and the barrier
    // already see the prepared home.
    if (::getuid() != 0 && !prepareHome(::getuid(), ::geteuid(), std::cerr)) return 1;
    // Ahead of the barrier and of Qt: a switch neither waits for an update nor needs a display.
    OstrelDiagnostics::runIfRequested(arguments);

    std::optional<std::string> failure;
    try {
        passUpdateBarrier(arguments, UpdateGate::system());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Read once: the path never changes while the process runs.
    const bool scene = scenePath(arguments, sys::systemVersionAtLeast(13));

    KaltroQt qt;
    if (failure) {
        // Said on standard error too, so that a start without a display still tells why.
        std::cerr << updateAlertTitle << ": " << *failure << std::endl;
        // Checked before QApplication is built, because Qt aborts the process when it cannot
        // connect to a display.
        if (!KaltroQt::displayAvailable()) return 1;
        QApplication application(argc, argv);
        qt.attach(application);
        KaltroQt::presentFailure(std::string(updateAlertTitle), *failure);
        return 1;
    }
    // Declared after qt, so it is destroyed before it: locals go in reverse order.
    QApplication application(argc, argv);
    qt.attach(application);
    const auto& entry = scene ? entries.scene : entries.appKit;
    // Calling an empty std::function would throw, so a missing entry ends with status 1.
    return entry ? entry(application) : 1;
}

// MARK: - Switches

OstrelDiagnostics::Services OstrelDiagnostics::Services::system() {
    Services services;
    // The removal wait is not set here and keeps its default of ten seconds.
    services.install = [] { FanHelperRegistration::install(); };
    services.description = [] { return FanHelperRegistration::description(); };
    services.unregister = [](std::function<void(std::exception_ptr)> completion) {
        FanHelperRegistration::unregister(std::move(completion));
    };
    return services;
}

std::optional<int> OstrelDiagnostics::serve(const std::vector<std::string>& arguments, const Services& services,
                                            std::ostream& out, std::ostream& error) {
    if (contains(arguments, registerSwitch)) {
        try {
            services.install();
        } catch (...) {
            // Catches everything, so even an exception of an unknown type gives a line and status
            // 1.
            error << describe(std::current_exception()) << '\n' << std::flush;
            return 1;
        }
        out << services.description() << '\n' << std::flush;
        return 0;
    }
    if (!contains(arguments, unregisterSwitch)) return std::nullopt;

    // Shared with the completion, which may come after the wait has given up.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr failure;
    };
    // Owned jointly by this call and the completion: after a timeout the late completion still
    // finds a live mutex to lock.
    auto outcome = std::make_shared<Outcome>();
    services.unregister([outcome](std::exception_ptr failure) {
        std::lock_guard lock(outcome->mutex);
        outcome->finished = true;
        outcome->failure = failure;
        outcome->done.notify_all();
    });
    // Locked only after unregister has returned. A completion that runs at once on this thread
    // would otherwise block on a mutex its own thread holds.
    std::unique_lock lock(outcome->mutex);
    // Only a completed removal counts as success: a failure or silence must not read as done.
    if (!outcome->done.wait_for(lock, services.removalWait, [&] { return outcome->finished; })) {
        error << removalUnfinished << '\n' << std::flush;
        return 1;
    }
    // The wait returns with the mutex held again, so this read cannot race with the completion's
    // write.
    if (outcome->failure) {
        error << describe(outcome->failure) << '\n' << std::flush;
        return 1;
    }
    return 0;
}

void OstrelDiagnostics::runIfRequested(const std::vector<std::string>& arguments) {
    const bool requested = contains(arguments, registerSwitch) || contains(arguments, unregisterSwitch);
    if (!requested) return;
    const std::optional<int> status = serve(arguments, Services::system(), std::cout, std::cerr);
    // A completion still pending on another thread must not run into destroyed statics.
    std::_Exit(status.value_or(0));
}

} // namespace ostrel
