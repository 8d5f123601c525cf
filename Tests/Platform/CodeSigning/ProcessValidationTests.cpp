/*
 * Starts real processes from a signed copy of the peer program and checks how they are judged
 * while their files, their mappings and the trust store change. A RunningPeer takes orders as
 * lines on its standard input and carries them out in its own time, so a test polls /proc until
 * the change shows and only then judges. The tests of repeated judgements first bring the
 * validator to a state where it answers without reading the maps or the store again, then change
 * something and expect the next answer to notice. Two tests need root, and one is skipped where
 * mounting is refused.
 */
#include "Platform/CodeSigning/Validation.hpp"
#include "TestSupport.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::codesigning::testing {
namespace {

constexpr std::string_view peerId = "com.example.peer";

// A running copy of the peer program; it ends when its standard input closes.
class RunningPeer {
public:
    explicit RunningPeer(const fs::path& program, const std::string& socketPath = {}) {
        int pipe[2];
        // EXPECT is used here because a failed ASSERT returns a void expression, which a
        // constructor cannot do.
        EXPECT_EQ(::pipe(pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
        // The child must not keep the write end: with its own copy open it would never see the end
        // of its input, and the destructor would wait forever.
        posix_spawn_file_actions_addclose(&actions, pipe[1]);
        // argv needs writable strings that live until posix_spawn has returned, hence the named
        // copies.
        std::string path = program.string();
        std::vector<char*> argv{path.data()};
        std::string socket = socketPath;
        if (!socket.empty()) argv.push_back(socket.data());
        argv.push_back(nullptr);
        // posix_spawn returns once the new image runs, so the pid names the peer program.
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[0]);
        input_ = pipe[1];
    }
    // The order matters: closing the input lets the peer leave its read loop, and waitpid then
    // collects it. Afterwards the pid names no process, not even a zombie, which the test of a
    // process that is gone relies on.
    ~RunningPeer() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    // A line for the peer to act on: "load PATH" or "exec PATH".
    void tell(const std::string& line) const {
        // The peer acts only on whole lines, so the line feed is needed. This returns once the
        // text is in the pipe, not when the peer has acted on it, so callers have to wait for the
        // effect.
        std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class ProcessValidation : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy is signed in place, while CODESIGNING_PEER itself stays unsigned and serves
        // other tests as the unsigned program.
        fs::copy_file(CODESIGNING_PEER, program());
        signProgram(program(), peerId, team, infoPlist({{"CFBundleVersion", "7"}}), space.keys().maker);
    }
    fs::path program() const { return space.root() / "peer"; }

    Workspace space;
};

TEST_F(ProcessValidation, TheRunningImageIsJudgedEvenAfterItsFileIsReplaced) {
    RunningPeer peer(program());
    Validation before = validateProcess(peer.pid(), requirement(peerId), space.store());
    ASSERT_EQ(before.status, SigningStatus::valid);
    EXPECT_EQ(before.information.mainExecutable, program());
    EXPECT_EQ(before.information.infoPlist, infoPlist({{"CFBundleVersion", "7"}}));
    EXPECT_EQ(before.information.uniqueCodeHash,
              validateStatic(program(), requirement(peerId), space.store()).information.uniqueCodeHash);
    EXPECT_EQ(validateProcess(peer.pid(), requirement("com.example.other"), space.store()).status,
              SigningStatus::requirementNotMet);

    // Replace the file on disk with other, unsigned bytes: the path now fails, the process does not.
    writeFile(space.root() / "replacement", "not the peer", fs::perms(0755));
    // A rename puts a new file at the path and leaves the old one to the process that runs it.
    // Writing into the old file would fail, as Linux refuses to open a running program for
    // writing.
    fs::rename(space.root() / "replacement", program());
    EXPECT_EQ(validateStatic(program(), requirement(peerId), space.store()).status, SigningStatus::unsignedCode);
    Validation after = validateProcess(peer.pid(), requirement(peerId), space.store());
    EXPECT_EQ(after.status, SigningStatus::valid);
    EXPECT_EQ(after.information.uniqueCodeHash, before.information.uniqueCodeHash);
}

TEST_F(ProcessValidation, UnsignedGoneAndUntrustedProcessesAreRefused) {
    // The process judged here is the test program, which carries no signature.
    EXPECT_EQ(validateSelf(requirement(peerId), space.store()).status, SigningStatus::unsignedCode);
    fs::copy_file(CODESIGNING_PEER, space.root() / "unsigned");
    {
        RunningPeer unsignedPeer(space.root() / "unsigned");
        EXPECT_EQ(validateProcess(unsignedPeer.pid(), requirement(peerId), space.store()).status,
                  SigningStatus::unsignedCode);
    }
    pid_t gone = 0;
    {
        RunningPeer peer(program());
        gone = peer.pid();
        // The store stays away for the rest of the test. The two checks at the end therefore also
        // show that a missing process is reported as codeNotFound even when there is no store to
        // read.
        fs::remove_all(space.storePath());
        EXPECT_EQ(validateProcess(peer.pid(), requirement(peerId), space.store()).status,
                  SigningStatus::trustStoreUnavailable);
    }
    EXPECT_EQ(validateProcess(gone, requirement(peerId), space.store()).status, SigningStatus::codeNotFound);
    EXPECT_EQ(validateProcess(0, requirement(peerId), space.store()).status, SigningStatus::codeNotFound);
}

TEST_F(ProcessValidation, TheSenderOfASocketIsJudgedThroughItsPeerCredentials) {
    std::string path = (space.root() / "socket").string();
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below brings no terminating zero: the last one comes from
    // the zeroed address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket must listen before the peer starts, since the peer exits with 1 when it cannot
    // connect.
    ASSERT_EQ(::listen(server, 1), 0);
    {
        RunningPeer peer(program(), path);
        int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        char byte = 0;
        // The byte arrives only after the peer program itself has connected, so the process at the
        // other end is the one to be judged.
        ASSERT_EQ(::read(connection, &byte, 1), 1);
        EXPECT_EQ(validateSender(connection, requirement(peerId), space.store()).status, SigningStatus::valid);
        EXPECT_EQ(validateSender(connection, requirement(helperId), space.store()).status,
                  SigningStatus::requirementNotMet);
        ::close(connection);
    }
    ::close(server);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends of the pair were made by this process, so the credentials lead back to the
    // unsigned test program.
    EXPECT_EQ(validateSender(pair[0], requirement(peerId), space.store()).status, SigningStatus::unsignedCode);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(validateSender(-1, requirement(peerId), space.store()).status, SigningStatus::codeNotFound);
}

TEST_F(ProcessValidation, AProcessRunningCodeBesideItsSignedImageIsRefused) {
    {
        RunningPeer clean(program());
        ASSERT_EQ(validateProcess(clean.pid(), requirement(peerId), space.store()).status, SigningStatus::valid);
        // Traced: a debugger can change what the process does.
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, clean.pid(), nullptr, nullptr), 0);
        // PTRACE_SEIZE attaches without stopping the peer, so it can still read the end of its
        // input and exit when the block ends. Nothing else has changed since the valid judgement
        // above.
        EXPECT_EQ(validateProcess(clean.pid(), requirement(peerId), space.store()).status,
                  SigningStatus::invalidSignature);
    }
    // The signed program with a library of someone else's loaded into it.
    fs::path library = space.root() / "inject.so";
    fs::copy_file(LIBRARY_TO_INJECT, library);
    ::setenv("LD_PRELOAD", ostrel::testing::preloadList(library.string()).c_str(), 1);
    // The peer gets this process's environment, so LD_PRELOAD is set just around the start and
    // removed before anything else is spawned.
    RunningPeer injected(program());
    ::unsetenv("LD_PRELOAD");
    // The loader maps the library after exec: wait until it has.
    ostrel::testing::eventually([&] {
        return readFile("/proc/" + std::to_string(injected.pid()) + "/maps").find("inject.so") != std::string::npos;
    });
    EXPECT_EQ(validateProcess(injected.pid(), requirement(peerId), space.store()).status,
              SigningStatus::invalidSignature);
}

