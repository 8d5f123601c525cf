// The launchd stand-in end to end: runsvdir and the test build of the broker (fake authority) in a
// private mount namespace, a signed test application in /Applications whose main executable calls
// service management and authorization, and a job program whose starts are logged.
#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/CodeSigning/Signing.hpp"
#include "Platform/Launchd/Protocol.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LaunchdStandIn.hpp"
#include "Tests/Support/PrivateNamespace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace cs = codesigning;
using namespace std::chrono_literals;

// Real system paths, so nothing may be written to them before SetUp has entered the private
// namespace.
const fs::path testApp = "/Applications/Test.app";
const fs::path ostrelApp = "/Applications/Ostrel.app";
const std::string jobLabel = "com.example.job";
// Serves at once as the helper's file name, its job label and its bundle identifier.
const std::string legacy(FanControlIdentity::legacyHelper);
constexpr uid_t nobody = 65534;

// A missing file reads as empty text, which starts() and processState() rely on. Reading to the
// end instead of asking for the size also makes it work for /proc.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Overwriting keeps the mode and owner the file already had. The stream is a temporary, so the
// text is flushed and the file closed before the next statement can start a program that reads it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Names Driver as the main executable, so both applications must place their copy of the driver
// under that name in Contents/MacOS.
std::string info(const std::string& identifier) {
    return plist("<key>CFBundleExecutable</key><string>Driver</string>\n<key>CFBundleIdentifier</key><string>" +
                 identifier + "</string>\n");
}

struct Outcome {
    // Stays -1 when the program was killed by a signal or could not be waited for, so a test that
    // expects 1 tells a refusal from a crash.
    int exit = -1;
    std::string output;
};

