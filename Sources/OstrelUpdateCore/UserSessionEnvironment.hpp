#pragma once

#include <pwd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel {

// Acting for the person an update runs for: their account from the user database, whether it may
// be acted for, and HOME set to its home folder. Stateless and reentrant; any thread. Only
// `prepareCurrentHome` changes something (the process environment, through `write`).
struct UserSessionEnvironment {
    UserSessionEnvironment() = delete;

    static constexpr const char* unavailable =
        "The original user's home directory is unavailable. Open Ostrel from Applications or contact support.";

    struct Account {
        std::uint32_t uid = 0;
        std::string name;
        std::string home;

        bool operator==(const Account&) const = default;
    };

    // Both cases read the same sentence; the case tells the caller which step refused.
    class Failure : public std::runtime_error {
    public:
        enum Case { invalidAccount, homeUnavailable };

        explicit Failure(Case which) : std::runtime_error(unavailable), case_(which) {}
        Case which() const { return case_; }

    private:
        Case case_;
    };

    using Resolve = std::function<Account(std::uint32_t)>;
    // getpwuid_r's contract: 0 with the entry in `result` (or a null `result` for no entry), or an
    // error number such as ERANGE when `buffer` is too small.
    using Lookup = std::function<int(std::uint32_t uid, passwd* entry, char* buffer, std::size_t size, passwd** result)>;

    // The user database's account of `uid`. Throws Failure(invalidAccount).
    static Account account(std::uint32_t uid);
    // The same over another lookup; the buffer grows from 16 KiB to 1 MiB on ERANGE.
    static Account account(std::uint32_t uid, const Lookup& lookup);

    // Not root, a real name, an absolute home folder that is not a system one, no NUL byte.
    static bool valid(const Account& account, std::uint32_t user);

    // Sets HOME to the home folder of `user` unless it already holds it; true when it was changed.
    // Throws Failure, or what `resolve` throws.
    static bool prepareCurrentHome(std::uint32_t user, std::uint32_t effectiveUser, const Resolve& resolve,
                                   const std::function<std::optional<std::string>()>& read,
                                   const std::function<bool(const std::string&)>& write);
    // The same with the user database and the real environment variable.
    static bool prepareCurrentHome(std::uint32_t user, std::uint32_t effectiveUser);
};

} // namespace ostrel
