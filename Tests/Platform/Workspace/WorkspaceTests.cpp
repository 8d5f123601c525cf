/*
 * Runs the workspace functions against real processes, sockets and files: reopening a running
 * instance, starting a program detached, finding a bundle's program and its processes, and showing
 * files. Each test that needs files builds them in its own folder under /tmp. Reopen messages go
 * from a client through a Unix socket to a listener, whose callback runs on a dispatch queue, so
 * counts are read only after that queue has been drained. Results that come from another process
 * are polled for or collected with waitpid.
 */
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Tests/Support/Eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

using namespace ostrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder of its own for one test, removed with everything in it when the test ends. mkdtemp
// fills in the X's in place, so the name has to be a writable array.
struct Folder {
    fs::path path;
    Folder() {
        char name[] = "/tmp/ostrel-workspace-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path); }
};

// The mode is set explicitly after writing, so the umask does not trim it. The stream is closed by
// then, which matters for scripts: a file still open for writing cannot be executed.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both values go in as they are, so they must not contain characters that are special in XML.
std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string></dict></plist>\n";
}

// A bundle whose program is a shell script.
fs::path makeBundle(const fs::path& folder, const std::string& identifier, const std::string& script) {
    // The name is fixed, so a folder holds one such bundle, and a second call for the same folder
    // overwrites the first.
    const fs::path bundle = folder / "Test.app";
    writeFile(bundle / "Contents/Info.plist", infoPlist(identifier, "Program"));
    // The kernel looks for #! in the very first bytes, so nothing may come before it.
    writeFile(bundle / "Contents/MacOS/Program", "#!/bin/sh\n" + script, fs::perms(0755));
    return bundle;
}

using ostrel::testing::eventually;

// Connects, sends `bytes` as they are and returns whatever the listener answered.
std::string sendRaw(const fs::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // The path and its terminator must fit into sun_path, which is about a hundred bytes; the
    // short folder names under /tmp leave room.
    std::strcpy(name.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
        ::close(fd);
        // Differs from the empty answer, so a failed connection cannot pass for a listener that
        // stayed silent.
        return "no connection";
    }
    // A listener may close before it has read everything; MSG_NOSIGNAL turns that into an error
    // instead of a signal that ends the test program. Shutting down the sending side then marks
    // the end of the message, so a prefix such as "reope" arrives as a complete, wrong message.
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Reads until the listener closes the connection. An error ends the loop too, so a reset also
    // counts as no answer.
    std::string answer;
    char buffer[16];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

// The listener is declared last and so destroyed first, while the counter and the queue that its
// callback uses still exist. The counter is atomic because it is raised on the queue and read by
// the test. The listener is null when the socket already belongs to a live one.
struct Listening {
    dispatch::Queue queue{"Workspace.Tests"};
    std::atomic<int> reopened{0};
    std::unique_ptr<workspace::ReopenListener> listener;

    explicit Listening(const fs::path& socket) {
        listener = workspace::ReopenListener::listen(
            socket, [this] { ++reopened; }, queue);
    }
    // Every reopen handed over so far has run.
    int count() {
        queue.sync([] {});
        return reopened.load();
    }
};

} // namespace

TEST(Reopen, OnlyTheExactMessageOfThisUserIsHandedOn) {
    Folder folder;
    const fs::path socket = folder.path / "test.reopen";
    Listening listening(socket);
    ASSERT_TRUE(listening.listener);
    // Only the owner may read or write the socket.
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms(0600));

    // Garbage, a longer message, a prefix and silence are ignored and get no answer.
    for (const std::string& garbage :
         std::vector<std::string>{"", "reope", "reopen\n", "reopenreopen", "hello", std::string(5000, 'x')}) {
        // An empty result also shows that the connection was made.
        EXPECT_EQ(sendRaw(socket, garbage), "") << garbage.size();
    }
    EXPECT_EQ(listening.count(), 0);

    EXPECT_TRUE(workspace::sendReopen(socket));
    EXPECT_TRUE(workspace::sendReopen(socket));
    // count() waits for callbacks already queued, not for messages still on their way, so this
    // relies on sendReopen returning only after its message was handed over.
    EXPECT_EQ(listening.count(), 2);
}

TEST(Reopen, APeerOfAnotherUserIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Folder folder;
    const fs::path socket = folder.path / "test.reopen";
    Listening listening(socket);
    ASSERT_TRUE(listening.listener);
    // Let the other user reach the socket, so that only the peer check stands in the way.
    fs::permissions(folder.path, fs::perms(0777));
    fs::permissions(socket, fs::perms(0666));
    // The child leaves through _exit on each path, so it neither runs the remaining tests nor
    // removes the parent's folder.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first: once the user is no longer root, changing it would be
        // refused.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(sendRaw(socket, "reopen") == "" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 0 means connected and unanswered, 1 an answer or no connection, 2 that the user
    // could not be changed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listening.count(), 0);
}