// Runs a program (as `uid` when given) and keeps its standard output.
Outcome run(const fs::path& program, const std::vector<std::string>& arguments, std::optional<uid_t> uid = std::nullopt) {
    // Owns the strings that argv points into, so it must not change once argv is being filled.
    // Both are built before the fork, which leaves the child with little more than system calls to
    // make.
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the user changes, so an unprivileged program can still write to a file
        // that root created. There is one file for all runs, so two runs must not overlap.
        int out = ::open("/tmp/driver.out", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(out, 1);
        // The group goes first: after setuid the process would no longer have the right to change
        // it. 126 marks a failure here and 127 a failed exec, both distinct from the 1 of a
        // refusal.
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome result;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the child has ended, so the output is complete. The trailing newlines are dropped
    // next so that callers can compare with a bare word.
    result.output = readFile("/tmp/driver.out");
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result;
}

using testing::eventually;
using testing::holdsFor;

struct Start {
    pid_t pid = 0;
    long long at = 0; // monotonic milliseconds
};

// Rereads the whole log at each call and stops at the first incomplete entry. Without a log the
// list is empty, which is how the tests see that the job has never started.
std::vector<Start> starts() {
    std::vector<Start> out;
    std::istringstream lines(readFile("/tmp/job.log"));
    std::string word;
    Start start;
    while (lines >> word >> start.pid >> start.at) out.push_back(start);
    return out;
}

// Signal 0 only asks whether the process exists. A dead child that nobody has reaped still counts
// as alive, so false means the job is gone and collected.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The program name stands in parentheses and may itself hold spaces or a ')', so the search is for
// the last one: in "12 (a) b) T 1" the state T is two characters after it. '?' means the process
// is gone.
char processState(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class LaunchdSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in runs as root";
        // Comes before everything that touches the disk: the steps below write to /etc and
        // /Applications.
        std::string error = testing::enterPrivateNamespace({OSTREL_SOURCE_TREE, OSTREL_BUILD_TREE});
        ASSERT_TRUE(error.empty()) << error;
        // Makes key_ the known maker for the team that both applications are signed under, so what
        // is signed with it below can be accepted.
        cs::trustMaker("/etc/ostrel/trust", FanControlIdentity::team, key_);
        makeTestApp();
        makeOstrelApp(legacy);
        // Refusal is the starting answer, so a test that needs consent has to ask for it.
        standIn_.authority("deny");
        error = standIn_.start();
        ASSERT_TRUE(error.empty()) << error;
    }

    // Test.app: the driver as main executable, the job inside, and its lists.
    void makeTestApp() {
        const fs::path daemons = testApp / "Contents/Library/LaunchDaemons";
        writeFile(testApp / "Contents/Info.plist", info("com.example.test"));
        fs::create_directories(testApp / "Contents/MacOS");
        // copy_file throws when the target exists, so this counts on there being no Test.app yet.
        // makeOstrelApp is called again within a test and therefore clears its folder first.
        fs::copy_file(OSTREL_TEST_DRIVER, testApp / "Contents/MacOS/Driver");
        fs::copy_file(OSTREL_TEST_JOB, testApp / "Contents/MacOS/Job");
        cs::signProgram(testApp / "Contents/MacOS/Job", "com.example.job", FanControlIdentity::team, "", key_);
        // Both times are 2 s to keep the tests short; the checks on restart gaps and on stopping
        // time are measured against them.
        writeFile(daemons / "com.example.job.plist",
                  plist("<key>Label</key><string>com.example.job</string>\n"
                        "<key>BundleProgram</key><string>Contents/MacOS/Job</string>\n"
                        "<key>MachServices</key><dict><key>com.example.job</key><true/></dict>\n"
                        "<key>ThrottleInterval</key><integer>2</integer>\n"
                        "<key>ExitTimeOut</key><integer>2</integer>\n"));
        // A valid list whose program lies outside the bundle: registering it must fail, yet the
        // same content loads through bootstrap once it is copied to /Library/LaunchDaemons.
        writeFile(daemons / "com.example.outside.plist",
                  plist("<key>Label</key><string>com.example.outside</string>\n"
                        "<key>Program</key><string>/usr/bin/sleep</string>\n<key>KeepAlive</key><true/>\n"));
        // Relative in form only: from /Applications/Test.app/Contents the three steps up lead to
        // Test.app, /Applications and /, which leaves /usr/bin/sleep.
        writeFile(daemons / "com.example.escape.plist",
                  plist("<key>Label</key><string>com.example.escape</string>\n"
                        "<key>BundleProgram</key><string>Contents/../../../usr/bin/sleep</string>\n"
                        "<key>KeepAlive</key><true/>\n"));
        // Signed last, because the seal covers the files written above; changing a list afterwards
        // must make registration fail.
        cs::signBundle(testApp, "com.example.test", FanControlIdentity::team, key_);
    }

    // Ostrel.app: the driver signed as the application, and the legacy helper signed as `helperId`.
    void makeOstrelApp(const std::string& helperId) {
        fs::remove_all(ostrelApp);
        writeFile(ostrelApp / "Contents/Info.plist", info(std::string(FanControlIdentity::app)));
        fs::create_directories(ostrelApp / "Contents/MacOS");
        fs::copy_file(OSTREL_TEST_DRIVER, ostrelApp / "Contents/MacOS/Driver");
        const fs::path helper = ostrelApp / "Contents/Library/LaunchServices" / legacy;
        fs::create_directories(helper.parent_path());
        fs::copy_file(OSTREL_HELPER, helper);
        // The identifier in the signature comes from the caller, while the one in the embedded
        // list is always the legacy name, so a test can make the two disagree. SMAuthorizedClients
        // states which callers may install the helper.
        cs::signProgram(helper, helperId, FanControlIdentity::team,
                        plist("<key>CFBundleIdentifier</key><string>" + legacy +
                              "</string>\n<key>SMAuthorizedClients</key><array><string>" +
                              FanControlIdentity::clientRequirement() + "</string></array>\n"),
                        key_);
        // Follows the helper's own signing, which changes a file inside the bundle.
        cs::signBundle(ostrelApp, FanControlIdentity::app, FanControlIdentity::team, key_);
    }

    Outcome driver(const std::vector<std::string>& arguments, std::optional<uid_t> uid = std::nullopt,
                   const fs::path& app = testApp) {
        return run(app / "Contents/MacOS/Driver", arguments, uid);
    }
    // Any failure of launchctl reads as not loaded, also while the broker is restarting, so a
    // check across a restart has to be repeated.
    bool loaded(const std::string& label) { return standIn_.launchctl({"print", "system/" + label}).exit == 0; }
    // Sets how the job program behaves; the tests write it before running() so that the first
    // start already follows it.
    void mode(const std::string& text) { writeFile("/tmp/job.mode", text); }

    // Registered and approved, with its first start seen.
    Start running() {
        // Checks with EXPECT because ASSERT cannot be used in a function that returns a value.
        // When no start is seen, the caller gets a Start with pid 0.
        EXPECT_EQ(driver({"register", "com.example.job.plist"}).output, "registered");
        EXPECT_EQ(standIn_.launchctl({"approve", "system/" + jobLabel}).exit, 0);
        EXPECT_TRUE(eventually([] { return !starts().empty(); }));
        return starts().empty() ? Start{} : starts().back();
    }

    cs::SigningKey key_ = cs::SigningKey::generate();
    testing::LaunchdStandIn standIn_{OSTREL_BROKER, OSTREL_LAUNCHCTL};
};

