#pragma once

// A small HTTPS server for the update tests, on 127.0.0.1 only, with an Ed25519 certificate for
// "localhost" and 127.0.0.1 signed by a test CA that is made when the tests run. Routes:
//   /status/<code>          that status with a short body
//   /bytes/<n>              n bytes, streamed without holding them ("/chunked/<n>": without a length)
//   /stall                  a few bytes, then nothing until the server stops
//   /drop                   half of a 1 MiB body, then the connection is closed
//   /redirect?to=<url>      302 to that address
//   /served/<name>          the status and body given to `serve` for that path (404 before)
// Every request is counted. Routes and counts may be used from any thread; one mutex guards the
// served bodies.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::testing {

// A test CA and a server certificate signed by it, made with the openssl tool into `folder`.
struct TestCertificates {
    explicit TestCertificates(const std::string& folder);
    std::string caFile, certificateFile, keyFile;
};

class HTTPSTestServer {
public:
    explicit HTTPSTestServer(const TestCertificates& certificates);
    ~HTTPSTestServer();
    HTTPSTestServer(const HTTPSTestServer&) = delete;
    HTTPSTestServer& operator=(const HTTPSTestServer&) = delete;

    int port() const { return port_; }
    // "https://<host>:<port><path>".
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    void serve(const std::string& path, int status, std::string body);
    int requests() const { return requests_.load(); }
    // SHA-256 (lower-case hexadecimal) of the body that "/bytes/<length>" serves.
    static std::string servedDigest(std::size_t length);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

} // namespace ostrel::testing
