#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OstrelUpdateCore/UserSessionEnvironment.hpp"

namespace ostrel {

// The argument list for launchctl that runs a program as a user inside that user's login session,
// through sudo and env with a cleared environment. Stateless; any thread.
struct UpdateUserLaunch {
    UpdateUserLaunch() = delete;

    static constexpr const char* invalidContext = "The original user's launch context is invalid.";

    // UserSessionEnvironment::account, passed on unchanged.
    static UserSessionEnvironment::Account account(std::uint32_t uid);

    // The list without launchctl itself. Throws UpdateFailure(invalidContext), or what `resolve` throws.
    static std::vector<std::string> arguments(std::uint32_t user, const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const UserSessionEnvironment::Resolve& resolve);
    static std::vector<std::string> arguments(std::uint32_t user, const std::string& executable,
                                              const std::vector<std::string>& arguments);
};

} // namespace ostrel
