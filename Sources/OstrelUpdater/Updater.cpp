/*
 * Chooses the updater's role from the argument list and turns every exception into one exit path.
 * run calls roles; a role that returns gives status 0, and anything thrown goes to fail, which
 * gives 1. Verification and the migration check come before the root test, so they work without
 * privileges, while installing and guarding need root. The state object carries what fail must
 * know: the stage owned, the stage published and whether this process stopped the helper.
 */
#include "OstrelUpdater/Updater.hpp"

#include <limits>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include "OstrelUpdateCore/Original85Migration.hpp"
#include "OstrelUpdateCore/UpdateInstallRequest.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "OstrelUpdater/Install.hpp"
#include "OstrelUpdater/ProtectedEngine.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

// Dereferences the parsed build without a test, so it may run only after verifyRequest has
// accepted the same arguments.
void verify(const std::vector<std::string>& arguments, const UpdaterState& state, std::ostream& out) {
    auto build = update::parseInteger(arguments[3]);
    auto verified = UpdateSignature::package(update::standardizedPath(arguments[2]), *build, true, true, std::nullopt,
                                             state.layout.checks);
    json::Json files = json::Json::object();
    for (const auto& [path, digest] : verified.files) files[path] = digest;
    json::Json summary = {{"build", verified.build},
                          {"version", verified.version},
                          {"files", files},
                          {"requiresNotarization", true}};
    out << json::dump(summary) << '\n' << std::flush;
}

bool verifyRequest(const std::vector<std::string>& arguments) {
    return arguments.size() == 4 && arguments[1] == "--verify" && update::parseInteger(arguments[3]);
}

std::optional<std::int32_t> guardParent(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4 || arguments[1] != "--guard") return std::nullopt;
    auto parent = update::parseInteger(arguments[3]);
    // Process ids 0 and 1 and negative numbers cannot be an installer's, and 2147483648 would not
    // fit the 32-bit result. Such a request matches no role and ends as invalidRequest.
    if (!parent || *parent < 2 || *parent > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*parent);
}

int roles(const std::vector<std::string>& arguments, UpdaterState& state, UpdaterServices& services, std::ostream& out) {
    if (verifyRequest(arguments)) {
        verify(arguments, state, out);
        return 0;
    }
    if (arguments.size() == 3 && arguments[1] == "--check-original85" && !arguments[2].empty()) {
        Original85Migration::preflight(state.app, update::standardizedPath(arguments[2]), state.layout.checks);
        out << Updater::original85Admitted << '\n' << std::flush;
        return 0;
    }
    // The real id too: a copy that somehow carries the setuid bit must give nobody root.
    if (::geteuid() != 0 || ::getuid() != 0) throw UpdateFailure(Updater::authorizationRequired);
    // The group goes first, since changing it needs the root privilege that the user id carries.
    // immutableEngine later refuses real or effective ids other than 0.
    if (::setgid(0) != 0 || ::setuid(0) != 0) throw UpdateFailure(Updater::identityNotNormalized);
    ::umask(022);

    if (auto request = UpdateInstallRequest::parse(arguments, true, true)) {
        // Runs before the engine is copied, so an unsuitable migration stops early. The relaunched
        // copy gets the same arguments and therefore repeats this check.
        if (request->original85Migration) Original85Migration::preflight(state.app, request->source, state.layout.checks);
        ProtectedEngine::immutableEngine(state, arguments);
        // Reached only in the process that runs from the protected copy; set any earlier, the
        // value would be lost when the image is replaced.
        state.original85Migration = request->original85Migration;
        Install::install(state, services,
                         {request->source, request->build, request->guiPID, request->user, request->hotMax});
        return 0;
    }
    if (auto parent = guardParent(arguments)) {
        services.guardian(update::standardizedPath(arguments[2]), *parent);
        return 0;
    }
    throw UpdateFailure(Updater::invalidRequest);
}

} // namespace

int Updater::run(const std::vector<std::string>& arguments, UpdaterState& state, UpdaterServices& services,
                 std::ostream& out, std::ostream& err) {
    try {
        // Thrown inside the try block so that an empty command line is also recorded and reported
        // by fail.
        if (arguments.empty()) throw UpdateFailure(invalidRequest);
        return roles(arguments, state, services, out);
    } catch (...) {
        return fail(std::current_exception(), state, services, err);
    }
}

int Updater::fail(const std::exception_ptr& error, UpdaterState& state, UpdaterServices& services, std::ostream& err) {
    state.recordFailure(error, state.failurePhase, "terminal-error.json");
    // Applies only where this process stopped the helper itself and no hot transaction is under
    // way. A failed resume is swallowed so that the result and the message below are still
    // written.
    if (state.ownStoppedHelper && !state.hotTransaction && ::geteuid() == 0) {
        try {
            services.resumeHelper();
        } catch (...) {
            // The process ends anyway; the supervisor still has the job.
        }
    }
    // A result this process published for another stage (an abandoned one that this install
    // recovered first) is not this install's outcome: the install's own failure is published after it.
    const bool ownResult = state.publishedStage && state.publishedStage == state.ownedStage;
    const bool recoveredResult = state.publishedStage && !ownResult;
    // Without an owned stage or a recovered result, as after an invalid request, the last result
    // file stays untouched.
    if ((state.ownedStage || recoveredResult) && ::geteuid() == 0) {
        try {
            state.secureStorage();
            // Starts from what this process knows, so its own published result stands even if the
            // file cannot be loaded below.
            bool justPublished = ownResult;
            try {
                auto result = state.load(state.rootPath(FixedPaths::updateLastResultFile));
                // A file still holding the recovered stage's record is excluded from the age test;
                // otherwise that fresh record would hide this install's failure.
                const bool recovered = recoveredResult && result == state.publishedRecord;
                // A result dated in the future was not just published: it must not shield a failure.
                if (auto at = update::number(result, "at"); at && !recovered) {
                    double age = state.now() - *at;
                    // With now at 101.5, a result dated 100 has age 1.5 and is kept; one dated 99
                    // has age 2.5 and one dated 105 has age -3.5, so both are replaced by
                    // "failed".
                    justPublished = justPublished || (age >= 0 && age < 2.0);
                }
            } catch (...) {
            }
            if (!justPublished)
                state.writeRecord(state.rootPath(FixedPaths::updateLastResultFile),
                                  {{"status", "failed"}, {"message", describe(error)}, {"at", state.now()}}, 0644);
        } catch (...) {
            // Unsafe storage or a failed write: standard error still reports the failure.
        }
    }
    // Outside the block above, so the sentence reaches `err` whether or not a result was written.
    err << describe(error) << '\n' << std::flush;
    return 1;
}

} // namespace ostrel
