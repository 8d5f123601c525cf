#pragma once

// The application's HTTPS client for update traffic, on libcurl. A `URLSession` owns one multi
// handle driven by one worker thread (the session's own queue): at most 2 connections per host,
// HTTPS only (redirects too), no cookies, no cache, TLS always verified against the system's CA
// bundle (or the CA file a test passes). Every body lands in an exclusive temporary file
// "Ostrel-download-<UUID>" first; `download` hands that file to its caller, `data` reads and
// removes it. Both block the calling thread (never the main thread) until the transfer ends, and
// cancelling the caller's `Cancellation` cancels the transfer.
//
// Errors are `DomainError`s of the URL domain with the platform's codes, `CancellationError` when
// the caller was cancelled after the transfer, or file errors (`std::system_error`).
//
// Threads: `download` and `data` may be called from any thread but the session's worker; the
// completion work (size checks, hand-over) runs on the worker. The session guards its queue of new
// transfers with one mutex; everything else of the multi handle belongs to the worker.

#include "Kaltro/Updates/Cancellation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct URLRequest {
    std::string url;
    // Seconds to connect and seconds without data before the transfer fails.
    double timeoutInterval = 30;
    // Never answer from a cache (this client keeps none; recorded for the callers' intent).
    bool reloadIgnoringCache = false;
};

struct URLResponse {
    std::string url; // the final address, after redirects
    long statusCode = 0;
};

// An address taken apart by curl's URL parser; the scheme is kept as written.
struct URLParts {
    std::string scheme;
    std::optional<std::string> host, port, user, password;

    // Whether `text` is an absolute URL; nullopt otherwise.
    static std::optional<URLParts> parse(std::string_view text);
    // Exact host and port as written: an absent port is not the scheme's default port.
    bool sameHostAndPort(const URLParts& other) const { return host == other.host && port == other.port; }
};

class URLSession {
public:
    static constexpr double requestTimeout = 30;
    static constexpr double resourceTimeout = 120;
    static constexpr long maxConnectionsPerHost = 2;

    // `caFile` replaces the system's CA bundle (tests only).
    explicit URLSession(std::optional<std::string> caFile = std::nullopt);
    // Cancels what is still running and joins the worker.
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // The process's shared session, made on first use and kept for the life of the process.
    static URLSession& shared();

    struct Impl;

private:
    friend struct OstrelHTTP;
    std::unique_ptr<Impl> impl_;
};

struct OstrelHTTP {
    OstrelHTTP() = delete;

    static constexpr std::int64_t downloadLimit = 134'217'728; // 128 MiB
    static constexpr std::int64_t dataLimit = 1'048'576;       // 1 MiB
    static constexpr std::string_view temporaryPrefix = "Ostrel-download-";

    struct Download {
        std::string file; // the caller owns it and must move or delete it
        URLResponse response;
    };
    struct Data {
        std::string body;
        URLResponse response;
    };

    // Any status counts as an answer here; the callers judge it.
    static Download download(const URLRequest& request, const CancellationHandle& cancellation,
                             URLSession* session = nullptr);
    // At most 1 MiB, read whole; no file remains afterwards.
    static Data data(const URLRequest& request, const CancellationHandle& cancellation, URLSession* session = nullptr);

    // The URL error for a libcurl result; `osErrno` tells an unreachable network from a refused
    // connection.
    static std::exception_ptr urlError(int curlCode, long osErrno = 0);

    // Called after a body has arrived and before it is handed over; tests cancel from here.
    static std::function<void()>& afterTransferHook();
};

} // namespace ostrel