TEST_F(LaunchdSystem, ARegisteredDaemonWaitsForApprovalThenRunsFromItsBundle) {
    // The driver prints the status as a number: 0 not registered, 1 enabled, 2 waiting for
    // approval, 3 no such list in the bundle.
    EXPECT_EQ(driver({"status", "com.example.job.plist"}).output, "0");
    EXPECT_EQ(driver({"status", "com.example.none.plist"}).output, "3");
    ASSERT_EQ(driver({"register", "com.example.job.plist"}).output, "registered");
    EXPECT_EQ(driver({"status", "com.example.job.plist"}).output, "2");
    // That nothing happens can only be shown over a stretch of time, hence half a second without a
    // start.
    EXPECT_TRUE(holdsFor([&] { return starts().empty(); }, 500ms));
    EXPECT_FALSE(loaded(jobLabel));

    EXPECT_NE(standIn_.launchctl({"approve", "system/com.example.unknown"}).exit, 0) << "approve needs a registration";
    EXPECT_EQ(run(OSTREL_LAUNCHCTL, {"approve", "system/" + jobLabel}, nobody).exit, 1) << "approve is root's";
    ASSERT_EQ(standIn_.launchctl({"approve", "system/" + jobLabel}).exit, 0);
    EXPECT_EQ(driver({"status", "com.example.job.plist"}).output, "1");
    ASSERT_TRUE(eventually([] { return !starts().empty(); }));
    EXPECT_TRUE(loaded(jobLabel));
    // Noted now, because after unregistering the test needs the number of the process that should
    // be gone.
    const pid_t pid = starts().back().pid;

    EXPECT_EQ(driver({"unregister", "com.example.job.plist"}).output, "unregistered");
    EXPECT_FALSE(alive(pid)) << "unregister returns once the job has stopped";
    EXPECT_FALSE(loaded(jobLabel));
    EXPECT_EQ(driver({"status", "com.example.job.plist"}).output, "0");
}

TEST_F(LaunchdSystem, ThePromptApprovesOnlyWhenTheAuthorityGrants) {
    ASSERT_EQ(driver({"register", "com.example.job.plist"}, nobody).output, "registered");
    // Grant comes last: the three other answers must leave the job waiting, so each can follow the
    // one before without registering again, whereas an approval would stay.
    for (const auto& [answer, state] : {std::pair{"deny", "2"}, {"cancel", "2"}, {"none", "2"}, {"grant", "1"}}) {
        standIn_.authority(answer);
        EXPECT_EQ(driver({"approve", "com.example.job.plist"}, nobody).output, state) << answer;
    }
    EXPECT_TRUE(eventually([] { return !starts().empty(); }));
}

TEST_F(LaunchdSystem, AnExitingJobIsRestartedAfterItsThrottleInterval) {
    mode("exit");
    running();
    ASSERT_TRUE(eventually([] { return starts().size() >= 3; }));
    // Never sooner than its 2 s, and not after the 10 s that a job without the key waits.
    auto seen = starts();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // The 100 ms below the 2 s interval allow for delays between a start and its log entry:
        // starts logged at 1000 and 2950 are 1950 apart and pass.
        EXPECT_GE(seen[i].at - seen[i - 1].at, 1900) << "start " << i;
        EXPECT_LT(seen[i].at - seen[i - 1].at, 9000) << "start " << i;
    }
}

TEST_F(LaunchdSystem, AStoppedJobStaysStoppedUntilKickstartReplacesIt) {
    const Start first = running();
    ASSERT_EQ(standIn_.launchctl({"kill", "SIGSTOP", "system/" + jobLabel}).exit, 0);
    EXPECT_TRUE(eventually([&] { return processState(first.pid) == 'T'; }));
    // A stopped process has not exited, so it must not be taken for a dead job and replaced.
    EXPECT_TRUE(holdsFor([] { return starts().size() == 1; }, 1500ms));

    // Replacing it takes SIGKILL, which ends even a stopped process; a SIGTERM would stay pending
    // until the process was continued.
    ASSERT_EQ(standIn_.launchctl({"kickstart", "-k", "system/" + jobLabel}).exit, 0);
    ASSERT_TRUE(eventually([] { return starts().size() == 2; }));
    EXPECT_FALSE(alive(first.pid));
    EXPECT_TRUE(alive(starts().back().pid));
}

