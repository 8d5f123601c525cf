// A crash at every checkpoint of an install, for the installer and for its guardian (fixture:
// UpdateFixture.hpp). The checkpoints are not written down here: a traced install through the
// crash-point updater lists them, and each label after "applying" becomes a case of its own, so that
// CTest runs them in parallel.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>

#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

const fs::path labelsFile = OSTREL_CRASH_LABELS;

// The first field of every line: the labels of a trace ("LABEL\tSECONDS"), or of the matrix.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) found.push_back(line.substr(0, line.find('\t')));
    return found;
}

// Runs this binary's traced install (as a test of its own, in its own namespaces) and returns the
// labels it wrote. Only while CTest lists the cases: every case reads the list that listing left.
std::vector<std::string> matrixLabels() {
    static const std::vector<std::string> labels = [] {
        if (GTEST_FLAG_GET(list_tests) && ::geteuid() == 0) {
            const pid_t child = ::fork();
            if (child == 0) {
                const int quiet = ::open("/dev/null", O_WRONLY);
                ::dup2(quiet, 1);
                ::dup2(quiet, 2);
                ::execl("/proc/self/exe", "UpdateCrashMatrixTests", "--gtest_filter=CrashTrace.*", nullptr);
                ::_exit(127);
            }
            if (child > 0) ::waitpid(child, nullptr, 0);
        }
        std::error_code ignored;
        return fs::exists(labelsFile, ignored) ? lines(slurp(labelsFile)) : std::vector<std::string>{};
    }();
    return labels;
}

class CrashTrace : public UpdateSystem {
protected:
    std::string updaterProgram() const override { return OSTREL_CRASH_UPDATER; }
};

// The dry run: a plain install that succeeds while it records every label it reaches. The labels
// from "applying" on are the matrix.
TEST_F(CrashTrace, APlainInstallRecordsItsCheckpointsInOrder) {
    crashAt("trace /tmp/trace.txt");
    const Outcome run = install(startApplication());
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(checkAfter(), "91");
    const std::vector<std::string> trace = lines(slurp("/tmp/trace.txt"));
    const auto at = [&](const std::string& label) { return std::find(trace.begin(), trace.end(), label); };
    ASSERT_NE(at("applying"), trace.end()) << slurp("/tmp/trace.txt");
    // The replacement's own checkpoints and the later phases, in the order the install takes them.
    const std::vector<std::string> order{"applying",       "replace-files",    "before-write",   "verify-installed",
                                         "restart-helper", "ready-new-helper", "install-anchor", "handoff",
                                         "committed",      "published"};
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
    EXPECT_NE(at("removed:Contents/Resources/dropped.txt"), trace.end());
    EXPECT_NE(at("Contents/Resources/added.txt"), trace.end());

    const std::string matrix = labelsFile.string() + ".new";
    std::ofstream out(matrix, std::ios::trunc);
    for (auto label = at("applying"); label != trace.end(); ++label) out << *label << "\n";
    out.close();
    ASSERT_TRUE(out.good());
    fs::rename(matrix, labelsFile);
}

// A death at a label.
struct Crash {
    std::string label;
    bool afterCommit = false;    // the stage was already committed when the process died
    bool daemonInCharge = false; // the new daemon was restarted and the guardian told to watch only
};
void PrintTo(const Crash& c, std::ostream* out) { *out << c.label; }

std::vector<Crash> crashes() {
    std::vector<Crash> found;
    bool committed = false, daemonInCharge = false;
    for (const std::string& label : matrixLabels()) {
        committed = committed || label == "committed";
        found.push_back({label, committed, daemonInCharge});
        daemonInCharge = daemonInCharge || label == "restart-helper";
    }
    return found;
}

std::string caseName(const ::testing::TestParamInfo<Crash>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.label;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class CrashMatrix : public CrashTrace, public ::testing::WithParamInterface<Crash> {
protected:
    // The guardian's pid as the stage's process record names it.
    static pid_t guardianPid() {
        auto owners = record(activeStage() / "processes.json");
        if (!owners || !owners->contains("guardian")) return -1;
        return (*owners)["guardian"].value("pid", -1);
    }

    // The guardian is a child of the killed installer, so it ends up this namespace's child: its exit
    // status is there to be read.
    static std::optional<int> exitOf(pid_t pid) {
        std::optional<int> code;
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            30s);
        return code;
    }
};

// The installer dies: its guardian holds Max, rolls the update back or finishes the committed
// stage, reopens the application and exits 0.
class InstallerKilled : public CrashMatrix {};
TEST_P(InstallerKilled, TheGuardianFinishesWhatTheInstallerLeft) {
    const Crash& c = GetParam();
    crashAt("kill " + c.label);
    const pid_t gui = startApplication();
    const Outcome run = install(gui);
    EXPECT_EQ(run.exit, 128 + SIGKILL) << run.err;
    const std::string status = c.afterCommit ? "installed" : "rolled-back";
    EXPECT_TRUE(eventually([&] { return lastResult().value("status", "") == status; }, 180s))
        << lastResult().dump() << "\n"
        << stageRecords();
    const pid_t guardian = guardianPid();
    ASSERT_GT(guardian, 1);
    EXPECT_EQ(exitOf(guardian), std::optional<int>(0)) << slurp(activeStage() / "guard-errors.log");
    EXPECT_EQ(checkAfter(), c.afterCommit ? "91" : "90");
    EXPECT_LT(longestUncovered(), 0.5) << "a fan left forced below its maximum while nobody controlled it:\n"
                                       << uncoveredReport();
    if (c.label != "published") {
        // Once the result is out the guardian is told it is done: then nobody reopens it.
        EXPECT_TRUE(eventually([&] { return applicationRecords().size() == 2; })) << "reopened";
    }
}

// The guardian dies: the installer, finding it gone at its next check, rolls back as the owner of
// the fans; a guardian that dies after the commit no longer matters. Once the new daemon runs and the
// guardian only watches, its last heartbeat may still be fresh at the handoff: then the install ends
// installed, else it rolls back. Either way one build, whole, as the result says.
class GuardianKilled : public CrashMatrix {};
TEST_P(GuardianKilled, TheInstallerRollsBackAsOwner) {
    const Crash& c = GetParam();
    crashAt("kill-guardian " + c.label);
    const pid_t gui = startApplication();
    const Outcome run = install(gui);
    const Json result = lastResult();
    const bool installed = c.afterCommit || (c.daemonInCharge && result.value("status", "") == "installed");
    EXPECT_EQ(run.exit, installed ? 0 : 1) << run.err;
    EXPECT_EQ(result.value("status", ""), installed ? "installed" : "rolled-back") << result.dump();
    if (!installed) {
        EXPECT_EQ(result.value("message", ""), "The update could not finish. Your previous version was restored.");
        EXPECT_EQ(result.value("build", 0), 90);
    }
    EXPECT_EQ(checkAfter(), installed ? "91" : "90");
    EXPECT_LT(longestUncovered(), 0.5) << "a fan left forced below its maximum while nobody controlled it:\n"
                                       << uncoveredReport();
    EXPECT_TRUE(eventually([&] { return applicationRecords().size() == 2; })) << "reopened";
}

INSTANTIATE_TEST_SUITE_P(AtEveryLabel, InstallerKilled, ::testing::ValuesIn(crashes()), caseName);
INSTANTIATE_TEST_SUITE_P(AtEveryLabel, GuardianKilled, ::testing::ValuesIn(crashes()), caseName);
// Listed without root, or before the traced install ran, the matrix is empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(InstallerKilled);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GuardianKilled);

} // namespace
} // namespace ostrel