TEST(Reopen, AStaleSocketIsReplacedAndALiveOneKept) {
    Folder folder;
    const fs::path socket = folder.path / "test.reopen";
    {
        // A socket left behind by a process that ended: bound, never closed cleanly.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        std::strcpy(name.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
        ::close(fd);
    }
    // The file exists but nothing listens behind it, so connecting is refused and sendReopen
    // returns false.
    EXPECT_FALSE(workspace::sendReopen(socket));
    Listening first(socket);
    ASSERT_TRUE(first.listener);
    Listening second(socket);
    EXPECT_FALSE(second.listener);
    EXPECT_TRUE(workspace::sendReopen(socket));
    // The failed second listener has not taken the socket away from the first.
    EXPECT_EQ(first.count(), 1);
    first.listener.reset();
    // Destroying the listener removes its socket file. symlink_status looks at the path itself
    // instead of following a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_FALSE(workspace::sendReopen(socket));
}

TEST(DetachedStart, TheProgramRunsInItsOwnSessionWithNothingOfOurs) {
    Folder folder;
    // The script writes to out.part and renames it at the end, so this file appears only when
    // complete and waiting for its existence is enough.
    const fs::path out = folder.path / "out";
    // The streams are read before the report is redirected to its file.
    const fs::path bundle = makeBundle(folder.path, "test.detached",
                                       "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2)\"\n"
                                       "{ echo \"$$\"; cut -d\" \" -f6 /proc/$$/stat; echo \"$streams\";"
                                       " test -e /proc/$$/fd/57 && echo inherited || echo closed; } > " +
                                           out.string() + ".part\nmv " + out.string() + ".part " + out.string() + "\n");
    // A descriptor without close-on-exec that the program must not get.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    // dup2 leaves close-on-exec off, and the fixed number lets the script look for exactly this
    // descriptor.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    const pid_t pid = workspace::launchDetached(workspace::bundleExecutable(bundle), {"Program"});
    ::close(57);
    ::close(leaked);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    // Five words: the script's pid, its session (the sixth field of stat, which cut finds because
    // the name Program has no space), the targets of descriptors 0 and 2, and whether 57 was
    // inherited.
    std::istringstream lines(readFile(out));
    std::string started, session, input, output, inherited;
    lines >> started >> session >> input >> output >> inherited;
    // The returned pid is that of the program itself, not of a process in between.
    EXPECT_EQ(started, std::to_string(pid));
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(output, "/dev/null");
    EXPECT_EQ(inherited, "closed");
}

TEST(DetachedStart, AFailedExecIsReported) {
    Folder folder;
    // The file exists and is executable, so only the exec itself fails, for want of the
    // interpreter. That error has to come back to the caller as an exception.
    writeFile(folder.path / "broken", "#!/nonexistent/interpreter\n", fs::perms(0755));
    try {
        workspace::launchDetached(folder.path / "broken", {"broken"});
        FAIL() << "started";
    } catch (const workspace::WorkspaceError& error) {
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
    }
    EXPECT_THROW(workspace::launchDetached(folder.path / "missing", {"missing"}), workspace::WorkspaceError);
}

TEST(Bundles, OnlyAPlainNamedRegularExecutableIsTheProgram) {
    Folder folder;
    const fs::path bundle = folder.path / "Test.app";
    writeFile(bundle / "Contents/MacOS/Program", "#!/bin/sh\n", fs::perms(0755));
    writeFile(bundle / "Contents/MacOS/Plain", "data", fs::perms(0644));
    // A valid program, reached by "../../../Outside": from Contents/MacOS the three steps lead to
    // Contents, Test.app and then the folder. It is refused although it could run.
    writeFile(folder.path / "Outside", "#!/bin/sh\n", fs::perms(0755));
    // The target is the accepted program, so the link itself is the reason for refusal.
    fs::create_symlink(bundle / "Contents/MacOS/Program", bundle / "Contents/MacOS/Link");
    fs::create_directories(bundle / "Contents/MacOS/Folder");
    const struct {
        const char* executable;
        bool accepted;
    } cases[] = {{"Program", true},           {"Plain", false},   {"Link", false}, {"Folder", false},
                 {"../../../Outside", false}, {"Missing", false}, {"", false}};
    for (const auto& c : cases) {
        writeFile(bundle / "Contents/Info.plist", infoPlist("test.id", c.executable));
        if (c.accepted) {
            EXPECT_EQ(workspace::bundleExecutable(bundle), bundle / "Contents/MacOS/Program");
        } else {
            EXPECT_THROW(workspace::bundleExecutable(bundle), workspace::WorkspaceError) << c.executable;
        }
    }
    fs::remove(bundle / "Contents/Info.plist");
    EXPECT_THROW(workspace::bundleExecutable(bundle), workspace::WorkspaceError);
}