// A kickstart never waits for a termination request to be obeyed: a job that ignores SIGTERM is
// replaced at once. Signals and status need a known job, and signals need root.
TEST_F(LaunchdSystem, KickstartKillsOutrightAndUnknownJobsAreRefused) {
    mode("ignore-term");
    const Start first = running();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(standIn_.launchctl({"kickstart", "-k", "system/" + jobLabel}).exit, 0);
    // Below the job's 2 s ExitTimeOut, so a kickstart that sent SIGTERM first and waited it out
    // would be too slow to pass.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_FALSE(alive(first.pid));
    ASSERT_TRUE(eventually([] { return starts().size() == 2; }));

    EXPECT_NE(run(OSTREL_LAUNCHCTL, {"kill", "SIGSTOP", "system/" + jobLabel}, nobody).exit, 0) << "root only";
    // The refused signal must also have had no effect, which the exit code alone would not show.
    EXPECT_NE(processState(starts().back().pid), 'T');
    for (const std::vector<std::string>& verb :
         std::vector<std::vector<std::string>>{{"kill", "SIGCONT", "system/com.example.unknown"},
                                               {"kickstart", "-k", "system/com.example.unknown"},
                                               {"print", "system/com.example.unknown"}})
        EXPECT_NE(standIn_.launchctl(verb).exit, 0) << verb.front();
    EXPECT_TRUE(loaded(jobLabel));
}

TEST_F(LaunchdSystem, BootstrapLoadsOnlyAProtectedListAndOnlyOnce) {
    const fs::path source = testApp / "Contents/Library/LaunchDaemons/com.example.outside.plist";
    const fs::path list = "/Library/LaunchDaemons/com.example.outside.plist";
    const std::string label = "com.example.outside";
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    // The content is sound in each case, so the refusal can only come from the link, the mode or
    // the owner.
    const std::vector<Case> refused{
        {"a link to a sound list", [&] { fs::create_symlink(source, list); }},
        {"writable by its group",
         [&] {
             fs::copy_file(source, list);
             fs::permissions(list, fs::perms(0664));
         }},
        {"another owner's",
         [&] {
             fs::copy_file(source, list);
             ASSERT_EQ(::chown(list.c_str(), nobody, nobody), 0);
         }},
    };
    fs::create_directories(list.parent_path());
    for (const auto& c : refused) {
        // Clears what the previous case planted. Removing a link leaves its target, so the source
        // list survives the first case.
        fs::remove(list);
        c.plant();
        EXPECT_NE(standIn_.launchctl({"bootstrap", "system", list.string()}).exit, 0) << c.name;
        EXPECT_FALSE(loaded(label)) << c.name;
    }
    fs::remove(list);
    fs::copy_file(source, list);
    // Set outright, so that the mode the source was created with has no say in the result.
    fs::permissions(list, fs::perms(0644));
    // Tried before root loads the list; afterwards the refusal could just as well come from the
    // label being taken.
    EXPECT_NE(run(OSTREL_LAUNCHCTL, {"bootstrap", "system", list.string()}, nobody).exit, 0) << "root only";
    EXPECT_FALSE(loaded(label));
    ASSERT_EQ(standIn_.launchctl({"bootstrap", "system", list.string()}).exit, 0);
    EXPECT_TRUE(loaded(label));
    EXPECT_NE(standIn_.launchctl({"bootstrap", "system", list.string()}).exit, 0) << "a label already loaded";
    EXPECT_EQ(standIn_.launchctl({"bootout", "system/" + label}).exit, 0);
    EXPECT_NE(standIn_.launchctl({"bootout", "system/" + label}).exit, 0) << "an unknown label";
}

TEST_F(LaunchdSystem, AsuserRefusesRootAndUnknownAccounts) {
    EXPECT_NE(standIn_.launchctl({"asuser", "0", "/usr/bin/true"}).exit, 0);
    EXPECT_NE(standIn_.launchctl({"asuser", "4000000", "/usr/bin/true"}).exit, 0);
    // The same command succeeds for an ordinary account, so the two refusals above are about the
    // account and not the command.
    EXPECT_EQ(standIn_.launchctl({"asuser", std::to_string(nobody), "/usr/bin/true"}).exit, 0);
}

