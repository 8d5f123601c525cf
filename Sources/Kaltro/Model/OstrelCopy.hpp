#pragma once

// The application's sentences for failures, daemon messages, fan modes and readings, and the
// diagnostic recorder. Stateless apart from the logger, created once on first use: any thread.

#include "FanCore/Telemetry.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel {

// An error that carries a domain and a code, so that the wording can tell failures apart
// (a timed-out transfer, a full disk, an update that failed verification).
class DomainError : public std::runtime_error {
public:
    static constexpr std::string_view urlDomain = "NSURLErrorDomain";
    static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";
    static constexpr std::string_view updateDomain = "Ostrel.Update";

    // Transfer failures that mean the network cannot be reached.
    static constexpr std::int64_t notConnectedToInternet = -1009;
    static constexpr std::int64_t networkConnectionLost = -1005;
    static constexpr std::int64_t timedOut = -1001;
    static constexpr std::int64_t cannotFindHost = -1003;
    static constexpr std::int64_t cannotConnectToHost = -1004;
    static constexpr std::int64_t dnsLookupFailed = -1006;
    // Other transfer failures.
    static constexpr std::int64_t unknown = -1;
    static constexpr std::int64_t cancelled = -999;
    static constexpr std::int64_t badURL = -1000;
    static constexpr std::int64_t unsupportedURL = -1002;
    static constexpr std::int64_t httpTooManyRedirects = -1007;
    static constexpr std::int64_t badServerResponse = -1011;
    static constexpr std::int64_t dataLengthExceedsMaximum = -1103;
    static constexpr std::int64_t secureConnectionFailed = -1200;
    static constexpr std::int64_t serverCertificateUntrusted = -1202;
    static constexpr std::int64_t cannotCreateFile = -3000;
    // Writing failed for lack of disk space.
    static constexpr std::int64_t fileWriteOutOfSpace = 640;

    DomainError(std::string domain, std::int64_t code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }

private:
    std::string domain_;
    std::int64_t code_;
};

struct OstrelCopy {
    // Logs the failure at error level, subsystem "com.morvatek.ostrel", category "Support"; the
    // description is private, so the system log redacts it.
    static void record(const std::exception& error);
    static bool isConnectivity(const std::exception& error);
    static std::string updateError(const std::exception& error, bool downloading);
    static std::string logError(const std::exception& error);
    static std::string helperMessage(std::string_view message);
    static std::string fanMessage(std::string_view message);
    static std::string fanMode(std::optional<int> mode);
    static std::string sensorDetail(const SensorReading& reading, Date now);
};

} // namespace ostrel
