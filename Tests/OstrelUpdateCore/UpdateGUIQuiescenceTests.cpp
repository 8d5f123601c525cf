/*
 * Tests how running copies of the GUI program are found, asked to quit with SIGTERM and waited for
 * before an update goes on. Most tests run the stop loop against a simulated process table with
 * its own clock, so the ten-second limit passes without real waiting. In each pass the loop lists
 * ids, inspects them, and looks at a match again just before signalling it. The last two tests use
 * the real system: one compares a snapshot with the test process itself, the other ends a real
 * child process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "OstrelUpdateCore/UpdateGUIQuiescence.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/Eventually.hpp"

namespace ostrel {
namespace {

using testing::failureOf;

const std::string kaltroImage = "/Applications/Ostrel.app/Contents/MacOS/Kaltro";
const std::string reopened = "A Ostrel process reopened during the update. Quit Ostrel before trying again.";

// The defaults describe a process that stop is meant to end. The start time is part of the
// identity, so changing only `started` makes a new incarnation under the same id.
UpdateGUIProcess process(std::int32_t pid, std::uint32_t user = 501, std::string path = kaltroImage,
                         std::uint64_t started = 1000) {
    return UpdateGUIProcess{pid, user, std::move(path), started, 250};
}

// A process table behind the closures of `stop`. By default a signalled process ignores SIGTERM and
// every pause advances the clock by 50 ms.
struct FakeMachine {
    // Being an ordered map, it lists ids in ascending order, which the refusal test below relies
    // on.
    std::map<std::int32_t, UpdateGUIProcess> table;
    // Simulated clock in seconds, moved forward only by a pause.
    double now = 500;
    int lists = 0, inspections = 0, clockReads = 0, pauses = 0;
    // Ids in the order they were signalled, including attempts that then failed.
    std::vector<std::int32_t> terminated;
    std::function<int(std::int32_t)> onTerminate = [](std::int32_t) { return 0; }; // the errno to fail with, or 0
    std::function<void()> onPause = [] {};
    // Called on the second look at a pid within a pass (just before the signal).
    std::function<void(std::int32_t)> beforeSignal = [](std::int32_t) {};

    // Runs the real stop loop against the table and returns its failure sentence, or an empty
    // string when it finished.
    std::string stop(const std::string& path = kaltroImage, std::uint32_t user = 501) {
        // Counts inspections per id within one pass; the listing clears it, as it marks the start
        // of a pass.
        std::map<std::int32_t, int> looks;
        return failureOf([&] {
            UpdateGUIQuiescence::stop(
                path, user,
                [&] {
                    ++lists;
                    looks.clear();
                    std::vector<std::int32_t> ids;
                    for (const auto& [pid, entry] : table) ids.push_back(pid);
                    return ids;
                },
                [&](std::int32_t pid) -> std::optional<UpdateGUIProcess> {
                    ++inspections;
                    // The hook runs before the lookup, so a change it makes is already visible to
                    // this second look.
                    if (++looks[pid] == 2) beforeSignal(pid);
                    auto found = table.find(pid);
                    if (found == table.end()) return std::nullopt;
                    return found->second;
                },
                [&](std::int32_t pid) -> std::int32_t {
                    terminated.push_back(pid);
                    int error = onTerminate(pid);
                    // Mirrors kill, which returns -1 and leaves the cause in errno; the loop tells
                    // a vanished process from a refusal by that value.
                    errno = error;
                    return error ? -1 : 0;
                },
                [&] {
                    ++clockReads;
                    return now;
                },
                [&] {
                    ++pauses;
                    now += 0.05;
                    onPause();
                });
        });
    }
};

// User and full path must both match. The third entry merely begins with the right path, so a
// prefix comparison would wrongly end it.
TEST(UpdateGUIQuiescence, LeavesOtherUsersAndOtherProgramsAloneAndReturnsWhenNoneMatch) {
    FakeMachine machine;
    machine.table = {{200, process(200, 502)},
                     {201, process(201, 501, "/Applications/Other.app/Contents/MacOS/Kaltro")},
                     {202, process(202, 501, kaltroImage + "2")}};
    EXPECT_EQ(machine.stop(), "");
    EXPECT_EQ(machine.lists, 1);
    EXPECT_TRUE(machine.terminated.empty());
    EXPECT_EQ(machine.pauses, 0);
}

// User 0, a relative path and an empty path are each refused, and the zero sum shows that not even
// the process list was read.
TEST(UpdateGUIQuiescence, RefusesAnInvalidIdentityBeforeAnyClosure) {
    for (const auto& [path, user] :
         std::vector<std::pair<std::string, std::uint32_t>>{{kaltroImage, 0},
                                                            {"Applications/Ostrel.app/Contents/MacOS/Kaltro", 501},
                                                            {"", 501}}) {
        FakeMachine machine;
        machine.table = {{100, process(100)}};
        EXPECT_EQ(machine.stop(path, user), "Invalid Ostrel process identity.");
        EXPECT_EQ(machine.lists + machine.inspections + machine.clockReads + machine.pauses, 0);
    }
}

// One signal per incarnation is the rule: a process that is slow to quit is waited for, while a
// restarted one is signalled anew.
TEST(UpdateGUIQuiescence, SignalsEachIncarnationOnceAndWaitsForItToQuit) {
    FakeMachine obeying;
    obeying.table = {{100, process(100)}, {200, process(200, 502)}};
    obeying.onTerminate = [&](std::int32_t pid) {
        obeying.table.erase(pid);
        return 0;
    };
    EXPECT_EQ(obeying.stop(), "");
    EXPECT_EQ(obeying.terminated, std::vector<std::int32_t>{100});
    // The first pass signals, and the second finds no match and ends the loop.
    EXPECT_EQ(obeying.lists, 2);

    // Started again under the same id after quitting: a new incarnation gets its own signal.
    FakeMachine restarted;
    restarted.table = {{100, process(100)}};
    restarted.onTerminate = [&](std::int32_t pid) {
        restarted.table.erase(pid);
        return 0;
    };
    // The first pause brings id 100 back with start time 1001 in place of 1000. The second pass
    // signals it, which makes two entries for the same id, and the third pass finds nothing.
    restarted.onPause = [&] {
        if (restarted.pauses == 1) restarted.table = {{100, process(100, 501, kaltroImage, 1001)}};
    };
    EXPECT_EQ(restarted.stop(), "");
    EXPECT_EQ(restarted.terminated, (std::vector<std::int32_t>{100, 100}));

    // The default process ignores the signal, so the loop runs into its time limit after a single
    // signal.
    FakeMachine ignoring;
    ignoring.table = {{100, process(100)}};
    EXPECT_EQ(ignoring.stop(), reopened);
    EXPECT_EQ(ignoring.terminated, std::vector<std::int32_t>{100});
    // Adding 0.05 repeatedly is inexact in binary, so the deadline may be crossed one pause
    // earlier or later.
    EXPECT_NEAR(ignoring.pauses, 200, 1); // 10 s in 50-ms pauses
}

TEST(UpdateGUIQuiescence, NeverSignalsARecycledIdAndTellsAVanishedProcessFromARefusal) {
    // Between the listing and the signal, id 100 ends and is reused by another program.
    FakeMachine recycled;
    recycled.table = {{100, process(100)}};
    // User and path stay the same and only the start time changes to 2000, so the comparison of
    // start times is what holds back the signal.
    recycled.beforeSignal = [&](std::int32_t pid) { recycled.table[pid] = process(pid, 501, kaltroImage, 2000); };
    // Emptying the table lets the next pass finish; otherwise it would list the replacement as a
    // new incarnation and signal that.
    recycled.onPause = [&] { recycled.table.clear(); };
    EXPECT_EQ(recycled.stop(), "");
    EXPECT_TRUE(recycled.terminated.empty());

    FakeMachine vanished;
    vanished.table = {{100, process(100)}};
    // The process ends just as it is signalled. ESRCH then means the goal is reached, so the loop
    // carries on without an error.
    vanished.onTerminate = [&](std::int32_t pid) {
        vanished.table.erase(pid);
        return ESRCH;
    };
    EXPECT_EQ(vanished.stop(), "");
    EXPECT_EQ(vanished.terminated.size(), 1u);

    FakeMachine forbidden;
    forbidden.table = {{100, process(100)}, {101, process(101)}};
    // EPERM will not go away by waiting, so stop fails at once: id 101 is never signalled and
    // there is no pause.
    forbidden.onTerminate = [](std::int32_t) { return EPERM; };
    EXPECT_EQ(forbidden.stop(), "Please quit Ostrel and try the update again.");
    EXPECT_EQ(forbidden.terminated, std::vector<std::int32_t>{100});
    EXPECT_EQ(forbidden.pauses, 0);
}

// Ids of 0 and below give no snapshot; for kill they would address process groups and not one
// process.
TEST(UpdateGUIQuiescence, SnapshotAndPidsReadTheMachine) {
    EXPECT_FALSE(UpdateGUIQuiescence::snapshot(0));
    EXPECT_FALSE(UpdateGUIQuiescence::snapshot(-1));
    auto self = UpdateGUIQuiescence::snapshot(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->user, ::geteuid());
    EXPECT_EQ(self->path, std::filesystem::read_symlink("/proc/self/exe").string());
    // Start time is read by a second route and must agree to the microsecond, since stop tells
    // incarnations apart by it.
    auto started = process::startTime(::getpid());
    ASSERT_TRUE(started);
    EXPECT_EQ(self->startedSeconds, started->seconds);
    EXPECT_EQ(self->startedMicroseconds, started->microseconds);
    auto ids = UpdateGUIQuiescence::pids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
}

// The defaults end a real process: a copy of `sleep` at a path of its own, so nothing else on the
// machine matches, run as an ordinary user.
TEST(UpdateGUIQuiescence, StopEndsARealCopyOfTheProgram) {
    // The folder is opened to mode 0755 so that the child can still reach the copy after it has
    // given up root.
    testing::TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string copy = folder / "Kaltro";
    std::filesystem::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    // Stop refuses user 0, so under root the child has to run as another user, here 65534.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped first, because after setuid the process may no longer change it.
        // _exit leaves without running the exit handlers or flushing the buffers inherited from
        // the test program.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(user) != 0)) ::_exit(2);
        ::execl(copy.c_str(), copy.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(3);
    }
    // Until it has replaced its image the child still runs the test program.
    ostrel::testing::eventually([&] {
        // Stopping before the image is replaced would find no match for the path and return
        // without sending a signal.
        auto seen = UpdateGUIQuiescence::snapshot(child);
        return seen && seen->path == copy;
    });
    // The child is not reaped until the waitpid below, so stop has to return while the ended
    // process is still a zombie.
    EXPECT_EQ(failureOf([&] { UpdateGUIQuiescence::stop(copy, user); }), "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit codes 2 and 3, or sleep running to its end, would show as a normal exit, so this proves
    // that SIGTERM ended the child.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

} // namespace
} // namespace ostrel
