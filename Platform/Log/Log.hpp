#pragma once

// The unified log and the plain system log, written to syslog (journald on a systemd host).
//
// Messages take printf-style placeholders ("%s", "%d", "%ld", "%.1f", "%@" for any value), which may
// carry a privacy mark: "%{private}@" is written as "<private>" unless private logging is enabled,
// "%{public}@" always as it is. Each argument is formatted by its own type, so a placeholder never
// reads an argument as another type.
//
// Thread safety: the sink and the private-logging switch are guarded by one mutex; logging may happen
// from any thread at once.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::log {

enum class Level { debug, info, notice, error, fault };

struct Record {
    std::string subsystem; // empty for plain system-log lines
    std::string category;
    Level level = Level::notice;
    std::string message;

    bool operator==(const Record&) const = default;
};

// Where records go. An empty sink restores syslog. Returns the sink it replaces.
using Sink = std::function<void(const Record&)>;
Sink setSink(Sink sink);

void setPrivateLoggingEnabled(bool enabled);
bool privateLoggingEnabled();

// The debug level is off unless switched on for a subsystem and category: by this call, or for the
// whole run by the environment variable OSTREL_LOG_DEBUG, a comma-separated list of "subsystem" or
// "subsystem:category" entries read at the first question. Callers that build costly debug lines
// ask `Logger::debugEnabled()` first.
void setDebugEnabled(std::string_view subsystem, std::string_view category, bool enabled);

// One argument of a message, formatted by its own type.
class Argument {
public:
    enum class Kind { integer, unsignedInteger, real, boolean, text };

    template <typename T>
    requires std::is_integral_v<T> Argument(T value) { // NOLINT: implicit, so messages read naturally
        if constexpr (std::is_same_v<T, bool>) {
            kind_ = Kind::boolean;
            integer_ = value ? 1 : 0;
        } else if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::integer;
            integer_ = value;
        } else {
            kind_ = Kind::unsignedInteger;
            unsigned_ = value;
        }
    }
    Argument(double value) : kind_(Kind::real), real_(value) {}                         // NOLINT
    Argument(std::string_view value) : kind_(Kind::text), text_(value) {}               // NOLINT
    Argument(const std::string& value) : kind_(Kind::text), text_(value) {}             // NOLINT
    Argument(const char* value) : kind_(Kind::text), text_(value ? value : "(null)") {} // NOLINT

    // `placeholder` is the conversion without its privacy mark, from '%' to the conversion letter.
    std::string format(std::string_view placeholder) const;

private:
    Kind kind_;
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double real_ = 0;
    std::string_view text_;
};

// Formats a message; private arguments are redacted when `redactPrivate` is set.
std::string formatMessage(std::string_view format, std::initializer_list<Argument> arguments, bool redactPrivate);

// A log handle of one subsystem (a bundle or product identifier) and category ("Support", "Telemetry").
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    // Whether the debug level is switched on for this logger's subsystem and category.
    bool debugEnabled() const;

    void log(Level level, std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void debug(std::string_view format, std::initializer_list<Argument> arguments = {}) const {
        log(Level::debug, format, arguments);
    }
    void info(std::string_view format, std::initializer_list<Argument> arguments = {}) const {
        log(Level::info, format, arguments);
    }
    void notice(std::string_view format, std::initializer_list<Argument> arguments = {}) const {
        log(Level::notice, format, arguments);
    }
    void error(std::string_view format, std::initializer_list<Argument> arguments = {}) const {
        log(Level::error, format, arguments);
    }
    void fault(std::string_view format, std::initializer_list<Argument> arguments = {}) const {
        log(Level::fault, format, arguments);
    }

private:
    std::string subsystem_;
    std::string category_;
};

// A plain system-log line, as the daemon and NSLog-style callers write them: to syslog and to standard
// error. Nothing is redacted.
void system(std::string_view format, std::initializer_list<Argument> arguments = {});

} // namespace ostrel::log
