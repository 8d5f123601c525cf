/*
 * Makes sure privileged work runs from a signed engine copy in protected folders, and keeps the
 * update root's anchor in step with an installed bundle. An install passes immutableEngine twice:
 * the first process writes a copy of its own image, checks it and replaces itself with it, and the
 * second finds itself to be that copy and returns to the caller. The code therefore needs root ids
 * normalized beforehand, and state set in memory before the call does not reach the copy. Files
 * are checked by path protection, by signature and, for the engine copy, byte for byte.
 */
#include "OstrelUpdater/ProtectedEngine.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"
#include "OstrelUpdateCore/UpdateStartupBarrier.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "OstrelUpdateCore/UpdateUserLaunch.hpp"
#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

using update::platformError;

// "/a/b" gives "/a", while "/a" and a bare name both give "/", so a loop that climbs with it ends
// at "/".
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string readWhole(int fd, const char* what) {
    std::string content;
    char buffer[65536];
    // A read may return less than the buffer holds, so only a zero count ends the loop; an
    // interrupted read is repeated with nothing lost.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platformError(what);
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string readEngineFile(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link as the last path component an error, so the bytes come from
    // the named file itself.
    platform::Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!file.valid()) platformError("open update engine");
    return readWhole(file.fd, "read update engine");
}

codesigning::Requirement clientRequirement() {
    // A text that does not parse becomes an empty Requirement instead of an error;
    // recordExecutionIdentity parses for itself so that it can record that case.
    return codesigning::Requirement::parse(FanControlIdentity::clientRequirement()).value_or(codesigning::Requirement{});
}

} // namespace

std::string ProtectedEngine::runningImage(const UpdaterState& state) {
    // Opened once: the bytes are those of the image that runs, whatever is renamed over its path.
    platform::Descriptor image{::open(state.layout.image.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!image.valid()) throw UpdateFailure(notLocated);
    return readWhole(image.fd, "read the running update engine");
}

void ProtectedEngine::immutableEngine(UpdaterState& state, const std::vector<std::string>& arguments) {
    // The ids start at 1, so a value left unset could not pass for root.
    uid_t ruid = 1, euid = 1, suid = 1;
    gid_t rgid = 1, egid = 1, sgid = 1;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != 0 || euid != 0 ||
        rgid != 0 || egid != 0)
        throw UpdateFailure(notNormalized);

    char buffer[4096];
    // readlink adds no terminating zero; the path is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 1) throw UpdateFailure(notLocated);
    const std::string executable = update::standardizedPath(std::string_view(buffer, static_cast<std::size_t>(length)));

    // For "/a/b/engine" this checks "/a/b" and then "/a". The file's own protection is not enough,
    // since a writable parent folder would let it be renamed away and replaced.
    for (std::string folder = folderOf(executable); folder != "/"; folder = folderOf(folder))
        UpdateEngineIdentity::requireProtected(folder, true);
    UpdateEngineIdentity::requireProtected(executable, false);

    // The first check concerns the running process, the second the file at its path; both must
    // hold before the path is relied on.
    if (!state.layout.checkSelf(clientRequirement()).valid()) throw UpdateFailure(identityUnavailable);
    UpdateSignature::validateCode(executable, std::string(FanControlIdentity::app), false, state.layout.checks.store);

    // This branch ends the relaunch: the process started from the copy returns here instead of
    // copying itself again.
    if (UpdateEngineIdentity::isExecutionCopy(executable, state.rootDirectory)) {
        state.secureStorage();
        UpdateEngineIdentity::requireProtected(folderOf(executable), true);
        return;
    }

    // Set by the first closure and read by the second, so it must outlive both.
    std::string copy;
    UpdateEngineIdentity::launch(
        [&] {
            state.createStorage();
            // The fresh UUID gives each launch its own folder, and mkdir fails on an existing one,
            // so files left by an earlier launch are not reused.
            const std::string folder =
                state.rootPath(std::string(UpdateEngineIdentity::folderPrefix) + update::makeUUID());
            copy = folder + "/" + UpdateEngineIdentity::executableName;
            if (::mkdir(folder.c_str(), 0700) != 0) platformError("create update engine folder");
            UpdateEngineIdentity::requireProtected(folder, true);
            const std::string image = runningImage(state);
            UpdateTransaction::write(image, copy, 0755);
            UpdateEngineIdentity::requireProtected(copy, false);
            UpdateSignature::validateCode(copy, std::string(FanControlIdentity::app), false, state.layout.checks.store);
            // A valid signature alone would also fit another signed build; comparing the bytes
            // ties the copy to the image that is running now.
            if (readEngineFile(copy) != image) throw UpdateFailure(copyChanged);
        },
        [&] {
            std::vector<std::string> relaunch{copy};
            // Only the program path changes: {old, "--guard", stage, "500"} becomes {copy,
            // "--guard", stage, "500"}. With no arguments the offset is 0, since skipping one
            // would step past the end.
            relaunch.insert(relaunch.end(), arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
            UpdateStartupBarrier::reexecute(copy, relaunch);
        });
}

void ProtectedEngine::recordExecutionIdentity(const UpdaterState& state, const std::string& stage,
                                              const std::string& name) {
    auto requirement = codesigning::Requirement::parse(FanControlIdentity::clientRequirement());
    const int requirementStatus =
        requirement ? 0 : codesigning::statusCode(codesigning::SigningStatus::invalidRequirement);
    auto self = state.layout.checkSelf(requirement.value_or(codesigning::Requirement{}));
    const int lookup = self.status == codesigning::SigningStatus::codeNotFound ? codesigning::statusCode(self.status) : 0;
    // The first failure found fills "valid": a missing code object, then an unparsable
    // requirement, then the signature check's own status. An unparsable requirement thus puts the
    // same code in both "requirement" and "valid".
    const int valid = lookup != 0              ? lookup
                      : requirementStatus != 0 ? requirementStatus
                                               : codesigning::statusCode(self.status);
    // Written before the throw, so the stage keeps the status codes of a failed check too.
    state.writeRecord(stage + "/" + name,
                      {{"lookup", lookup}, {"requirement", requirementStatus}, {"valid", valid}, {"at", state.now()}},
                      0600);
    if (lookup != 0 || requirementStatus != 0 || valid != 0) throw UpdateFailure(identityLost);
}

void ProtectedEngine::installAnchor(const UpdaterState& state, const std::string& bundle) {
    const std::string source = bundle + "/Contents/MacOS/" + UpdateEngineIdentity::executableName;
    struct stat info {};
    // Only a missing file means that the bundle has no updater, which leaves the present anchor as
    // it is. Other lstat errors go on to the validation below.
    if (::lstat(source.c_str(), &info) != 0 && errno == ENOENT) return;
    const std::string identifier(FanControlIdentity::app);
    UpdateSignature::validateCode(source, identifier, false, state.layout.checks.store);
    const std::string anchor = state.rootPath(UpdateEngineIdentity::executableName);
    // The source is validated before it replaces the anchor, and the written anchor is validated
    // again under its own path.
    UpdateTransaction::write(readEngineFile(source), anchor, 0755);
    UpdateSignature::validateCode(anchor, identifier, false, state.layout.checks.store);
}

std::string ProtectedEngine::reopen(const UpdaterState& state, std::uint32_t user) {
    // A child started directly would inherit this process's user and session, so the open tool is
    // started through launchctl with arguments built for `user`.
    auto arguments = UpdateUserLaunch::arguments(user, std::string(FixedPaths::openTool), {state.app});
    return UpdateProcess::run(state.layout.launchctl, arguments, 30);
}

} // namespace ostrel
