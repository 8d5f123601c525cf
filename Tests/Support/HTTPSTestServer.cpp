#include "Tests/Support/HTTPSTestServer.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <openssl/evp.h>

namespace ostrel::testing {

namespace {

// The shell parses the command as it stands, so paths put into it must hold no spaces or shell
// characters. The tool's own output is discarded.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The bytes are all the same, so a piece fits at any offset of a body. The streams and
// servedDigest must both take them from here to agree.
const std::string& pattern() {
    static const std::string piece(65536, 'o');
    return piece;
}

// Streams `length` bytes of a repeating pattern in 64 KiB pieces; stops after `stopAt` bytes when
// that is smaller (the connection is then dropped).
bool stream(size_t offset, size_t length, httplib::DataSink& sink, size_t stopAt) {
    const std::string& piece = pattern();
    // A false return makes the library drop the connection. For /drop, with stopAt 524288, eight
    // pieces of 65536 bytes go out and the ninth call, at offset 524288, ends here.
    if (offset >= stopAt) return false;
    size_t n = std::min({length, piece.size(), stopAt - offset});
    return sink.write(piece.data(), n);
}

} // namespace

TestCertificates::TestCertificates(const std::string& folder) {
    std::filesystem::create_directories(folder);
    caFile = folder + "/ca.pem";
    certificateFile = folder + "/server.pem";
    keyFile = folder + "/server.key";
    const std::string caKey = folder + "/ca.key", request = folder + "/server.csr", extensions = folder + "/ext.cnf";
    // Each step reads what earlier ones wrote: CA key, CA certificate, server key, request, signed
    // certificate. Both certificates last two days.
    run("openssl genpkey -algorithm ed25519 -out " + caKey);
    run("openssl req -x509 -new -key " + caKey + " -subj '/CN=Ostrel Test CA' -days 2 -out " + caFile +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl genpkey -algorithm ed25519 -out " + keyFile);
    run("openssl req -new -key " + keyFile + " -subj /CN=localhost -out " + request);
    // The temporary stream closes at the end of the statement, so the file is complete when
    // openssl reads it below.
    std::ofstream(extensions) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in " + request + " -CA " + caFile + " -CAkey " + caKey +
        " -CAcreateserial -days 2 -extfile " + extensions + " -out " + certificateFile);
}

struct HTTPSTestServer::Impl {
    explicit Impl(const TestCertificates& certificates)
        : server(certificates.certificateFile.c_str(), certificates.keyFile.c_str()) {}
    httplib::SSLServer server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards `bodies`
    std::map<std::string, std::pair<int, std::string>> bodies;
};

HTTPSTestServer::HTTPSTestServer(const TestCertificates& certificates) : impl_(std::make_unique<Impl>(certificates)) {
    auto& server = impl_->server;
    if (!server.is_valid()) throw std::runtime_error("the test server's certificate does not load");
    Impl* impl = impl_.get();
    server.set_keep_alive_timeout(1); // so that stopping does not wait on a client's idle connection
    // Runs before routing, so requests that end in 404 count too; Unhandled lets the routing go
    // on.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        ++requests_;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1]);
        response.set_content("status body", "text/plain");
    });
    server.Get(R"(/(bytes|chunked)/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        const size_t length = std::stoull(request.matches[2]);
        if (request.matches[1] == "bytes") {
            response.set_content_provider(length, "application/octet-stream",
                                          [length](size_t offset, size_t size, httplib::DataSink& sink) {
                                              return stream(offset, size, sink, length);
                                          });
        } else {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [length](size_t offset, httplib::DataSink& sink) {
                                                      // Without a length the client learns the end only
                                                      // from done(); for /chunked/0 that is the first
                                                      // call.
                                                      if (offset >= length) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return stream(offset, length - offset, sink, length);
                                                  });
        }
    });
    server.Get("/stall", [impl](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [impl](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The first call sends five bytes; the next, at offset
                                          // 5, holds its worker thread until the destructor sets
                                          // stopping, then gives up the unfinished body.
                                          if (offset == 0) return sink.write("stall", 5);
                                          while (!impl->stopping)
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                          return false;
                                      });
    });
    server.Get("/drop", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [](size_t offset, size_t size, httplib::DataSink& sink) {
                                          return stream(offset, size, sink, 1 << 19);
                                      });
    });
    server.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect(request.get_param_value("to"), 302);
    });
    server.Get(R"(/served/(.*))", [impl](const httplib::Request& request, httplib::Response& response) {
        // The key is the whole path, so serve must be given "/served/x", not "x". The body is
        // copied under the lock, so a later serve cannot disturb this response.
        std::lock_guard lock(impl->mutex);
        auto it = impl->bodies.find(request.path);
        if (it == impl->bodies.end()) {
            response.status = 404;
            return;
        }
        response.status = it->second.first;
        response.set_content(it->second.second, "application/json");
    });
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server cannot listen");
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait after it
    // matters: stop() does nothing on a server not yet running, and the destructor's join would
    // then hang.
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HTTPSTestServer::~HTTPSTestServer() {
    // Set before the join, as a /stall handler leaves its loop only on this flag and the server's
    // thread waits for its workers.
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HTTPSTestServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

std::string HTTPSTestServer::servedDigest(std::size_t length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    // The last piece is cut to what is left: a length of 100000 hashes 65536 bytes, then 34464. A
    // length of 0 gives the digest of empty input.
    for (std::size_t done = 0; done < length; done += pattern().size())
        EVP_DigestUpdate(context.get(), pattern().data(), std::min(pattern().size(), length - done));
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

void HTTPSTestServer::serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies[path] = {status, std::move(body)};
}

} // namespace ostrel::testing
