/*
 * Answers whether a process may perform an action, either by asking polkit over D-Bus or by
 * reading a fixed answer file. PolkitAuthority names the caller by process id, start time and user
 * id, sends a single CheckAuthorization call and reduces the reply to one AuthorityAnswer. Both
 * authorities begin from denial: a failed step on the way ends in denied, and granted needs an
 * explicit yes.
 */
#include "Platform/Launchd/Authority.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace ostrel::launchd {

namespace {

// The process's start in clock ticks since boot (field 22 of /proc/PID/stat), as polkit names a
// process together with its id.
std::optional<std::uint64_t> startTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, as in
    // "42 (a) b) S 1", so only the last one ends it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // The fields after the name start at 3 (state); the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

AuthorityAnswer PolkitAuthority::check(const Subject& subject, std::string_view action, bool interactive) {
    // Process ids are reused; the start time ties the question to this very process and not to a
    // later one with the same id.
    auto start = startTicks(subject.pid);
    if (!start) return AuthorityAnswer::denied;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return AuthorityAnswer::denied;
    sd_bus_message* request = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    AuthorityAnswer answer = AuthorityAnswer::denied;
    const std::string actionId(action);
    // From here on r carries the first failure: once it is negative every later step is skipped
    // and the answer stays denied.
    int r = sd_bus_message_new_method_call(bus, &request, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // The subject is a structure of a kind and a dictionary of details. Containers must be closed
    // in reverse order, which is why two closes follow the entries.
    if (r >= 0) r = sd_bus_message_open_container(request, 'r', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(request, "s", "unix-process");
    if (r >= 0) r = sd_bus_message_open_container(request, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(request, "{sv}", "pid", "u", static_cast<std::uint32_t>(subject.pid));
    if (r >= 0) r = sd_bus_message_append(request, "{sv}", "start-time", "t", *start);
    if (r >= 0) r = sd_bus_message_append(request, "{sv}", "uid", "i", static_cast<std::int32_t>(subject.uid));
    if (r >= 0) r = sd_bus_message_close_container(request);
    if (r >= 0) r = sd_bus_message_close_container(request);
    if (r >= 0) r = sd_bus_message_append(request, "s", actionId.c_str());
    // The count 0 sends an empty details dictionary.
    if (r >= 0) r = sd_bus_message_append(request, "a{ss}", 0);
    if (r >= 0) r = sd_bus_message_append(request, "us", static_cast<std::uint32_t>(interactive ? 1 : 0), "");
    // sd-bus takes the timeout in microseconds, so the default 300 seconds becomes 300000000. The
    // wait includes the time the user spends at the prompt.
    if (r >= 0) r = sd_bus_call(bus, request, static_cast<std::uint64_t>(timeout_.count()) * 1000000u, &error, &reply);
    int authorized = 0;
    int challenge = 0;
    bool dismissed = false;
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{ss}");
    while (r >= 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        r = sd_bus_message_read(reply, "{ss}", &key, &value);
        // Zero is the regular end of the dictionary and keeps r valid for the decision below; a
        // negative value means a broken reply and leaves the answer denied.
        if (r <= 0) break;
        if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") dismissed = true;
    }
    if (r >= 0) {
        // The order matters: a dismissed prompt is reported as cancelled even when the reply also
        // carries the challenge flag.
        if (authorized) answer = AuthorityAnswer::granted;
        else if (dismissed) answer = AuthorityAnswer::cancelled;
        else if (challenge) answer = AuthorityAnswer::notInteractive;
    }
    // Reached on success and failure alike; pointers that were never filled are still null, which
    // the unref calls accept.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_flush_close_unref(bus);
    return answer;
}

AuthorityAnswer FakeAuthority::check(const Subject&, std::string_view, bool interactive) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = ::open(std::string(answerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return AuthorityAnswer::denied;
    struct stat info {};
    char buffer[16] = {};
    // Owner and type are taken from the open descriptor, so they describe the same file that is
    // read next.
    bool owned = ::fstat(fd, &info) == 0 && info.st_uid == 0 && S_ISREG(info.st_mode);
    ssize_t n = owned ? ::read(fd, buffer, sizeof buffer - 1) : -1;
    ::close(fd);
    if (n <= 0) return AuthorityAnswer::denied;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // Without interaction only "deny" keeps its own answer: "grant" gives notInteractive when
    // interactive is false and granted when it is true.
    if (text == "none" || (!interactive && text != "deny")) return AuthorityAnswer::notInteractive;
    if (text == "grant") return AuthorityAnswer::granted;
    if (text == "cancel") return AuthorityAnswer::cancelled;
    // Covers "deny" as well as empty or unknown text.
    return AuthorityAnswer::denied;
}

} // namespace ostrel::launchd