// Whether `condition` holds within a deadline a loaded machine meets.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps a change of the wall time from cutting the wait short or drawing it
    // out. The condition is asked before the deadline, so one that already holds succeeds without
    // a sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A folder of root's, closed to others up to "/", as the system's libraries sit in.
class SystemFolder {
public:
    // The process id and the counter keep folders of parallel runs and of later tests apart. The
    // removal below clears what an earlier process with the same id may have left.
    SystemFolder() : path_("/run/ostrel-codesigning-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
        fs::remove_all(path_);
        fs::create_directory(path_);
        // The mode is set again because the one create_directory gives passes through the umask.
        fs::permissions(path_, fs::perms(0755));
    }
    ~SystemFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    static inline int next_ = 0;
    fs::path path_;
};

// Whether the maps hold code of the file whose name ends in `name`; with an empty name, code that
// no file backs. The loader maps a library's code after the rest of it.
bool runsCode(const std::string& maps, const std::string& name) {
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        // For example, "7f00-7f01 r-xp 00001000 08:01 42 /run/x/libsystem.so" gives perms "r-xp",
        // whose third letter is the right to execute. Only the first word of the path is taken, so
        // a trailing " (deleted)" is not part of it.
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (perms.size() < 3 || perms[2] != 'x') continue;
        // Without a name, both a zero inode and an empty path are asked for. The kernel's own
        // code, such as [vdso], has inode 0 too but shows a name in brackets, so it does not
        // count.
        if (name.empty() ? inode == "0" && path.empty() : path.ends_with(name)) return true;
    }
    return false;
}

