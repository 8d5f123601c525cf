#pragma once

// Who decides whether a caller that is not root holds a right: polkit on the system bus, asked
// with the caller's process as the subject (so its session's agent shows the administrator
// prompt), or, in the test build of the broker, a fake. Without a system bus or polkit every
// request is denied.
//
// Threads: `check` blocks while the prompt is shown; PolkitAuthority opens its own bus connection
// per call, so calls may come from any thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::launchd {

enum class AuthorityAnswer { granted, denied, cancelled, notInteractive };

struct Subject {
    pid_t pid = 0;
    uid_t uid = 0;
};

class Authority {
public:
    virtual ~Authority() = default;
    virtual AuthorityAnswer check(const Subject& subject, std::string_view action, bool interactive) = 0;
};

class PolkitAuthority final : public Authority {
public:
    explicit PolkitAuthority(std::chrono::seconds timeout = std::chrono::seconds(300)) : timeout_(timeout) {}
    AuthorityAnswer check(const Subject& subject, std::string_view action, bool interactive) override;

private:
    std::chrono::seconds timeout_;
};

// The test build's authority: answers what the root-owned file `answerFile` says ("grant", "deny",
// "cancel" or "none" for no interaction possible); denied when it is missing or not root's.
class FakeAuthority final : public Authority {
public:
    static constexpr std::string_view answerFile = "/etc/ostrel/launchd/test-authority";
    AuthorityAnswer check(const Subject& subject, std::string_view action, bool interactive) override;
};

} // namespace ostrel::launchd
