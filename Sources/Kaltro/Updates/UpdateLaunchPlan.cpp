/*
 * Checks that the running application, its installed bundle and the bundled updater belong
 * together, then writes the shell script that starts the updater as root. The checks go from the
 * bundle's place and signature to the running process and then to the updater's bytes, and the
 * first failure throws. The updater's digest links the two halves: it is compared with the
 * verified package here and written into the script, which works it out again as root. The
 * finished script is quoted once more to form a single background command.
 */
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// A path with "." and ".." resolved lexically and no trailing separator.
std::string standardized(const std::string& path) {
    // Symbolic links are not followed: "/a/b/../c/" becomes "/a/c" by text alone. The loop stops
    // at one character, so the root "/" survives.
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Validates the process that is executing, not a file on disk. If the requirement cannot be parsed
// the result is a default one, so callers must test valid() before using its information.
codesigning::Validation runningCode(const codesigning::TrustStore& store) {
    auto requirement = codesigning::Requirement::parse(FanControlIdentity::clientRequirement());
    if (!requirement) return {};
    return codesigning::validateSelf(*requirement, store);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Could not read the bundled updater");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Could not read the bundled updater");
    return bytes;
}

} // namespace

// Makes one shell word in which nothing is expanded. A single quote cannot occur inside single
// quotes, so the text is closed, an escaped quote added and the text reopened: it's becomes
// 'it'\''s'. A NUL would cut a command argument short and is refused.
std::string UpdateLaunchPlan::quoted(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw UpdateFailure(invalidPath);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// An unknown or empty running hash counts as a mismatch, so two absent hashes do not pass as
// equal. An absent installed hash differs from any present one.
void UpdateLaunchPlan::requireMatchingRunningHash(const std::optional<std::vector<std::uint8_t>>& running,
                                                  const std::optional<std::vector<std::uint8_t>>& installed) {
    if (!running || running->empty() || running != installed) throw UpdateFailure(runningDiffers);
}

// An updater that the verified package does not list is refused just like one with different
// bytes.
void UpdateLaunchPlan::requireEngineMatchesAdmission(const std::optional<std::string>& expected,
                                                     const std::string& actual) {
    if (!expected || expected->empty() || *expected != actual) throw UpdateFailure(updaterChanged);
}

std::string UpdateLaunchPlan::prepare(const std::string& bundle, std::int64_t currentBuild, const std::string& target,
                                      std::int64_t build, std::int64_t pid, std::uint32_t user, bool requireNotarization,
                                      const UpdateSignature::Checks& checks) {
    const std::string app(FanControlIdentity::app);
    const std::string installed = standardized(bundle);
    if (installed != installedBundle) throw UpdateFailure(notInApplications);

    // Passing currentBuild ties the bundle on disk to the build that is running. The file digests
    // it returns are used below for the updater.
    const VerifiedUpdate verified =
        UpdateSignature::package(installed, currentBuild, requireNotarization, true, std::nullopt, checks);
    UpdateSignature::validateCode(installed, app, requireNotarization, checks.store);

    // The checks so far read the disk. This one covers the process itself, which may have been
    // started from elsewhere.
    const codesigning::Validation running = runningCode(checks.store);
    if (!running.valid()) throw UpdateFailure(runningSignatureInvalid);
    const fs::path executable = running.information.mainExecutable;
    if (executable.empty() || standardized(executable) != installed + "/" + std::string(executablePath))
        throw UpdateFailure(executableOutside);

    // The unique code hash does not depend on the requirement; the bundle's own identity was checked above.
    const codesigning::Validation installedCode =
        codesigning::validateStatic(installed,
                                    codesigning::Requirement{std::string(FanControlIdentity::team), app, false},
                                    checks.store);
    if (!installedCode.valid()) throw UpdateFailure(installedSignatureUnavailable);
    // If the bundle was replaced on disk after the launch, both signatures can be valid while the
    // hashes differ. The install stops in that case.
    requireMatchingRunningHash(running.information.uniqueCodeHash, installedCode.information.uniqueCodeHash);

    const std::string updater = installed + "/" + std::string(updaterPath);
    UpdateSignature::validateCode(updater, app, false, checks.store);
    // One digest serves twice: it must equal the package's record now, and the script demands it
    // again before the updater runs as root.
    const std::string digest = UpdateTree::sha256(readWhole(updater));
    auto recorded = verified.files.find(std::string(updaterPath));
    requireEngineMatchesAdmission(recorded == verified.files.end() ? std::nullopt
                                                                   : std::optional<std::string>(recorded->second),
                                  digest);

    // The process is validated once more after the slower file checks, so a change of its
    // signature state during them stops the script from being issued.
    if (!runningCode(checks.store).valid()) throw UpdateFailure(signatureChanged);
    return script(updater, target, currentBuild, build, pid, user, digest);
}

// Builds text and runs nothing. The script checks the updater, copies it into a new root-owned
// folder of mode 700, checks the copy again and executes that copy, so later changes to the bundle
// no longer matter.
std::string UpdateLaunchPlan::script(const std::string& engine, const std::string& target, std::int64_t currentBuild,
                                     std::int64_t build, std::int64_t pid, std::int64_t user, const std::string& sha256) {
    // The digest goes between single quotes without passing through quoted(), so this test also
    // keeps shell characters out of it.
    const bool digestWellFormed =
        sha256.size() == 64 && sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Paths must be absolute, as the script's working directory is unknown. A pid below 2 would be
    // 0 or the init process. User 0 is root, and 4294967295 is the reserved value -1, so both ends
    // are excluded.
    if (engine.empty() || engine[0] != '/' || target.empty() || target[0] != '/' ||
        currentBuild < UpdateSignature::minimumBuild || build <= currentBuild || pid < 2 || user < 1 ||
        user > 4294967294LL || !digestWellFormed)
        throw UpdateFailure(invalidRequest);

    // The leading "=" tells codesign that the requirement follows as text, not as the name of a
    // file.
    const std::string requirement = "=anchor apple generic and certificate leaf[subject.OU] = \"" +
                                    std::string(FanControlIdentity::team) + "\" and identifier \"" +
                                    std::string(FanControlIdentity::app) + "\"";
    const std::string quotedEngine = quoted(engine);
    const std::string quotedTarget = quoted(target);
    const std::string quotedRequirement = quoted(requirement);

    // With set -e and pipefail, lines without "|| exit 1", such as codesign and the jq pipeline,
    // also end the script when they fail. In require_dir, 18 is octal 022, the write bits of group
    // and others: mode 755 leaves 0 and passes, 775 leaves 16 and is refused. The helpers must be
    // defined before their first call. exec comes last because it replaces the shell.
    const std::vector<std::string> lines = {
        "set -euo pipefail",
        "unset BASH_ENV ENV CDPATH GLOBIGNORE",
        "export PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "[[ \"$(/usr/bin/id -u)\" == '0' ]] || exit 1",
        "engine=" + quotedEngine,
        "target=" + quotedTarget,
        "updates='/Library/Application Support/OstrelUpdates'",
        "require_dir() {",
        "    [[ -d \"$1\" && ! -L \"$1\" && \"$(/usr/bin/stat -c %u \"$1\")\" == '0' ]] || exit 1",
        "    local mode",
        "    mode=\"$(/usr/bin/stat -c %a \"$1\")\"",
        "    (( (8#$mode & 18) == 0 )) || exit 1",
        "}",
        "require_engine() {",
        "    [[ -f \"$1\" && ! -L \"$1\" && \"$(/usr/bin/stat -c %h \"$1\")\" == '1' ]] || exit 1",
        "    [[ \"$(/usr/bin/shasum -a 256 \"$1\" | /usr/bin/awk '{print $1}')\" == '" + sha256 + "' ]] || exit 1",
        "    /usr/bin/codesign --verify --strict --all-architectures -R " + quotedRequirement + " \"$1\"",
        "}",
        "require_engine \"$engine\"",
        "require_dir '/Library'",
        "require_dir '/Library/Application Support'",
        "[[ -e \"$updates\" || -L \"$updates\" ]] || /bin/mkdir -m 755 \"$updates\"",
        "require_dir \"$updates\"",
        "if [[ -e \"$updates/status.json\" || -L \"$updates/status.json\" ]]; then",
        "    [[ -f \"$updates/status.json\" && ! -L \"$updates/status.json\" && "
        "\"$(/usr/bin/stat -c %u \"$updates/status.json\")\" == '0' ]] || exit 1",
        "    /usr/bin/jq -r .updating \"$updates/status.json\" | /usr/bin/grep -qx false",
        "fi",
        "[[ ! -e \"$updates/max-transfer.json\" && ! -L \"$updates/max-transfer.json\" ]] || exit 1",
        "folder=\"$updates/engine-$(/usr/bin/tr a-f A-F </proc/sys/kernel/random/uuid)\"",
        "/bin/mkdir -m 700 \"$folder\"",
        "require_dir \"$folder\"",
        "/usr/bin/timeout 60 /bin/cp --no-dereference -- \"$engine\" \"$folder/OstrelUpdater\"",
        "/bin/chmod 755 \"$folder/OstrelUpdater\"",
        "[[ \"$(/usr/bin/stat -c %u \"$folder/OstrelUpdater\")\" == '0' ]] || exit 1",
        "require_engine \"$folder/OstrelUpdater\"",
        "# Already authorized root; normalize real/effective uid and gid before",
        "# the immutable engine's own identity checks, without another prompt.",
        "exec /usr/bin/sudo -n -u root -g root -- \"$folder/OstrelUpdater\" --install \"$target\" " +
            std::to_string(build) + " " + std::to_string(pid) + " " + std::to_string(user),
    };
    // Line breaks are needed, not spaces: the script contains comment lines, which would otherwise
    // swallow the exec after them.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// The environment is emptied before bash starts, since bash would read a file named by BASH_ENV
// before the script's own unset. The script already contains quotes, and quoted() escapes them
// again for the outer shell. The final "&" lets the prompt return at once, and with output
// discarded the result has to come from the record that watchResult polls.
std::string UpdateLaunchPlan::authorizationCommand(std::string_view script) {
    return "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin /bin/bash -c " + quoted(script) +
           " </dev/null >/dev/null 2>&1 &";
}

} // namespace ostrel
