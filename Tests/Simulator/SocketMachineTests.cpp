// The simulated Mac behind its real socket: peers, credentials, many clients, bounded frames.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CFanControl/CFanControl.hpp"
#include "Simulator/Testing/MachineTesting.hpp"
#include "Tests/Support/Eventually.hpp"

namespace ostrel {
namespace {

// The process id keeps test programs that run side by side off each other's socket. Within one
// process the path is the same for every test, which works because gtest destroys each fixture
// before it builds the next.
std::string socketPath() {
    return (std::filesystem::temp_directory_path() / ("ostrel-machine-" + std::to_string(::getpid()) + ".sock")).string();
}

// Each test gets a fresh machine behind a socket, so the log sizes expected below count that
// test's own writes only.
class SocketMachine : public ::testing::Test {
protected:
    sim::testing::SocketMachine machine{"mac14-5", socketPath()};

    // Reads the log from the service object and not over the socket, so the whole log comes back
    // in one piece, as a copy.
    std::vector<sim::WriteLogEntry> writes() {
        return machine.service().withMachine([](sim::SimulatedMac& m) { return m.writeLog(); });
    }
};

// Four clients read the same sensor 100 times each while two of them also write. The log must hold
// 201 entries: 1 for the unlock and 2 * 100 targets. A smaller number would mean that a write was
// lost between threads.
TEST_F(SocketMachine, ManyClientsReadAndWriteAtOnce) {
    std::uint32_t control = 0;
    ASSERT_EQ(tq_smc_open(&control), ioreturn::kSuccess);
    ASSERT_EQ(ov_unlock(control), ioreturn::kSuccess);

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go out of
        // scope.
        clients.emplace_back([&, i] {
            std::uint32_t connection = 0;
            if (tq_smc_open(&connection) != ioreturn::kSuccess) {
                ++failures;
                return;
            }
            for (int n = 0; n < 100; ++n) {
                TQSMCValue value{};
                double number = 0;
                if (tq_smc_read(connection, "Tp01", &value) != ioreturn::kSuccess || !tq_smc_decode(&value, &number))
                    ++failures;
                // Clients 0 and 1 each write to the fan of their own number, so no fan has two
                // writers; clients 2 and 3 only read.
                if (i < 2 && ov_set_target(connection, i, 3000 + n) != ioreturn::kSuccess) ++failures;
            }
            tq_smc_close(connection);
        });
    }
    for (auto& client : clients) client.join();
    tq_smc_close(control);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(writes().size(), 201u);
}

TEST_F(SocketMachine, NonRootPeerCannotWriteOrDriveTheMachine) {
    // Only root can change to another user id, so without root the child could not play the
    // unprivileged peer.
    ASSERT_EQ(::geteuid(), 0u) << "the refusal is shown by dropping root";
    const std::string path = machine.path();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is dropped before the user, because a process that is no longer root may not
    // change its group. The exit code tells the parent which step failed: 10 dropping root, 11
    // connecting, 12 the reply's shape, 13 the write's status, 14 the control request.
    if (child == 0) {
        // Only plain calls here: the child leaves through _exit with what it saw.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // The child makes its own connection after dropping root, so the socket reports its new
        // user id and its own process id, which the parent looks for in the log.
        auto channel = machine::socketLink(path)->connect();
        if (!channel) ::_exit(11);
        machine::Frame write{machine::FrameKind::smcCall, std::vector<std::uint8_t>(smc::kKeyDataSize)};
        smc::SMCKeyData record = smc::keyRecord("F0Tg", smc::kCommandWrite, 4);
        std::memcpy(write.payload.data(), &record, sizeof(record));
        auto reply = machine::exchange(*channel, write);
        if (!reply || reply->payload.size() != 88) ::_exit(12);
        std::int32_t status;
        // The status is the first 4 bytes of the reply, copied out because the payload is a plain
        // byte buffer.
        std::memcpy(&status, reply->payload.data(), 4);
        if (status != ioreturn::kNotPrivileged) ::_exit(13);
        auto control = machine::exchange(*channel, machine::jsonFrame({{"op", "control.reset"}}));
        if (!control || machine::decodeJson(*control)->value("ok", true)) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto log = writes();
    // The refused write is logged too, with its sender and accepted set to false. The refused
    // control request adds no entry, so there is exactly one.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uid, 65534u);
    EXPECT_EQ(log[0].pid, child);
    EXPECT_FALSE(log[0].accepted);
}

TEST_F(SocketMachine, MalformedFramesCloseOnlyTheirOwnConnection) {
    // A frame starts with a 4-byte length, lowest byte first, which counts the kind byte and the
    // payload: in the last row 2 stands for the kind 9 and one byte of payload.
    const std::vector<std::vector<std::uint8_t>> garbage = {
        {0xFF, 0xFF, 0xFF, 0xFF, 2},    // over the size cap
        {0x00, 0x00, 0x00, 0x00},       // empty frame
        {0x02, 0x00, 0x00, 0x00, 9, 0}, // unknown kind
    };
    for (const auto& bytes : garbage) {
        // A raw socket sends the bytes exactly as listed, with no frame built around them.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, machine.path().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
        // the whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        char byte;
        // A result of 0 means that the peer closed the connection in order, where an error would
        // give -1.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0); // closed by the machine
        ::close(fd);
    }
    // A JSON frame that is not an object, or whose "op" is no string, is answered, not fatal.
    auto channel = machine::currentLink()->connect();
    ASSERT_TRUE(channel);
    // All five texts use the same channel, so each answer also shows that the one before left the
    // connection open.
    for (std::string_view text : {R"([1])", R"({"op":1})", R"({"op":["ack"],"id":1})", R"({"op":null})", R"({})"}) {
        auto reply = machine::exchange(*channel, {machine::FrameKind::json, {text.begin(), text.end()}});
        ASSERT_TRUE(reply) << text;
        EXPECT_EQ(machine::decodeJson(*reply)->value("ok", true), false) << text;
    }
    EXPECT_EQ(machine::query({{"op", "sysctl"}, {"name", "hw.model"}})->value("value", ""), "Mac14,5");
}

TEST_F(SocketMachine, OneUserCannotTakeEverySlotFromRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "shown by dropping root in a child";
    const std::string path = machine.path();
    // The pipe lets the parent wait until the child holds its connections and carries the number
    // that were answered.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        std::vector<std::unique_ptr<machine::Channel>> held;
        std::size_t answered = 0;
        // Tries for every slot of the machine, so the limit for one user is what stops it and not
        // the number of attempts.
        for (std::size_t i = 0; i < sim::MachineServer::kMaxConnections; ++i) {
            auto channel = machine::socketLink(path)->connect();
            if (!channel) continue;
            // A connect can succeed before the machine turns the peer away, so only an answered
            // request counts as a slot. The channels are kept in held, since destroying one would
            // give its slot back.
            if (machine::exchange(*channel, machine::jsonFrame({{"op", "sysctl"}, {"name", "hw.model"}}))) ++answered;
            held.push_back(std::move(channel));
        }
        // The count travels as a single char, so it has to stay within 127.
        char byte = static_cast<char>(answered);
        if (::write(ready[1], &byte, 1) != 1) ::_exit(11);
        ::pause(); // holds its connections until killed
        ::_exit(0);
    }
    ::close(ready[1]);
    char answered = 0;
    // Blocks until the child has finished its attempts. The parent has closed its own writing end,
    // so a child that dies early gives end of file here and not an endless wait.
    ASSERT_EQ(::read(ready[0], &answered, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(static_cast<std::size_t>(answered), sim::MachineServer::kMaxConnectionsPerUser);
    // Root still gets in while the other user holds everything it was allowed.
    auto channel = machine::socketLink(path)->connect();
    ASSERT_TRUE(channel);
    EXPECT_TRUE(machine::exchange(*channel, machine::jsonFrame({{"op", "control.reset"}})));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The write log keeps the newest writes and says how many it dropped; it is read page by page, so
// any size crosses the socket.
TEST_F(SocketMachine, WriteLogIsBoundedAndReadInPages) {
    std::uint32_t connection = 0;
    ASSERT_EQ(tq_smc_open(&connection), ioreturn::kSuccess);
    // Ten more than the log can hold, so the writes numbered 1 to 10 are dropped and the oldest
    // one left is number 11.
    const std::size_t written = sim::SimulatedMac::kMaxWriteLog + 10;
    for (std::size_t i = 0; i < written; ++i) ov_set_target(connection, 0, 2000 + static_cast<double>(i % 100));
    tq_smc_close(connection);
    EXPECT_EQ(writes().size(), sim::SimulatedMac::kMaxWriteLog);
    EXPECT_EQ(writes().front().sequence, 11u);

    std::size_t seen = 0;
    // Each request asks for the entries after this sequence number. It moves to the last one
    // received, so pages neither overlap nor leave gaps.
    std::int64_t after = 0;
    for (bool more = true; more;) {
        auto page = machine::query({{"op", "control.log"}, {"after", after}});
        ASSERT_TRUE(page) << after;
        EXPECT_EQ(page->value("dropped", 0), 10);
        for (const auto& entry : (*page)["writes"]) after = entry["sequence"].get<std::int64_t>();
        seen += (*page)["writes"].size();
        more = page->value("more", false);
    }
    EXPECT_EQ(seen, sim::SimulatedMac::kMaxWriteLog);
}

// An idle-sleep assertion lives as long as the connection that took it, or until released; while
// one is held the machine does not sleep when idle.
TEST_F(SocketMachine, IdleSleepWaitsForEveryAssertionToGo) {
    const auto idleSleep = [] {
        auto reply = machine::query({{"op", "control.idleSleep"}, {"timeout", 0}});
        return reply && reply->value("slept", false);
    };
    const json::Json assertion = {{"op", "power.assert"}, {"type", "PreventUserIdleSystemSleep"}, {"name", "t"}};
    auto first = machine::currentLink()->connect();
    auto second = machine::currentLink()->connect();
    auto taken = machine::decodeJson(*machine::exchange(*first, machine::jsonFrame(assertion)));
    machine::exchange(*second, machine::jsonFrame(assertion));
    EXPECT_FALSE(idleSleep());
    // The id comes from the first client's own answer, so only that assertion is released and the
    // second still keeps the machine awake.
    machine::exchange(*first, machine::jsonFrame({{"op", "power.release"}, {"id", (*taken)["id"]}}));
    EXPECT_FALSE(idleSleep()) << "the second is still held";
    second.reset(); // its connection closes
    // The machine notices the closed connection in its own time, so the count is polled. The
    // default of 1 keeps an answer without a count from ending the wait.
    ostrel::testing::eventually([] { return machine::query({{"op", "power.assertions"}})->value("count", 1) == 0; });
    EXPECT_TRUE(idleSleep());
    machine::query({{"op", "control.wake"}});
    auto refused = machine::query({{"op", "power.assert"}, {"type", "NoDisplaySleep"}});
    EXPECT_FALSE(refused->value("ok", true));
}

} // namespace
} // namespace ostrel
