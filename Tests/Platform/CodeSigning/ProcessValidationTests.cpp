#include "TestSupport.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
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
        EXPECT_EQ(::pipe(pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipe[1]);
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
    ~RunningPeer() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class ProcessValidation : public ::testing::Test {
protected:
    void SetUp() override {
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
    fs::rename(space.root() / "replacement", program());
    EXPECT_EQ(validateStatic(program(), requirement(peerId), space.store()).status, SigningStatus::unsignedCode);
    Validation after = validateProcess(peer.pid(), requirement(peerId), space.store());
    EXPECT_EQ(after.status, SigningStatus::valid);
    EXPECT_EQ(after.information.uniqueCodeHash, before.information.uniqueCodeHash);
}

TEST_F(ProcessValidation, UnsignedGoneAndUntrustedProcessesAreRefused) {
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
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    {
        RunningPeer peer(program(), path);
        int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        char byte = 0;
        ASSERT_EQ(::read(connection, &byte, 1), 1);
        EXPECT_EQ(validateSender(connection, requirement(peerId), space.store()).status, SigningStatus::valid);
        EXPECT_EQ(validateSender(connection, requirement(helperId), space.store()).status,
                  SigningStatus::requirementNotMet);
        ::close(connection);
    }
    ::close(server);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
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
        EXPECT_EQ(validateProcess(clean.pid(), requirement(peerId), space.store()).status,
                  SigningStatus::invalidSignature);
    }
    // The signed program with a library of someone else's loaded into it.
    fs::path library = space.root() / "inject.so";
    fs::copy_file(LIBRARY_TO_INJECT, library);
    ::setenv("LD_PRELOAD", ostrel::testing::preloadList(library.string()).c_str(), 1);
    RunningPeer injected(program());
    ::unsetenv("LD_PRELOAD");
    // The loader maps the library after exec: wait until it has.
    ostrel::testing::eventually([&] {
        return readFile("/proc/" + std::to_string(injected.pid()) + "/maps").find("inject.so") != std::string::npos;
    });
    EXPECT_EQ(validateProcess(injected.pid(), requirement(peerId), space.store()).status,
              SigningStatus::invalidSignature);
}

TEST_F(ProcessValidation, ProgramsFarLargerThanAnyRealOneAreRefusedUnhashed) {
    // 64 GiB of sparse code ending in a copied signature: hashing it would take the better part of
    // a minute.
    std::string signedPeer = readFile(program());
    fs::path huge = space.root() / "huge";
    writeFile(huge, "", fs::perms(0755));
    fs::resize_file(huge, (std::uintmax_t{64} << 30) - signedPeer.size());
    std::ofstream(huge, std::ios::binary | std::ios::app) << signedPeer;
    EXPECT_EQ(validateStatic(huge, requirement(peerId), space.store()).status, SigningStatus::invalidSignature);
}

TEST_F(ProcessValidation, ATrustStoreThatChangesIsReadAgain) {
    RunningPeer peer(program());
    ASSERT_EQ(validateProcess(peer.pid(), requirement(peerId), space.store()).status, SigningStatus::valid);
    trustMaker(space.storePath(), team, space.keys().stranger); // the maker's key replaced
    EXPECT_EQ(validateProcess(peer.pid(), requirement(peerId), space.store()).status, SigningStatus::notTrusted);
    trustMaker(space.storePath(), team, space.keys().maker);
    EXPECT_EQ(validateProcess(peer.pid(), requirement(peerId), space.store()).status, SigningStatus::valid);
}

} // namespace
} // namespace ostrel::codesigning::testing
