#pragma once

// The user's workspace: which applications of this user run, opening an application or a URL, and
// the "reopen" message a running application receives when it is opened again.
//
// An application is a bundle "Name.app" whose "Contents/Info.plist" names its identifier
// ("CFBundleIdentifier") and its program ("CFBundleExecutable", a plain name in "Contents/MacOS").
// A running application listens on a socket of its own in the user's runtime folder; opening it again
// sends "reopen" there, and only a process of the same user may send or answer it.
//
// Threads: the free functions keep no state and may be called from any thread. A ReopenListener
// answers on a thread of its own and hands each reopen to its queue.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::dispatch {
class Queue;
}

namespace ostrel::workspace {

// A failure to open something; the text says what went wrong, for a person.
class WorkspaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunningApplication {
    pid_t pid = 0;
    std::filesystem::path bundle;

    bool operator==(const RunningApplication&) const = default;
};

// The string value of `key` in a property list (XML or binary) at `infoPlist`.
std::optional<std::string> infoString(const std::filesystem::path& infoPlist, std::string_view key);

// The bundle folder ("….app") that holds `executable` in its "Contents/MacOS", if any.
std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& executable);

// The bundle's program: "CFBundleExecutable" must be one plain name of a regular, executable file in
// "Contents/MacOS". Throws WorkspaceError otherwise.
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

// This user's processes (by real user id) whose executable lies in a bundle with `identifier`.
std::vector<RunningApplication> runningApplications(std::string_view identifier);

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path, else /run/user/UID.
std::filesystem::path runtimeFolder();

// Where the running application with `identifier` listens for "reopen". Throws WorkspaceError for an
// identifier that is not a plain name.
std::filesystem::path reopenSocket(std::string_view identifier);

// Sends "reopen" to the listener at `socket`. True once a listener of this user took it; false when
// none answers (no socket, a stale one, another user's, or no reply within `timeout`).
bool sendReopen(const std::filesystem::path& socket, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Listens for "reopen" on a socket of this user. Anything else, and every peer of another user, is
// ignored. A socket left by an ended process is replaced; one that still answers is left to its owner.
class ReopenListener {
public:
    // Null when another process of this user already listens there, or the socket cannot be made.
    static std::unique_ptr<ReopenListener> listen(const std::filesystem::path& socket, std::function<void()> onReopen,
                                                  dispatch::Queue& queue);
    // Stops answering and removes the socket.
    ~ReopenListener();
    ReopenListener(const ReopenListener&) = delete;
    ReopenListener& operator=(const ReopenListener&) = delete;

    struct State;

private:
    explicit ReopenListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Starts `executable` with `arguments` (argv[0] first) detached from the caller: in its own session,
// its standard streams on /dev/null, no other descriptor of the caller open, the caller's environment.
// Returns its process id once the program runs; throws WorkspaceError when it could not be started.
pid_t launchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// Starts the program through the calling user's service manager ("/run/user/UID/bus") as a transient
// unit, so it gets the session's environment. False when no service manager answers there; throws
// WorkspaceError when it answered but the program did not start.
bool launchInUserSession(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// Opens the application at `bundle`: a running instance of this user gets "reopen"; otherwise its
// program starts, through the user's service manager when it answers (and `viaUserSession` allows it),
// else detached. Throws WorkspaceError.
void openApplication(const std::filesystem::path& bundle, bool viaUserSession = true);

// Opens `url` with the desktop's opener, detached. Throws WorkspaceError for text that is not a URL
// with a scheme, or when the opener cannot be started.
void openURL(std::string_view url);

// The "file://" URI of `file` (made absolute), with every byte outside the unreserved set and "/"
// percent-encoded.
std::string fileURI(const std::filesystem::path& file);
// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems on the user's bus) to show
// the item at `uri` selected in its folder. False when there is no session bus or nobody answered.
bool showItemsOnSessionBus(const std::string& uri);
// Shows `file` selected in its folder: the file manager when one answers, else its folder opened with
// the desktop's opener. No shell is involved. Blocks up to the bus time-out. Throws WorkspaceError
// when the opener cannot be started.
void revealFile(const std::filesystem::path& file);
// The same over given steps, for tests.
void revealFile(const std::filesystem::path& file, const std::function<bool(const std::string& uri)>& showItems,
                const std::function<void(std::string_view url)>& open);
inline constexpr std::uint64_t revealTimeoutMicroseconds = 3'000'000;

// The desktop's opener.
inline constexpr std::string_view urlOpener = "/usr/bin/xdg-open";
// The one message a listener acts on, and its answer.
inline constexpr std::string_view reopenMessage = "reopen";

} // namespace ostrel::workspace
