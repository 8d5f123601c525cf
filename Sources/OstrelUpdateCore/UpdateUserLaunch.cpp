/*
 * Builds the argument list that runs a program as a given user, resolving the account first and
 * refusing unsuitable input before a single entry is put together. The list nests three steps: the
 * session switch hands over to sudo, sudo to env, and env to the program, so the order of the
 * entries is the order of execution. Nothing is started here.
 */
#include "OstrelUpdateCore/UpdateUserLaunch.hpp"

#include <algorithm>
#include <string_view>

#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {
namespace {

// The session user's PATH is not trusted: the program runs with the system's folders only.
constexpr const char* sessionPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

using update::hasNul;

} // namespace

UserSessionEnvironment::Account UpdateUserLaunch::account(std::uint32_t uid) {
    return UserSessionEnvironment::account(uid);
}

std::vector<std::string> UpdateUserLaunch::arguments(std::uint32_t user, const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const UserSessionEnvironment::Resolve& resolve) {
    // Runs before the checks, so an exception from the lookup reaches the caller as it is and not
    // as invalidContext.
    auto account = resolve(user);
    // valid() has already refused a NUL byte in the name or the home folder.
    if (!UserSessionEnvironment::valid(account, user) || executable.empty() || executable.front() != '/' ||
        hasNul(executable) ||
        std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) { return hasNul(argument); }))
        throw UpdateFailure(invalidContext);
    const std::string id = std::to_string(user);
    // For user 501 this begins asuser, 501, and later gives sudo "-u #501": the # makes it read a
    // number instead of a name. -n makes sudo fail rather than wait for a password, and -- ends
    // its options. After env -i the program sees just the four variables set here.
    std::vector<std::string> list{"asuser",
                                  id,
                                  std::string(FixedPaths::sudoTool),
                                  "-n",
                                  "-H",
                                  "-u",
                                  "#" + id,
                                  "--",
                                  std::string(FixedPaths::envTool),
                                  "-i",
                                  sessionPath,
                                  "HOME=" + account.home,
                                  "USER=" + account.name,
                                  "LOGNAME=" + account.name,
                                  executable};
    list.insert(list.end(), arguments.begin(), arguments.end());
    return list;
}

std::vector<std::string> UpdateUserLaunch::arguments(std::uint32_t user, const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    return UpdateUserLaunch::arguments(user, executable, arguments,
                                       [](std::uint32_t uid) { return UserSessionEnvironment::account(uid); });
}

} // namespace ostrel