// A process whose maps read the same three times is then watched instead of read: every change below must
// still be seen, with the kernel's records of its mappings and without them.
TEST_F(ProcessValidation, AProcessThatChangesWhatItRunsBetweenTwoJudgementsIsJudgedInFullAgain) {
    ASSERT_EQ(::geteuid(), 0u) << "a folder like the system's needs root";
    SystemFolder system;
    // This copy and the next hold the same bytes. What sets the system's library apart from the
    // foreign one is where it lies, not what is in it.
    fs::copy_file(LIBRARY_TO_INJECT, system.path() / "libsystem.so");
    fs::copy_file(LIBRARY_TO_INJECT, space.root() / "libforeign.so");
    fs::copy_file(CODESIGNING_PEER, space.root() / "unsigned");
    const std::string foreign = (space.root() / "libforeign.so").string();
    auto maps = [](const RunningPeer& peer) { return readFile("/proc/" + std::to_string(peer.pid()) + "/maps"); };
    auto judge = [&](const RunningPeer& peer) {
        return validateProcess(peer.pid(), requirement(peerId), space.store()).status;
    };
    auto mapsForeign = [&](const RunningPeer& peer) { return runsCode(maps(peer), "/libforeign.so"); };
    auto mapsSystem = [&](const RunningPeer& peer) { return runsCode(maps(peer), "/libsystem.so"); };
    // Judged until a judgement needs no reading of its maps: the process is watched. A change in any
    // watched folder by others (such as /run) has its maps read once more.
    auto watched = [&](const RunningPeer& peer) {
        return eventually([&] {
            // The counter is taken before the judgement, so an equal count afterwards means that
            // this very judgement did not read the maps.
            std::uint64_t reads = processMapsReads();
            return judge(peer) == SigningStatus::valid && processMapsReads() == reads;
        });
    };
    // Follows the mode of the loop below. The cases capture it by reference, so the one that has
    // to wait for a watched peer itself sees the current value.
    bool recording = true;
    // make sends the change, done tells from /proc when it has taken effect, and status is what
    // the judgements after that must give.
    struct Case {
        const char* change;
        std::function<void(const RunningPeer&)> make;
        std::function<bool(const RunningPeer&)> done;
        SigningStatus status;
    };
    const std::vector<Case> cases{
        {"maps a system library",
         [&](const RunningPeer& peer) { peer.tell("load " + (system.path() / "libsystem.so").string()); }, mapsSystem,
         SigningStatus::valid},
        {"maps a library of someone else's", [&](const RunningPeer& peer) { peer.tell("load " + foreign); }, mapsForeign,
         SigningStatus::invalidSignature},
        {"has a thread it started before map a library of someone else's",
         [&](const RunningPeer& peer) { peer.tell("thread load " + foreign); }, mapsForeign,
         SigningStatus::invalidSignature},
        {"makes code of its own", [&](const RunningPeer& peer) { peer.tell("protect"); },
         [&](const RunningPeer& peer) { return runsCode(maps(peer), ""); }, SigningStatus::invalidSignature},
        {"has a mapped library replaced under it",
         [&](const RunningPeer& peer) {
             // The library has to be mapped, judged valid and, with records, under watch before it
             // is replaced. Otherwise the peer would be judged for the first time with the
             // replacement already in place, and nothing would show that a later change is
             // noticed.
             peer.tell("load " + (system.path() / "libsystem.so").string());
             ASSERT_TRUE(eventually([&] { return mapsSystem(peer); }));
             ASSERT_EQ(judge(peer), SigningStatus::valid);
             // Without records the maps are read at every judgement, so waiting for a watched peer
             // would only run into the deadline.
             ASSERT_TRUE(!recording || watched(peer));
             // The new file is written beside the old one and renamed over it. The peer keeps the
             // old file mapped, and its maps then show that file as deleted, which is what done
             // looks for.
             fs::copy_file(LIBRARY_TO_INJECT, system.path() / "libsystem.so.new");
             fs::rename(system.path() / "libsystem.so.new", system.path() / "libsystem.so");
         },
         [&](const RunningPeer& peer) { return maps(peer).find("libsystem.so (deleted)") != std::string::npos; },
         SigningStatus::invalidSignature},
        {"runs its own program again with a library of someone else's",
         [&](const RunningPeer& peer) {
             // The loader reads LD_PRELOAD when a program starts, so this line must come before
             // the exec. The pid and the signed program stay the same, and only the added library
             // differs.
             peer.tell("preload " + ostrel::testing::preloadList(foreign));
             peer.tell("exec " + program().string());
         },
         mapsForeign, SigningStatus::invalidSignature},
        {"execs an unsigned program",
         [&](const RunningPeer& peer) { peer.tell("exec " + (space.root() / "unsigned").string()); },
         [&](const RunningPeer& peer) {
             // The pid survives an exec, so the exe link is what tells when the new program runs.
             return fs::read_symlink("/proc/" + std::to_string(peer.pid()) + "/exe") == space.root() / "unsigned";
         },
         SigningStatus::unsignedCode},
    };
    for (bool records : {true, false}) {
        recording = records;
        useMappingRecords(records);
        for (const Case& change : cases) {
            SCOPED_TRACE(std::string(change.change) + (records ? ", watched" : ", maps read at every judgement"));
            // Each case gets a fresh peer, because a mapping made by one case would still be there
            // for the next.
            RunningPeer peer(program());
            ASSERT_EQ(judge(peer), SigningStatus::valid);
            ASSERT_TRUE(!records || watched(peer));
            change.make(peer);
            ASSERT_TRUE(eventually([&] { return change.done(peer); }));
            EXPECT_EQ(judge(peer), change.status);
            // Judged twice, so that a refusal also holds when nothing has changed since the one
            // before.
            EXPECT_EQ(judge(peer), change.status);
        }
    }
    useMappingRecords(true);
}