TEST(Registry, FindsThisUsersProcessesByTheirBundlesIdentifier) {
    Folder folder;
    const fs::path bundle = folder.path / "Test.app";
    writeFile(bundle / "Contents/Info.plist", infoPlist("test.registry", "sleep"));
    fs::create_directories(bundle / "Contents/MacOS");
    // A copy, so that the running program's file lies inside the bundle. With a script, the
    // process would be running the interpreter from outside it.
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/sleep");
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl((bundle / "Contents/MacOS/sleep").c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polled because the child is still the test program until its exec. A plain expectation lets
    // the test go on to kill and reap the child even when this fails.
    EXPECT_TRUE(eventually([&] {
        auto running = workspace::runningApplications("test.registry");
        return running.size() == 1 && running[0] == workspace::RunningApplication{child, bundle};
    }));
    EXPECT_TRUE(workspace::runningApplications("test.other").empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has reaped the child, so not even a zombie is left to be found.
    EXPECT_TRUE(workspace::runningApplications("test.registry").empty());
}

TEST(OpenApplication, ARunningInstanceIsReopenedElseTheProgramStarts) {
    Folder folder;
    const fs::path started = folder.path / "started";
    const fs::path bundle = makeBundle(folder.path, "test.open", "echo \"$0\" > " + started.string() + "\n");
    ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    {
        // XDG_RUNTIME_DIR is set before the socket path is asked for and unset only after the last
        // open, so listener and opener see the same value.
        Listening listening(workspace::reopenSocket("test.open"));
        ASSERT_TRUE(listening.listener);
        workspace::openApplication(bundle, false);
        EXPECT_EQ(listening.count(), 1);
    }
    EXPECT_FALSE(fs::exists(started));
    // The listener went away with its block, so this time the program is started.
    workspace::openApplication(bundle, false);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The shell creates the file before echo writes to it, so existence alone would be too early.
    ASSERT_TRUE(eventually([&] { return fs::exists(started) && !readFile(started).empty(); }));
    EXPECT_EQ(readFile(started), (bundle / "Contents/MacOS/Program").string() + "\n");
}

TEST(OpenURL, TextWithoutASchemeIsRefused) {
    // The first two look like command options; the others have no colon, nothing before it, or a
    // scheme that starts with a digit.
    for (const char* text : {"-e", "--help", "no scheme", ":x", "1http://x"}) {
        EXPECT_THROW(workspace::openURL(text), workspace::WorkspaceError) << text;
    }
}

TEST(RevealFile, TheFileManagerShowsTheFileElseTheFolderOpens) {
    const fs::path file = "/tmp/Logs and more/#1 100%/caf\xC3\xA9.csv";
    // Slashes stay, while the space, # and % become %20, %23 and %25. The é is escaped byte by
    // byte, as %C3%A9.
    EXPECT_EQ(workspace::fileURI(file), "file:///tmp/Logs%20and%20more/%231%20100%25/caf%C3%A9.csv");

    std::vector<std::string> asked;
    std::vector<std::string> opened;
    for (const bool answered : {true, false}) {
        asked.clear();
        opened.clear();
        workspace::revealFile(
            file,
            [&](const std::string& uri) {
                asked.push_back(uri);
                return answered;
            },
            [&](std::string_view url) { opened.emplace_back(url); });
        EXPECT_EQ(asked, std::vector<std::string>{workspace::fileURI(file)});
        // Only when the file manager does not answer is a URL opened, and then it is the parent
        // folder's, without the file name.
        EXPECT_EQ(opened, answered ? std::vector<std::string>{}
                                   : std::vector<std::string>{"file:///tmp/Logs%20and%20more/%231%20100%25"});
    }
}

TEST(RevealFile, NoSessionBusMeansNoFileManager) {
    const char* saved = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus", 1);
    EXPECT_FALSE(workspace::showItemsOnSessionBus("file:///tmp/x.csv"));
    // A variable that was unset is removed again, since being set to nothing is a different state.
    if (saved) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}
