/*
 * Looks up a user's account in the system's user database, checks it, and brings this process's
 * HOME in line with it. The lookup, the account source and the access to HOME are passed in as
 * functions, with short overloads that supply the system's own. Both the lookup and the HOME
 * change go through the same validity check, so root and accounts without a usable home end in a
 * Failure.
 */
#include "OstrelUpdateCore/UserSessionEnvironment.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "OstrelUpdateCore/UpdateSupport.hpp"

namespace ostrel {
namespace {

// The value of uid_t -1, which system calls such as chown take as "no user".
constexpr std::uint32_t noUser = 0xFFFF'FFFFu;
constexpr std::size_t firstBuffer = 16 * 1024;
constexpr std::size_t lastBuffer = 1024 * 1024;

using update::hasNul;

} // namespace

UserSessionEnvironment::Account UserSessionEnvironment::account(std::uint32_t uid) {
    return account(uid, [](std::uint32_t id, passwd* entry, char* buffer, std::size_t size, passwd** result) {
        return ::getpwuid_r(static_cast<uid_t>(id), entry, buffer, size, result);
    });
}

UserSessionEnvironment::Account UserSessionEnvironment::account(std::uint32_t uid, const Lookup& lookup) {
    if (uid == 0 || uid == noUser) throw Failure(Failure::invalidAccount);
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer;
    // ERANGE means the buffer was too small, so the size doubles from 16 KiB up to 1 MiB, seven
    // tries at most; another error, or ERANGE at the last size, gives up.
    for (std::size_t size = firstBuffer;; size *= 2) {
        buffer.assign(size, 0);
        result = nullptr;
        int status = lookup(uid, &entry, buffer.data(), buffer.size(), &result);
        if (status == 0) break;
        if (status != ERANGE || size >= lastBuffer) throw Failure(Failure::invalidAccount);
    }
    // A status of 0 with a null result is how getpwuid_r reports that no such user exists. The
    // entry's strings point into the buffer, so they are copied below while it still lives.
    if (!result || result->pw_uid != static_cast<uid_t>(uid) || !result->pw_name || !result->pw_dir)
        throw Failure(Failure::invalidAccount);
    Account account{uid, update::repairUTF8(result->pw_name), update::repairUTF8(result->pw_dir)};
    if (!valid(account, uid)) throw Failure(Failure::invalidAccount);
    return account;
}

bool UserSessionEnvironment::valid(const Account& account, std::uint32_t user) {
    if (user == 0 || user == noUser || account.uid != user) return false;
    if (account.name.empty() || account.name == "root") return false;
    // Both the Mac's and this system's home folder of root.
    if (account.home.empty() || account.home.front() != '/' || account.home == "/" || account.home == "/var/root" ||
        account.home == "/root")
        return false;
    return !hasNul(account.name) && !hasNul(account.home);
}

bool UserSessionEnvironment::prepareCurrentHome(std::uint32_t user, std::uint32_t effectiveUser, const Resolve& resolve,
                                                const std::function<std::optional<std::string>()>& read,
                                                const std::function<bool(const std::string&)>& write) {
    if (user != effectiveUser) throw Failure(Failure::invalidAccount);
    Account account = resolve(user);
    if (!valid(account, user)) throw Failure(Failure::invalidAccount);
    // An unset HOME reads as nullopt, which equals no string, so it is written too. False means
    // that nothing had to change.
    if (read() == account.home) return false;
    if (!write(account.home)) throw Failure(Failure::homeUnavailable);
    // Reads the value back, so true is returned only when the new home is really in effect.
    if (read() != account.home) throw Failure(Failure::homeUnavailable);
    return true;
}

bool UserSessionEnvironment::prepareCurrentHome(std::uint32_t user, std::uint32_t effectiveUser) {
    return prepareCurrentHome(
        user, effectiveUser, [](std::uint32_t uid) { return account(uid); },
        []() -> std::optional<std::string> {
            const char* home = std::getenv("HOME");
            if (!home) return std::nullopt;
            return std::string(home);
        },
        [](const std::string& home) { return ::setenv("HOME", home.c_str(), 1) == 0; });
}

} // namespace ostrel