TEST_F(ProcessValidation, ProgramsFarLargerThanAnyRealOneAreRefusedUnhashed) {
    // 64 GiB of sparse code ending in a copied signature: hashing it would take the better part of
    // a minute.
    std::string signedPeer = readFile(program());
    fs::path huge = space.root() / "huge";
    writeFile(huge, "", fs::perms(0755));
    // The size leaves room for the signed peer, so the appended file comes to exactly 64 GiB, or
    // 68719476736 bytes. The stretch before it is a hole that takes up no disk space.
    fs::resize_file(huge, (std::uintmax_t{64} << 30) - signedPeer.size());
    std::ofstream(huge, std::ios::binary | std::ios::app) << signedPeer;
    EXPECT_EQ(validateStatic(huge, requirement(peerId), space.store()).status, SigningStatus::invalidSignature);
}

// A store read under watch is not read again until something changes in its folder, above it or in
// the mounts: every change below must still be seen.
class StandingTrustStore : public ProcessValidation {
protected:
    void SetUp() override {
        // The base must run first, as it puts the signed program in place that the peer starts
        // from.
        ProcessValidation::SetUp();
        peer.emplace(program());
    }
    SigningStatus judge() const { return validateProcess(peer->pid(), requirement(peerId), space.store()).status; }
    // Judged until a judgement needs no reading of the store. A change that others make in a folder
    // above it (such as /tmp) has it read once more.
    bool standing() const {
        return eventually([&] {
            std::uint64_t reads = trustStoreReads();
            return judge() == SigningStatus::valid && trustStoreReads() == reads;
        });
    }

    // Optional because the peer can start only after the program is signed. As a member of the
    // derived class it is destroyed before the base's workspace, so the peer has ended before its
    // folder goes.
    std::optional<RunningPeer> peer;
};