TEST_F(LaunchdSystem, StoppingSendsTermThenKillAfterTheExitTimeOut) {
    mode("ignore-term");
    const Start first = running();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(standIn_.launchctl({"bootout", "system/" + jobLabel}).exit, 0);
    const auto took = std::chrono::steady_clock::now() - before;
    // The job ignores SIGTERM, so only the kill after its 2 s ExitTimeOut can end it. A shorter
    // time would mean that the grace period was cut; 100 ms are left for timing error.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, testing::scaled(testing::settleLimit));
    EXPECT_FALSE(alive(first.pid)) << "bootout returns once the job has stopped";
    EXPECT_FALSE(loaded(jobLabel));
    // Once booted out, the label is unknown again and even a signal for it is refused.
    EXPECT_NE(standIn_.launchctl({"kill", "SIGTERM", "system/" + jobLabel}).exit, 0);
}

TEST_F(LaunchdSystem, RefusedRegistrationsLeaveNothingBehind) {
    // The same signed program, but outside its bundle, for the first case.
    fs::copy_file(testApp / "Contents/MacOS/Driver", "/tmp/driver");
    struct Case {
        const char* name;
        std::function<Outcome()> attempt;
        const char* plistName;
    };
    const Case cases[] = {
        {"not a bundle's main executable",
         [] {
             return run("/tmp/driver", {"register", "com.example.job.plist"});
         },
         "com.example.job.plist"},
        {"program outside the bundle",
         [&] {
             return driver({"register", "com.example.outside.plist"});
         },
         "com.example.outside.plist"},
        {"bundle program escaping the bundle",
         [&] {
             return driver({"register", "com.example.escape.plist"});
         },
         "com.example.escape.plist"},
        {"no such list",
         [&] {
             return driver({"register", "com.example.none.plist"});
         },
         "com.example.none.plist"},
        {"one changed byte",
         [&] {
             fs::path list = testApp / "Contents/Library/LaunchDaemons/com.example.job.plist";
             std::string bytes = readFile(list);
             // The tag <integer> is 9 characters long, so this lands on the digit of the first
             // match, the ThrottleInterval. Turning 2 into 3 keeps the length and a valid list, so
             // only the broken seal can be the reason to refuse. The case stands last because the
             // bundle stays damaged.
             bytes[bytes.find("<integer>2</integer>") + 9] = '3';
             writeFile(list, bytes);
             return driver({"register", "com.example.job.plist"});
         },
         "com.example.job.plist"},
    };
    for (const Case& c : cases) {
        Outcome result = c.attempt();
        EXPECT_EQ(result.exit, 1) << c.name;
        EXPECT_NE(result.output, "registered") << c.name;
        EXPECT_FALSE(result.output.empty()) << c.name << ": a refusal says why";
        // Only a pending registration is ruled out, since the remaining status differs between
        // cases, such as 3 for a list that does not exist.
        EXPECT_NE(driver({"status", c.plistName}).output, "2") << c.name;
    }
    // No table at all, rather than an empty one: no refused attempt got as far as saving.
    EXPECT_FALSE(fs::exists(launchd::tablePath));
    EXPECT_TRUE(fs::is_empty(launchd::jobsFolder));
}

