/*
 * Checks how UpdateLaunchPlan turns an update request into a root shell script and wraps that
 * script in one command for the administrator prompt. Paths, build numbers, process, user and
 * digest go into script(), and its text goes into authorizationCommand(); prepare() puts the check
 * of the bundle's place ahead of signature work. Fixed text is compared with a literal, refusals
 * by their sentence through failureOf, and quoting by sending text through real shells. The whole
 * script is never run here, only its two path assignments.
 */
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Tests/Support/Eventually.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// 64 lower-case hexadecimal digits, the form script() accepts. The refusal cases change its length
// or its case.
const std::string engineDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Turns each outcome into text, so one comparison covers both the exception's type and its reason.
// The prefix keeps another exception from passing as an expected refusal, and a call that throws
// nothing yields a sentence of its own.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const UpdateFailure& failure) {
        return failure.reason();
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
    return "no failure";
}

// Runs `program` under /bin/bash with `arguments` after it and returns its standard output.
std::string bashOutput(const std::string& program) {
    // The process id keeps test processes that run side by side from sharing a file.
    fs::path file = fs::temp_directory_path() / ("launch-plan-" + std::to_string(::getpid()) + ".out");
    pid_t child = ::fork();
    if (child == 0) {
        // This runs after the fork, so only the child's standard output is redirected.
        std::FILE* out = std::freopen(file.c_str(), "w", stdout);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        if (!out) ::_exit(120);
        ::execl("/bin/bash", "bash", "-c", program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has ended by now, so its output is complete. Stream buffer iterators keep blanks
    // and line feeds, which the test of a path with a line feed depends on.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    return text;
}

TEST(UpdateLaunchPlan, ScriptIsTheBootstrapText) {
    // With set -e and pipefail a failed check ends the script, so the order matters: engine,
    // folders, status, then the copy. In the mode test 18 is octal 022, the write bits of group
    // and others: mode 755 gives 0 and passes, 775 gives 16 and stops. The engine is checked again
    // after copying because the copy is what exec runs.
    const std::string expected = R"SCRIPT(set -euo pipefail
unset BASH_ENV ENV CDPATH GLOBIGNORE
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
[[ "$(/usr/bin/id -u)" == '0' ]] || exit 1
engine='/Applications/Ostrel.app/Contents/MacOS/OstrelUpdater'
target='/tmp/it'\''s/Ostrel.app'
updates='/Library/Application Support/OstrelUpdates'
require_dir() {
    [[ -d "$1" && ! -L "$1" && "$(/usr/bin/stat -c %u "$1")" == '0' ]] || exit 1
    local mode
    mode="$(/usr/bin/stat -c %a "$1")"
    (( (8#$mode & 18) == 0 )) || exit 1
}
require_engine() {
    [[ -f "$1" && ! -L "$1" && "$(/usr/bin/stat -c %h "$1")" == '1' ]] || exit 1
    [[ "$(/usr/bin/shasum -a 256 "$1" | /usr/bin/awk '{print $1}')" == '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' ]] || exit 1
    /usr/bin/codesign --verify --strict --all-architectures -R '=anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "com.morvatek.kaltro.development"' "$1"
}
require_engine "$engine"
require_dir '/Library'
require_dir '/Library/Application Support'
[[ -e "$updates" || -L "$updates" ]] || /bin/mkdir -m 755 "$updates"
require_dir "$updates"
if [[ -e "$updates/status.json" || -L "$updates/status.json" ]]; then
    [[ -f "$updates/status.json" && ! -L "$updates/status.json" && "$(/usr/bin/stat -c %u "$updates/status.json")" == '0' ]] || exit 1
    /usr/bin/jq -r .updating "$updates/status.json" | /usr/bin/grep -qx false
fi
[[ ! -e "$updates/max-transfer.json" && ! -L "$updates/max-transfer.json" ]] || exit 1
folder="$updates/engine-$(/usr/bin/tr a-f A-F </proc/sys/kernel/random/uuid)"
/bin/mkdir -m 700 "$folder"
require_dir "$folder"
/usr/bin/timeout 60 /bin/cp --no-dereference -- "$engine" "$folder/OstrelUpdater"
/bin/chmod 755 "$folder/OstrelUpdater"
[[ "$(/usr/bin/stat -c %u "$folder/OstrelUpdater")" == '0' ]] || exit 1
require_engine "$folder/OstrelUpdater"
# Already authorized root; normalize real/effective uid and gid before
# the immutable engine's own identity checks, without another prompt.
exec /usr/bin/sudo -n -u root -g root -- "$folder/OstrelUpdater" --install "$target" 91 4321 501)SCRIPT";
    // The quote in it's comes out as '\'', which closes the quoted text, adds an escaped quote and
    // opens it again. Builds 90 and 91 are both passed, but only 91 appears in the text, followed
    // by process 4321 and user 501.
    const std::string script = UpdateLaunchPlan::script("/Applications/Ostrel.app/Contents/MacOS/OstrelUpdater",
                                                        "/tmp/it's/Ostrel.app", 90, 91, 4321, 501, engineDigest);
    EXPECT_EQ(script, expected);
    // 38 lines joined by 37 line feeds, with none after the exec line.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 37);
}

TEST(UpdateLaunchPlan, ScriptRefusesRequestsOutOfRange) {
    // The defaults form a valid request, so each row changes only what it names and the refusal
    // can be put down to that field.
    struct Case {
        const char* name;
        std::string engine = "/a/OstrelUpdater", target = "/b/Ostrel.app";
        std::int64_t current = 90, build = 91, pid = 2, user = 1;
        std::string sha = engineDigest;
        const char* sentence = UpdateLaunchPlan::invalidRequest;
    };
    // 4294967295 is 2^32 - 1, which as a 32-bit user id equals -1, the value system calls take as
    // no id. The explicit length 4 keeps the NUL inside the string, where the plain constructor
    // would stop at "/a". A NUL has its own sentence, different from that of the other rows.
    const std::vector<Case> cases = {
        {.name = "relative engine", .engine = "a/OstrelUpdater"},
        {.name = "relative target", .target = "Ostrel.app"},
        {.name = "empty target", .target = ""},
        {.name = "current below 76", .current = 75, .build = 91},
        {.name = "same build", .build = 90},
        {.name = "older build", .build = 89},
        {.name = "pid 1", .pid = 1},
        {.name = "user 0", .user = 0},
        {.name = "user too large", .user = 4294967295LL},
        {.name = "short digest", .sha = engineDigest.substr(1)},
        {.name = "upper-case digest", .sha = "A" + engineDigest.substr(1)},
        {.name = "NUL in engine", .engine = std::string("/a\0b", 4), .sentence = UpdateLaunchPlan::invalidPath},
        {.name = "NUL in target", .target = std::string("/a\0b", 4), .sentence = UpdateLaunchPlan::invalidPath},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(
                      [&] { UpdateLaunchPlan::script(c.engine, c.target, c.current, c.build, c.pid, c.user, c.sha); }),
                  c.sentence)
            << c.name;
    }
    // The edges that are allowed.
    EXPECT_NO_THROW(UpdateLaunchPlan::script("/e", "/t", 76, 77, 2, 4294967294LL, engineDigest));
    // Length 6 covers echo, the NUL and the x, so the command is refused rather than cut off at
    // the NUL.
    EXPECT_EQ(failureOf([] { UpdateLaunchPlan::authorizationCommand(std::string("echo\0x", 6)); }),
              UpdateLaunchPlan::invalidPath);
}

// Both levels of quoting, undone by a real bash: the script's own assignment of the paths, and the
// command that hands the whole script to bash again, as the authorization runs it through /bin/sh -c.
TEST(UpdateLaunchPlan, QuotingSurvivesARealShell) {
    // Each path holds something a shell would change if quoting failed: a blank, quotes, a
    // backslash, substitutions, a variable, a wildcard or a line feed.
    const std::vector<std::string> paths = {
        "/tmp/plain", "/tmp/it's here", "/tmp/''\\'", "/tmp/$(touch /tmp/pwned) `id` $HOME \"x\" \\n *", "/tmp/new\nline",
    };
    fs::path out = fs::temp_directory_path() / ("launch-plan-cmd-" + std::to_string(::getpid()));
    for (const auto& path : paths) {
        // The /e prefix makes the two paths differ, so swapped assignments would show up.
        std::string script = UpdateLaunchPlan::script("/e" + path, path, 90, 91, 4321, 501, engineDigest);
        // Keep the two assignments (a path may hold a line feed, so cut by position) and print them back.
        auto begin = script.find("\nengine=") + 1;
        // The search finds the line feed before updates=, so the cut leaves that line feed out and
        // the next line puts one back to end the target assignment.
        auto end = script.find("\nupdates=");
        const std::string assignments = script.substr(begin, end - begin) + "\n";
        EXPECT_EQ(bashOutput(assignments + "printf '%s|%s' \"$engine\" \"$target\""), "/e" + path + "|" + path) << path;

        // Output left by the previous path would otherwise be read as the result for this one.
        fs::remove(out);
        // The command's result is collected from a file, because it runs in the background and may
        // still be working when the shell returns.
        std::string inner =
            assignments + "printf '%s|%s' \"$engine\" \"$target\" > " + UpdateLaunchPlan::quoted(out.string());
        std::string command = UpdateLaunchPlan::authorizationCommand(inner);
        // rfind with position 0 matches only at the start. env -i empties the environment, so the
        // inner bash sees just the PATH given here.
        ASSERT_EQ(command.rfind("/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin /bin/bash -c '", 0), 0u);
        // std::system starts a shell of its own, so the command is quoted once more to reach the
        // inner /bin/sh -c as a single argument.
        ASSERT_EQ(std::system(("/bin/sh -c " + UpdateLaunchPlan::quoted(command)).c_str()), 0);
        // The job runs in the background: wait for its file.
        std::string seen;
        ostrel::testing::eventually([&] {
            std::ifstream in(out);
            seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // The redirection creates the file before printf writes to it, so its existence alone
            // would be too early a sign.
            return !seen.empty();
        });
        EXPECT_EQ(seen, "/e" + path + "|" + path) << path;
    }
    fs::remove(out);
    // One of the paths contains a touch of this file as a command substitution. The file would
    // exist if any shell on the way had expanded it.
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST(UpdateLaunchPlan, PrepareRefusesABundleOutsideApplicationsBeforeSignatureWork) {
    // None of these exist: a signature check would fail with another sentence first.
    UpdateSignature::Checks checks;
    bool assessed = false;
    checks.assess = [&](const std::string&) { assessed = true; };
    // The second path begins with the right bundle but resolves to /Applications/Other.app, so
    // comparing only the beginning would let it through. The others have a wrong folder, a wrong
    // name or no leading slash.
    for (const char* bundle : {"/tmp/Ostrel.app", "/Applications/Ostrel.app/../Other.app", "/Applications/Kaltro.app",
                               "Applications/Ostrel.app", "/Users/me/Applications/Ostrel.app"}) {
        EXPECT_EQ(failureOf(
                      [&] { UpdateLaunchPlan::prepare(bundle, 90, "/tmp/u/Ostrel.app", 91, 100, 501, true, checks); }),
                  UpdateLaunchPlan::notInApplications)
            << bundle;
    }
    // Shows the order of the steps: the place is refused before the assess check is called.
    EXPECT_FALSE(assessed);
    // The same place written another way is accepted by the first step and reaches the signature work.
    for (const char* bundle : {"/Applications/Ostrel.app/", "/Applications/./Ostrel.app"})
        EXPECT_NE(failureOf(
                      [&] { UpdateLaunchPlan::prepare(bundle, 90, "/tmp/u/Ostrel.app", 91, 100, 501, true, checks); }),
                  UpdateLaunchPlan::notInApplications)
            << bundle;
}

TEST(UpdateLaunchPlan, HashAndDigestComparisons) {
    using Bytes = std::optional<std::vector<std::uint8_t>>;
    const Bytes empty = std::vector<std::uint8_t>{}, one = std::vector<std::uint8_t>{1},
                two = std::vector<std::uint8_t>{2};
    EXPECT_NO_THROW(UpdateLaunchPlan::requireMatchingRunningHash(one, one));
    // Equal values are not enough: two missing or two empty hashes are refused as well, since they
    // prove nothing about the running program. The lambda names its captures anew because not
    // every compiler captures structured bindings directly.
    for (const auto& [running, installed] : std::vector<std::pair<Bytes, Bytes>>{{std::nullopt, std::nullopt},
                                                                                 {empty, empty},
                                                                                 {one, two},
                                                                                 {one, std::nullopt}})
        EXPECT_EQ(failureOf([&running = running, &installed = installed] {
                      UpdateLaunchPlan::requireMatchingRunningHash(running, installed);
                  }),
                  UpdateLaunchPlan::runningDiffers);

    EXPECT_NO_THROW(UpdateLaunchPlan::requireEngineMatchesAdmission(engineDigest, engineDigest));
    // A missing, an empty and a differing digest all get the same sentence, so having no expected
    // digest never counts as a match.
    for (const auto& expected : std::vector<std::optional<std::string>>{std::nullopt, std::string(), "ff"})
        EXPECT_EQ(failureOf([&] { UpdateLaunchPlan::requireEngineMatchesAdmission(expected, engineDigest); }),
                  UpdateLaunchPlan::updaterChanged);
}

} // namespace
} // namespace ostrel
