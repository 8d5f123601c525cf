#pragma once

// A one-call client of the fan daemon: its status, or its hand-back of the fans to system control,
// within 3 seconds. On macOS 13 and later over the daemon's service, whose peer must run as root and
// meet the helper's requirement; before, over the legacy helper's connection. One object serves one
// call; dropping it invalidates the connection.
//
// Threads: `call` blocks its caller; replies arrive on a connection queue and only fill the result
// slot under `mutex` (the first completion wins; a late reply fills a slot nobody reads).

#include <chrono>
#include <memory>

#include "CLegacyIPC/OstrelLegacyConnection.hpp"
#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/XPC/Service.hpp"

namespace ostrel::updater {

class CoolingWire {
public:
    static constexpr const char* unavailable = "Cooling helper is unavailable.";
    static constexpr const char* noResponse = "Cooling helper did not respond.";
    static constexpr const char* missingStatus = "Missing cooling status.";
    static constexpr std::chrono::milliseconds limit{3000};

    // The connection the running system calls for.
    CoolingWire();
    // Exactly the connections given (either may be null); tests.
    CoolingWire(std::unique_ptr<xpc::ServiceConnection> modern, std::unique_ptr<OstrelLegacyConnection> legacy,
                std::chrono::milliseconds timeout = limit);
    ~CoolingWire();
    CoolingWire(const CoolingWire&) = delete;
    CoolingWire& operator=(const CoolingWire&) = delete;

    // restore: hand the fans back to the system; otherwise only the status. Throws UpdateFailure, or
    // the status decoder's error.
    FanHelperStatus call(bool restore);

private:
    std::unique_ptr<xpc::ServiceConnection> modern_;
    std::unique_ptr<OstrelLegacyConnection> legacy_;
    std::chrono::milliseconds timeout_;
};

} // namespace ostrel::updater