TEST_F(StandingTrustStore, AStoreThatChangesIsReadAgain) {
    const fs::path makerKey = space.storePath() / ("maker-" + std::string(team) + ".pem");
    auto modeOf = [](const fs::path& path) { return fs::status(path).permissions(); };
    // Read before anything changes, so that undo brings back the modes the workspace had set.
    const fs::perms keyMode = modeOf(makerKey), storeMode = modeOf(space.storePath()), rootMode = modeOf(space.root());
    struct Case {
        const char* change;
        std::function<void()> make, undo;
        SigningStatus status;
    };
    // A replaced key leaves a store that can be read but vouches for another signer, hence
    // notTrusted. Where others could write to the key, its folder or a folder above, the store as
    // a whole is refused.
    const std::vector<Case> cases{
        {"the maker's key replaced", [&] { trustMaker(space.storePath(), team, space.keys().stranger); },
         [&] { trustMaker(space.storePath(), team, space.keys().maker); }, SigningStatus::notTrusted},
        {"the maker's key opened to others' writing", [&] { fs::permissions(makerKey, fs::perms(0666)); },
         [&] { fs::permissions(makerKey, keyMode); }, SigningStatus::trustStoreUnavailable},
        {"the store's folder opened to others' writing", [&] { fs::permissions(space.storePath(), fs::perms(0777)); },
         [&] { fs::permissions(space.storePath(), storeMode); }, SigningStatus::trustStoreUnavailable},
        {"a folder above it opened to others' writing", [&] { fs::permissions(space.root(), fs::perms(0777)); },
         [&] { fs::permissions(space.root(), rootMode); }, SigningStatus::trustStoreUnavailable},
    };
    for (const Case& change : cases) {
        SCOPED_TRACE(change.change);
        // Inside the loop because the undo of the case before is itself a change: the store must
        // be read and under watch again before the next one is made.
        ASSERT_TRUE(standing());
        change.make();
        EXPECT_EQ(judge(), change.status);
        change.undo();
        EXPECT_EQ(judge(), SigningStatus::valid);
    }
}

TEST_F(StandingTrustStore, AStoreMountedOverIsReadAgain) {
    const fs::path other = space.root() / "other";
    // Prepared before the wait below, since making a folder beside the store would itself cause
    // another reading.
    trustMaker(other, team, space.keys().stranger);
    ASSERT_TRUE(standing());
    // The bind mount changes no file in the store's folder. The path just leads to the stranger's
    // key from now on, so the mounts have to be noticed as well.
    if (::mount(other.c_str(), space.storePath().c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "mounting needs a right this test runs without";
    EXPECT_EQ(judge(), SigningStatus::notTrusted);
    // MNT_DETACH takes the mount off the path at once, where a plain unmount fails as busy while
    // something in it is still in use.
    ASSERT_EQ(::umount2(space.storePath().c_str(), MNT_DETACH), 0);
    EXPECT_EQ(judge(), SigningStatus::valid);
}

// Libraries found to be the system's are known to every later judgement while nothing changes in
// their folders: a change there must still be seen by the next process that maps one.
TEST_F(ProcessValidation, ALibraryIsLookedAtAgainAfterItsFolderChanges) {
    ASSERT_EQ(::geteuid(), 0u) << "a folder like the system's needs root";
    SystemFolder system;
    const fs::path library = system.path() / "libsystem.so";
    fs::copy_file(LIBRARY_TO_INJECT, library);
    // copy_file brings the source's mode along, so it is set here to the one that undo returns to.
    fs::permissions(library, fs::perms(0644));
    auto judgeLoading = [&](SigningStatus expected) {
        // A new peer for each judgement, so that what carries over from one to the next is the
        // validator's knowledge of the library and not that of the process.
        RunningPeer peer(program());
        peer.tell("load " + library.string());
        ASSERT_TRUE(eventually(
            [&] { return runsCode(readFile("/proc/" + std::to_string(peer.pid()) + "/maps"), "/libsystem.so"); }));
        EXPECT_EQ(validateProcess(peer.pid(), requirement(peerId), space.store()).status, expected);
    };
    struct Case {
        const char* change;
        std::function<void()> make, undo;
    };
    // None of these changes touches the library's bytes: owner and mode alone turn the answer.
    const std::vector<Case> cases{
        {"the library opened to its group's writing", [&] { fs::permissions(library, fs::perms(0664)); },
         [&] { fs::permissions(library, fs::perms(0644)); }},
        {"the library given to another owner", [&] { ASSERT_EQ(::chown(library.c_str(), 1, 0), 0); },
         [&] { ASSERT_EQ(::chown(library.c_str(), 0, 0), 0); }},
        {"its folder opened to its group's writing", [&] { fs::permissions(system.path(), fs::perms(0775)); },
         [&] { fs::permissions(system.path(), fs::perms(0755)); }},
    };
    for (const Case& change : cases) {
        SCOPED_TRACE(change.change);
        // This judgement makes the library known, without which the change below would have
        // nothing to overturn.
        judgeLoading(SigningStatus::valid);
        change.make();
        judgeLoading(SigningStatus::invalidSignature);
        change.undo();
        judgeLoading(SigningStatus::valid);
    }
}

} // namespace
} // namespace ostrel::codesigning::testing
