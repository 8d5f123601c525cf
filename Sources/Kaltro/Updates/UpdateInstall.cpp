// The install operations of the update service: verify and unpack an archive off the main thread,
// ask once for administrator rights to run the launch plan's command, then watch the update root for
// the updater's result in case the application survives the install.

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

namespace ostrel {

namespace {

// Turns an exception carried over from a worker thread into text for the status message. Anything
// not derived from std::exception has no text of its own and gets the general sentence.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localized(e.what());
    } catch (...) {
        return localized(UpdateProcessFailure::sentence);
    }
}

// A missing or unreadable file gives no value, while an empty file gives an empty string.
// freshResult takes both as "no result yet".
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Empty when the executable or its enclosing bundle cannot be found. UpdateLaunchPlan::prepare
// later compares the path with the one install location it accepts.
std::string runningBundle() {
    auto executable = process::executablePath(::getpid());
    if (!executable) return {};
    auto bundle = workspace::enclosingBundle(*executable);
    return bundle ? bundle->string() : std::string();
}

} // namespace

// Replaces only the hooks that are filled in, so a caller may set one and keep the rest. An empty
// hook therefore cannot clear one set earlier.
void UpdateSettingsService::setInstallHooks(InstallHooks hooks) {
    if (hooks.prepare) install_.prepare = std::move(hooks.prepare);
    if (hooks.authorize) install_.authorize = std::move(hooks.authorize);
    if (hooks.wait) install_.wait = std::move(hooks.wait);
    if (hooks.chooseArchive) install_.chooseArchive = std::move(hooks.chooseArchive);
    if (!hooks.resultRecord.empty()) install_.resultRecord = std::move(hooks.resultRecord);
}

// Does nothing until a chooser has been set. The archive is passed without a manifest, so
// prepareInstall has no published digest or build to hold it to.
void UpdateSettingsService::chooseLocalUpdate() {
    if (installing_ || !install_.chooseArchive) return;
    if (auto archive = install_.chooseArchive()) installArchive(*archive, std::nullopt);
}

// Both values are needed: the manifest supplies the digest and the build that the stored archive
// must match.
void UpdateSettingsService::installDownloaded() {
    if (downloaded_ && available_) installArchive(*downloaded_, available_);
}

// Runs on the worker thread and works from the request alone, without touching the service.
// Returns the script that authorizationCommand wraps; each failed check throws.
std::string UpdateSettingsService::prepareInstall(const InstallRequest& request, const UpdateSignature::Checks& checks) {
    std::string digest;
    if (request.release) {
        digest = request.release->sha256;
    } else {
        // A local archive has no published digest, so its own is worked out to satisfy extract.
        // Whether the package is genuine then rests on the signature check below.
        digest = UpdateTree::sha256(UpdateArchive::read(request.archive));
    }
    const std::string unpacked = UpdateArchive::extract(request.archive, digest);
    const std::optional<std::int64_t> expected =
        request.release ? std::optional<std::int64_t>(request.release->build) : std::nullopt;
    const VerifiedUpdate verified = UpdateSignature::package(unpacked, expected, true, true, std::nullopt, checks);
    // Applies to releases and local archives alike. With build 80 running, a package of build 80
    // is refused and one of 81 goes on.
    if (verified.build <= request.currentBuild) throw UpdateFailure(std::string(notNewer));
    return UpdateLaunchPlan::prepare(request.bundle, request.currentBuild, unpacked, verified.build, request.pid,
                                     request.user, request.currentBuild != 78, checks);
}