TEST_F(LaunchdSystem, BlessingInstallsTheHelperAndRemovingTakesItAway) {
    standIn_.authority("grant");
    const fs::path installed = "/Library/PrivilegedHelperTools/" + legacy;
    const fs::path list = "/Library/LaunchDaemons/" + legacy + ".plist";
    // The caller is not root, so the installation rests on the authority's grant set above.
    ASSERT_EQ(driver({"bless", legacy}, nobody, ostrelApp).output, "blessed");
    struct stat helper {};
    // lstat does not follow links, so a link at this path would show its own mode and fail the
    // check.
    ASSERT_EQ(::lstat(installed.c_str(), &helper), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so a helper installed
    // with one of them fails.
    EXPECT_EQ(helper.st_mode & 07777, 0755u);
    EXPECT_EQ(helper.st_uid, 0u);
    EXPECT_NE(readFile(list).find("<key>Program</key>"), std::string::npos);
    EXPECT_NE(readFile(list).find(installed.string()), std::string::npos);
    // The loaded job must run the installed copy, not the one inside the application.
    EXPECT_NE(standIn_.launchctl({"print", "system/" + legacy}).output.find("program = " + installed.string()),
              std::string::npos);
    EXPECT_EQ(driver({"copy", legacy}, nobody, ostrelApp).output, "loaded");

    ASSERT_EQ(driver({"remove", legacy}, nobody, ostrelApp).output, "removed");
    EXPECT_FALSE(loaded(legacy));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(driver({"copy", legacy}, nobody, ostrelApp).output, "absent");
}

TEST_F(LaunchdSystem, RefusedBlessingsLeaveNothingBehind) {
    struct Case {
        const char* name;
        const char* authority;
        std::function<Outcome()> attempt;
    };
    // Apart from the first case the authority grants, so a refusal there must come from the caller
    // or the bundle and not from missing consent. The order matters: later cases replace what
    // earlier ones left.
    const Case cases[] = {
        {"non-root caller without authorization", "deny",
         [&] {
             return driver({"bless", legacy}, nobody, ostrelApp);
         }},
        {"caller outside the authorized clients", "grant",
         [&] {
             fs::copy_file(ostrelApp / "Contents/MacOS/Driver", "/tmp/other", fs::copy_options::overwrite_existing);
             // The team and key stay the same; the program differs from the application in its
             // identifier and in lying outside a bundle.
             cs::signProgram("/tmp/other", "com.example.other", FanControlIdentity::team, "", key_);
             return run("/tmp/other", {"bless", legacy}, nobody);
         }},
        {"helper signed with another identifier", "grant",
         [&] {
             makeOstrelApp("com.example.other");
             return driver({"bless", legacy}, nobody, ostrelApp);
         }},
        {"one changed byte in the bundle", "grant",
         [&] {
             // The previous case left a helper with the wrong identifier, which would be refused
             // for that alone, so a sound application is built again first.
             makeOstrelApp(legacy);
             // A trailing space leaves the meaning of the list as it was and changes only its
             // bytes, so the seal has to catch it.
             writeFile(ostrelApp / "Contents/Info.plist", readFile(ostrelApp / "Contents/Info.plist") + " ");
             return driver({"bless", legacy}, nobody, ostrelApp);
         }},
    };
    for (const Case& c : cases) {
        standIn_.authority(c.authority);
        Outcome result = c.attempt();
        EXPECT_EQ(result.exit, 1) << c.name;
        EXPECT_NE(result.output, "blessed") << c.name;
        EXPECT_FALSE(fs::exists("/Library/PrivilegedHelperTools/" + legacy)) << c.name;
        EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/" + legacy + ".plist")) << c.name;
        EXPECT_FALSE(loaded(legacy)) << c.name;
    }
}

TEST_F(LaunchdSystem, JobsOutliveTheBrokerWhichTakesThemUpAgain) {
    const Start first = running();
    const fs::path broker = fs::path(launchd::serviceFolder) / "ostrel-launchd";
    // The control file is a named pipe. Opened without blocking, it fails at once when no
    // supervisor is reading it, where a plain open would hang the test.
    int fd = ::open((broker / "supervise/control").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "t", 1), 1); // runsv restarts the broker
    ::close(fd);
    EXPECT_TRUE(holdsFor([&] { return alive(first.pid); }, 300ms));
    // Repeated because launchctl fails until the new broker is up and has taken over the job.
    ASSERT_TRUE(eventually([&] { return loaded(jobLabel); }));
    EXPECT_EQ(driver({"status", "com.example.job.plist"}).output, "1");
    EXPECT_EQ(starts().size(), 1u) << "the running job was taken up, not started again";
}

TEST_F(LaunchdSystem, ADamagedTableIsKeptAsideAndReported) {
    // Stopped first, so that the broker meets the damaged table as it starts and is not running
    // while the file is replaced.
    standIn_.stop();
    // Cut off in the middle, so it cannot be parsed. The mode is then set to 0600, readable by its
    // owner alone.
    writeFile(std::string(launchd::tablePath), "{\"registrations\": [");
    ::chmod(std::string(launchd::tablePath).c_str(), 0600);
    ASSERT_TRUE(standIn_.start().empty());
    bool keptAside = false;
    // The end of the name varies, so the folder is searched by prefix; comparing the content shows
    // that the damaged text was kept unchanged.
    for (const auto& entry : fs::directory_iterator(launchd::rootFolder))
        keptAside = keptAside || (entry.path().filename().string().starts_with("registrations.json.damaged-") &&
                                  readFile(entry.path()) == "{\"registrations\": [");
    EXPECT_TRUE(keptAside);
    EXPECT_EQ(driver({"register", "com.example.job.plist"}).output, "registered") << "the broker serves on";
}

} // namespace
} // namespace ostrel
