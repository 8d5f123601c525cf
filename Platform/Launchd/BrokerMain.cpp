// ostrel-launchd: the broker of the launchd stand-in, itself a runit job. It takes up the supervised
// jobs, loads the system's launch daemons and approved registrations, and serves its control service
// until SIGTERM. Its jobs keep running without it. Takes no options.
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Launchd/Broker.hpp"
#include "Platform/Log/Log.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>

namespace {

std::unique_ptr<ostrel::launchd::Authority> makeAuthority() {
#ifdef OSTREL_LAUNCHD_FAKE_AUTHORITY
    return std::make_unique<ostrel::launchd::FakeAuthority>();
#else
    return std::make_unique<ostrel::launchd::PolkitAuthority>();
#endif
}

} // namespace

int main() {
    using namespace ostrel;
    if (::geteuid() != 0) {
        std::cerr << "ostrel-launchd must run as root\n";
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    launchd::Broker broker(launchd::BrokerPaths(), makeAuthority());
    broker.start();

    // Changes wait for one another (and for prompts) on their own queue; state reads never do.
    dispatch::Queue changes("Ostrel.Launchd");
    std::unique_ptr<xpc::Listener> listener;
    try {
        listener = launchd::serve(broker, changes);
    } catch (const std::exception& e) {
        std::cerr << "ostrel-launchd: " << e.what() << "\n";
        return 1;
    }
    int received = 0;
    ::sigwait(&stop, &received);
    return 0;
}
