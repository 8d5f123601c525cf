/*
 * Runs the root daemon from start-up to exit. After the root check it builds the one FanService,
 * subscribes it to power messages, starts it, publishes either the legacy or the current client
 * interface, and leaves the main thread in the dispatch loop. The allocation bound and the signal
 * mask have to come before anything that may start a thread, and the service before whatever
 * refers to it. Legacy requests, sleep handling and shutdown all run on the service's queue.
 */
#include "OstrelFanHelper/HelperProgram.hpp"

#include <malloc.h>
#include <unistd.h>

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Platform/Log/Log.hpp"

namespace ostrel {
namespace {

// The newline joins the text before the call, so a message goes out in one write; a failed or
// short write is ignored.
void writeLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace

void LegacyEndpoints::request(const std::string& peerId, const std::string& action, xpc::Data payload,
                              LegacyReply reply) {
    // The task may run after the caller's strings are gone, so it holds copies, and it keeps this
    // table alive through shared_from_this(). That call needs the object to be owned by a
    // shared_ptr already. The lambda is mutable so that payload and reply can be moved on.
    service_.submit(
        [self = shared_from_this(), peerId, action, payload = std::move(payload), reply = std::move(reply)]() mutable {
            std::optional<Uuid> id = Uuid::parse(peerId);
            if (!id) {
                reply(self->service_.statusData(std::string(invalidClientIdentityText)));
                return;
            }
            // operator[] adds an empty slot for a new peer and the reference lets the next line
            // fill it. Later requests with the same id then reach the same endpoint until
            // disconnect() erases it. The slot is filled before the action is looked at, so an
            // unknown action creates an endpoint too.
            std::shared_ptr<ClientEndpoint>& endpoint = self->endpoints_[*id];
            if (!endpoint) endpoint = std::make_shared<ClientEndpoint>(*id, self->service_);
            if (action == "status") {
                endpoint->status(std::move(reply));
            } else if (action == "apply") {
                endpoint->apply(std::move(payload), std::move(reply));
            } else if (action == "release") {
                endpoint->release(std::move(reply));
            } else if (action == "restore") {
                endpoint->restoreSystem(std::move(reply));
            } else {
                // An unknown action still gets an answer; each path through this task either calls
                // reply or hands it on.
                reply(self->service_.statusData(std::string(invalidOperationText)));
            }
        });
}

void LegacyEndpoints::disconnect(const std::string& peerId) {
    service_.submit([self = shared_from_this(), peerId] {
        // An id that does not parse, or has no entry, changes nothing. Erasing drops only the
        // table's reference to the endpoint.
        if (std::optional<Uuid> id = Uuid::parse(peerId)) self->endpoints_.erase(*id);
    });
}

// The handlers share ownership of the table, but the table holds the service by plain reference,
// so the service must outlive the listener.
std::shared_ptr<xpc::Listener> serveLegacy(FanService&, const std::shared_ptr<LegacyEndpoints>& endpoints,
                                           LegacyServeOptions options) {
    return OstrelLegacyServe(
        std::string(FanControlIdentity::legacyHelper), FanControlIdentity::clientRequirement(),
        [endpoints](const std::string& peerId, const std::string& action, xpc::Data payload, LegacyReply reply) {
            endpoints->request(peerId, action, std::move(payload), std::move(reply));
        },
        [endpoints](const std::string& peerId) { endpoints->disconnect(peerId); }, std::move(options));
}

std::unique_ptr<power::SystemPower> registerForPower(FanService& service) {
    // The handler needs the registration to answer a sleep; it is set once registration returned.
    auto registration = std::make_shared<power::SystemPower*>(nullptr);
    // The handler refers to the service without owning it, so the service must outlive the
    // returned registration.
    auto power = power::SystemPower::registerForSystemPower(
        [&service, registration](std::uint32_t message, std::intptr_t argument) {
            power::SystemPower* root = *registration;
            switch (message) {
            // This is only a question whether sleep may come, so it is allowed at once and the
            // fans are left alone.
            case power::kIOMessageCanSystemSleep:
                if (root) root->allowPowerChange(argument);
                break;
            case power::kIOMessageSystemWillSleep:
                // The Mac sleeps only after the fans are back under macOS.
                service.queue().sync([&service] { service.willSleep(); });
                if (root) root->allowPowerChange(argument);
                break;
            case power::kIOMessageSystemHasPoweredOn: service.didWake(); break;
            default: break;
            }
        });
    // Doing without power messages is not fatal: helperMain() carries on with a null registration.
    if (!power) {
        log::system(sleepUnavailableText);
        return nullptr;
    }
    *registration = power.get();
    // Moving the unique_ptr out does not move the object, so the pointer stored for the handler
    // stays valid while the caller keeps the result.
    return power;
}

void boundAllocationArenas() { ::mallopt(M_ARENA_MAX, allocationArenas); }

int helperMain(int argc, char** argv) { return helperMain(argc, argv, FanService::Environment::system()); }

int helperMain(int argc, char** argv, FanService::Environment environment) {
    boundAllocationArenas();
    // Blocked before any thread starts, so that every thread inherits the mask and the two signals
    // reach only their sources.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    if (::geteuid() != 0) {
        writeLine(rootRequiredText);
        return 1;
    }
    // Everything below lives for the life of the process; exit() ends it from the signal handlers.
    static std::unique_ptr<FanService> service;
    try {
        service = std::make_unique<FanService>(std::move(environment));
    } catch (const std::exception& error) {
        writeLine(error.what());
        return 1;
    }
    // Registration comes before start(), so the handler is already in place when the service
    // begins its work.
    static std::unique_ptr<power::SystemPower> power = registerForPower(*service);
    service->start();

    // Only the last path component counts: "/a/b/name" gives "name", whatever the folder. A
    // missing argv[0] gives an empty name instead of a null dereference.
    const std::string name = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : std::string();
    static std::shared_ptr<xpc::Listener> legacyListener;
    static std::unique_ptr<HelperListener> listener;
    try {
        // The legacy name is tested first, so that role runs on any system version; only the other
        // role needs version 13 or later.
        if (name == FanControlIdentity::legacyHelper) {
            legacyListener = serveLegacy(*service, std::make_shared<LegacyEndpoints>(*service));
        } else if (!systemVersionAtLeast(13)) {
            writeLine(legacyInstallerText);
            std::_Exit(1);
        } else {
            listener = std::make_unique<HelperListener>(*service);
        }
    } catch (const std::exception& error) {
        // The service cannot be published: without it no client can reach the fans.
        writeLine(error.what());
        // The service is already started here. _Exit skips the destructors of the static objects,
        // which a return from main would run.
        std::_Exit(1);
    }

    static std::vector<std::unique_ptr<dispatch::SignalSource>> signalSources;
    for (int signal : {SIGTERM, SIGINT}) {
        std::signal(signal, SIG_IGN);
        // The handler runs on the service's queue and exits with 0 when shutdown() reports
        // success, otherwise 1. It needs no capture because service is static.
        auto source = std::make_unique<dispatch::SignalSource>(signal, service->queue(),
                                                               [] { std::_Exit(service->shutdown() ? 0 : 1); });
        source->resume();
        // The static vector keeps the source alive after this turn of the loop ends.
        signalSources.push_back(std::move(source));
    }
    dispatch::Queue::dispatchMain();
}

} // namespace ostrel
