/*
 * Builds log messages from printf-style templates and typed arguments, then hands each finished
 * record to the installed sink or, without one, to syslog. Logger::log() and system() both format
 * first and then call emit(), which tells plain lines from unified ones by their empty subsystem.
 * The sink, the privacy switch and the debug switches share settingsMutex, which is not recursive,
 * so no function here may call another that locks it while holding it.
 */
#include "Platform/Log/Log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ostrel::log {
namespace {

std::mutex settingsMutex; // guards the values below
Sink currentSink;
bool privateEnabled = false;
std::map<std::string, bool, std::less<>> debugSwitches; // by "subsystem:category"
std::optional<std::set<std::string, std::less<>>> debugFromEnvironment; // read once

// The entries of OSTREL_LOG_DEBUG; called with settingsMutex held.
const std::set<std::string, std::less<>>& environmentDebug() {
    // The set is created before parsing, so an unset variable is remembered as an empty list and
    // later changes to the environment go unseen. Empty entries are dropped: "a:b,,c" gives "a:b"
    // and "c".
    if (!debugFromEnvironment) {
        debugFromEnvironment.emplace();
        const char* value = std::getenv("OSTREL_LOG_DEBUG");
        std::string_view list = value ? value : "";
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string_view entry = list.substr(0, comma);
            if (!entry.empty()) debugFromEnvironment->emplace(entry);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return *debugFromEnvironment;
}

int priority(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// The sink is copied under the lock and called after its release, so it may itself log or call
// setSink(). A sink just replaced can therefore still receive a record already under way.
void emit(const Record& record) {
    Sink sink;
    {
        std::lock_guard lock(settingsMutex);
        sink = currentSink;
    }
    if (sink) {
        sink(record);
    } else if (record.subsystem.empty()) {
        // Plain lines also go to standard error, as NSLog's do: a supervised daemon's log collects them
        // even where no syslog daemon runs.
        ::syslog(priority(record.level), "%s", record.message.c_str());
        std::string line = record.message + "\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    } else {
        ::syslog(priority(record.level), "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
                 record.message.c_str());
    }
}

// snprintf returns the full length without the terminator: 127 characters fit the buffer, 128 need
// the second pass, whose string has one extra byte for the terminator until it is trimmed. The
// placeholder must match the type of value.
std::string printfText(const std::string& placeholder, auto value) {
    char buffer[128];
    int length = std::snprintf(buffer, sizeof buffer, placeholder.c_str(), value);
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(out.data(), out.size(), placeholder.c_str(), value);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

constexpr std::string_view conversions = "diouxXeEfFgGaAcsp@";

} // namespace

Sink setSink(Sink sink) {
    std::lock_guard lock(settingsMutex);
    std::swap(currentSink, sink);
    return sink;
}

void setPrivateLoggingEnabled(bool enabled) {
    std::lock_guard lock(settingsMutex);
    privateEnabled = enabled;
}

bool privateLoggingEnabled() {
    std::lock_guard lock(settingsMutex);
    return privateEnabled;
}

void setDebugEnabled(std::string_view subsystem, std::string_view category, bool enabled) {
    std::lock_guard lock(settingsMutex);
    debugSwitches[std::string(subsystem) + ":" + std::string(category)] = enabled;
}

// Length modifiers are dropped and the right one for the stored type put back: "%08lx" with an
// integer becomes "%08llx". A letter that does not suit the type is replaced, so "%d" with the
// real 2.5 is printed through "%g" as 2.5, and "%@" with an integer through "%lld". Booleans
// ignore flags and width.
std::string Argument::format(std::string_view placeholder) const {
    // Keep the flags, width and precision; the conversion follows the argument's own type.
    char conversion = placeholder.back();
    std::string flags(placeholder.substr(1, placeholder.size() - 2));
    std::erase_if(flags, [](char c) {
        return c == 'h' || c == 'l' || c == 'q' || c == 'j' || c == 'z' || c == 't' || c == 'L';
    });
    flags.insert(flags.begin(), '%');
    switch (kind_) {
    case Kind::boolean: return integer_ ? "true" : "false";
    case Kind::integer:
        return printfText(flags + "ll" +
                              (std::string_view("xXo").find(conversion) != std::string_view::npos ? conversion : 'd'),
                          static_cast<long long>(integer_));
    case Kind::unsignedInteger:
        return printfText(flags + "ll" +
                              (std::string_view("xXo").find(conversion) != std::string_view::npos ? conversion : 'u'),
                          static_cast<unsigned long long>(unsigned_));
    case Kind::real:
        return printfText(flags + (std::string_view("eEfFgGaA").find(conversion) != std::string_view::npos ? conversion
                                                                                                           : 'g'),
                          real_);
    // The copy supplies the terminating null that "%s" needs and a string_view does not promise.
    case Kind::text: return printfText(flags + "s", std::string(text_).c_str());
    }
    return {};
}

// Placeholders take the arguments in order, and surplus arguments are ignored. In "%{private}s"
// the brace is at 1 and its close at 9, so the mark is the 7 characters from 2, the placeholder
// passed on is "%s", and scanning resumes at 11.
std::string formatMessage(std::string_view format, std::initializer_list<Argument> arguments, bool redactPrivate) {
    std::string out;
    out.reserve(format.size() + 16);
    auto next = arguments.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // Placeholder: '%', an optional "{mark}", flags, width, precision, length, conversion letter.
        std::size_t j = i + 1;
        bool isPrivate = false;
        if (j < format.size() && format[j] == '{') {
            auto close = format.find('}', j);
            if (close == std::string_view::npos) break;
            isPrivate = format.substr(j + 1, close - j - 1) == "private";
            j = close + 1;
        }
        std::size_t placeholderStart = j;
        while (j < format.size() && conversions.find(format[j]) == std::string_view::npos) ++j;
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        std::string placeholder = "%" + std::string(format.substr(placeholderStart, j - placeholderStart + 1));
        if (next == arguments.end()) {
            out.append(format.substr(i, j - i + 1)); // a placeholder without an argument stays as written
        } else {
            out += isPrivate && redactPrivate ? std::string("<private>") : next->format(placeholder);
            // A redacted argument is used up as well, so the ones after it stay matched to their
            // placeholders.
            ++next;
        }
        i = j + 1;
    }
    return out;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::debugEnabled() const {
    const std::string both = subsystem_ + ":" + category_;
    std::lock_guard lock(settingsMutex);
    // A switch set by setDebugEnabled() wins over the environment, even when it is false. Only
    // without one is the list asked, where a bare subsystem covers all its categories.
    if (auto found = debugSwitches.find(both); found != debugSwitches.end()) return found->second;
    const auto& listed = environmentDebug();
    return listed.contains(both) || listed.contains(subsystem_);
}

void Logger::log(Level level, std::string_view format, std::initializer_list<Argument> arguments) const {
    emit(Record{subsystem_, category_, level, formatMessage(format, arguments, !privateLoggingEnabled())});
}

void system(std::string_view format, std::initializer_list<Argument> arguments) {
    emit(Record{{}, {}, Level::notice, formatMessage(format, arguments, false)});
}

} // namespace ostrel::log