// Gives the message to show, or no value while the record is absent, malformed or older than this
// install. watchResult takes no value as a reason to try again.
std::optional<std::string> UpdateSettingsService::freshResult(const std::optional<std::string>& record, double start) {
    if (!record) return std::nullopt;
    // With exceptions turned off, a half-written record comes back as discarded instead of
    // throwing, and the next attempt reads it afresh.
    const json::Json document = json::Json::parse(record->begin(), record->end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto at = document.find("at");
    // Keeps the result of an earlier install from passing as this one's. If start were 1000 and
    // the slack 5, a record stamped 994 would be ignored and one stamped 996 accepted.
    if (at == document.end() || !at->is_number() || at->get<double>() < start - resultSlack) return std::nullopt;
    auto message = document.find("message");
    // A fresh record without a text still counts as an end, reported with the standard sentence.
    if (message == document.end() || !message->is_string()) return localized(installationFinished);
    return localized(message->get<std::string>());
}

// Starts on the main thread and alternates with workers: prepare on one thread, ask for rights on
// a second, watch on a third, with a return to the main queue after each. installing_ stays set
// throughout and is cleared in finishInstall, so a second install cannot start in between.
void UpdateSettingsService::installArchive(const std::string& archive,
                                           const std::optional<OstrelUpdateManifest>& release) {
    if (installing_ || checking_ || downloading_) return;
    publish(installing_, true);
    publish(message_, localized(verifyingText));

    InstallRequest request{archive,         release,    currentBuild_,
                           runningBundle(), ::getpid(), static_cast<std::uint32_t>(::getuid())};
    // The hooks are copied here, on the main thread, so that the worker never reads install_.
    std::function<std::string(const InstallRequest&)> prepare = install_.prepare;
    if (!prepare) prepare = [](const InstallRequest& captured) { return prepareInstall(captured); };
    auto authorize = install_.authorize ? install_.authorize : [](const std::string& command) {
        return platform::AdministratorCommand::run(command);
    };
    std::weak_ptr<UpdateSettingsService*> weak = self_;
    dispatch::startThread([weak, request = std::move(request), prepare, authorize] {
        std::string command;
        try {
            // Wrapping the script can throw as well, for a NUL character, so it stays inside the
            // try block.
            command = UpdateLaunchPlan::authorizationCommand(prepare(request));
        } catch (...) {
            dispatch::Queue::main().async([weak, error = std::current_exception()] {
                if (auto self = weak.lock()) (*self)->finishInstall(describe(error));
            });
            return;
        }
        dispatch::Queue::main().async([weak, command = std::move(command), authorize] {
            auto self = weak.lock();
            // A root job started now would have nobody to watch it: no prompt once the service is gone.
            if (!self) return;
            (*self)->publish((*self)->message_, localized(authorizationNeeded));
            // The prompt blocks until answered: on a thread of its own, never the main one.
            dispatch::startThread([weak, command, authorize] {
                const auto outcome = authorize(command);
                dispatch::Queue::main().async([weak, outcome] {
                    auto alive = weak.lock();
                    if (!alive) return;
                    UpdateSettingsService& service = **alive;
                    using Outcome = platform::AdministratorCommand::Outcome;
                    // Tells a prompt that never came up apart from one that was refused or failed.
                    // Both end the install and allow another try.
                    if (outcome == Outcome::notStarted) return service.finishInstall(localized(authorizationUnavailable));
                    if (outcome != Outcome::succeeded) return service.finishInstall(localized(notAuthorized));
                    service.publish(service.message_, localized(preparingProtection));
                    // Success means only that the command was launched, because it runs in the
                    // background. The time taken now is what the result record is measured
                    // against.
                    service.watchResult(service.clock_());
                });
            }).detach();
        });
    }).detach();
}

// The common end of success, failure and timeout, called on the main queue while the service is
// alive.
void UpdateSettingsService::finishInstall(std::string message) {
    publish(installing_, false);
    publish(message_, std::move(message));
}

void UpdateSettingsService::watchResult(double start) {
    const std::string record = install_.resultRecord.empty() ? std::string(resultRecord) : install_.resultRecord;
    auto wait = install_.wait ? install_.wait : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    std::weak_ptr<UpdateSettingsService*> weak = self_;
    // Reading the record is file work: it happens on a thread of its own, and only the outcome is
    // applied on the main queue.
    dispatch::startThread([weak, record, wait, start] {
        // Stands if no attempt finds a fresh record, so the wait ends with a message and
        // installing_ is cleared.
        std::string outcome = localized(notConfirmed);
        for (int attempt = 0; attempt < resultAttempts; ++attempt) {
            // Checked before each wait, so the thread stops within about one round after the
            // service goes away.
            if (weak.expired()) return;
            wait();
            if (auto message = freshResult(readFile(record), start)) {
                outcome = *message;
                break;
            }
        }
        dispatch::Queue::main().async([weak, outcome] {
            if (auto self = weak.lock()) (*self)->finishInstall(outcome);
        });
    }).detach();
}

} // namespace ostrel
