/*
 * Runs the HTTP helper against a local test server and checks its size limits, cancellation, error
 * mapping and address comparison. The fixture's data and download helpers share one session that
 * trusts the test certificates. codeOf turns what a call throws into a number that the tests can
 * compare. A finished download leaves a file that the test must remove, because the teardown
 * checks that none remain.
 */
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/OstrelHTTP.hpp"
#include "Tests/Kaltro/Updates/UpdateTestSupport.hpp"

#include <curl/curl.h>
#include <future>
#include <sys/stat.h>

namespace ostrel {
namespace {

using testing::downloadLeftovers;

// The URL error code a call throws; 0 when it returns, 1 for a cancellation of the caller.
std::int64_t codeOf(const std::function<void()>& call) {
    // Any other exception type passes through and fails the test.
    try {
        call();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), DomainError::urlDomain);
        return error.code();
    } catch (const CancellationError&) {
        // Kept apart from DomainError::cancelled, because the two kinds of cancellation are thrown
        // as different types.
        return 1;
    }
    return 0;
}

// A file that cannot be read gives -1, so a missing file is not mistaken for an empty one.
std::int64_t fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Each test gets a new session, which is passed explicitly so that its certificate file applies.
struct OstrelHTTPTest : testing::ServerFixture {
    void SetUp() override {
        ServerFixture::SetUp();
        // The base setup can end without a server, and then there is nothing to open a session
        // for. The teardown makes the same check.
        if (!server) return;
        session = std::make_unique<URLSession>(certificates().caFile);
    }
    void TearDown() override {
        // The hook is shared by all transfers and outlasts a test, so it is cleared here to keep
        // one test's cancellation out of the next.
        OstrelHTTP::afterTransferHook() = nullptr;
        if (server) {
            EXPECT_TRUE(downloadLeftovers().empty());
        }
    }
    OstrelHTTP::Data data(const std::string& path) {
        return OstrelHTTP::data({server->url(path)}, std::make_shared<Cancellation>(), session.get());
    }
    // The caller owns the file named in the result and has to delete it.
    OstrelHTTP::Download download(const std::string& path) {
        return OstrelHTTP::download({server->url(path)}, std::make_shared<Cancellation>(), session.get());
    }
    std::unique_ptr<URLSession> session;
};

TEST_F(OstrelHTTPTest, SizeLimitsAtAndOneOver) {
    struct Case {
        std::string path;
        bool download;
        std::int64_t code;
    };
    // The limits are 1 MiB (1048576 bytes) for data and 128 MiB (134217728 bytes) for a download;
    // the limit itself passes and one byte more fails. A chunked HTTP body announces no total
    // length, so there the excess only shows while the bytes are counted.
    const Case cases[] = {
        {"/bytes/1048576", false, 0},
        {"/bytes/1048577", false, DomainError::dataLengthExceedsMaximum},
        {"/chunked/1048577", false, DomainError::dataLengthExceedsMaximum},
        {"/bytes/134217728", true, 0},
        {"/bytes/134217729", true, DomainError::dataLengthExceedsMaximum},
        {"/chunked/134217729", true, DomainError::dataLengthExceedsMaximum},
    };
    for (const auto& c : cases) {
        // For a size over the limit the call throws before the checks inside run, so those apply
        // to the accepted sizes only.
        std::int64_t code = codeOf([&] {
            if (c.download) {
                auto result = download(c.path);
                EXPECT_EQ(fileSize(result.file), 134217728);
                EXPECT_EQ(std::filesystem::path(result.file).filename().string().size(), 16u + 36u);
                std::filesystem::remove(result.file);
            } else {
                EXPECT_EQ(data(c.path).body.size(), 1048576u);
            }
        });
        EXPECT_EQ(code, c.code) << c.path;
        // Checked after each case, so a partial file left by a rejected download is blamed on the
        // right path.
        EXPECT_TRUE(downloadLeftovers().empty()) << c.path;
    }
}

// An HTTP error status does not throw: the caller gets the response and body and must look at
// statusCode itself.
TEST_F(OstrelHTTPTest, EmptyBodiesAndErrorStatusesAreAnswers) {
    EXPECT_EQ(data("/bytes/0").body, "");
    auto missing = data("/status/404");
    EXPECT_EQ(missing.response.statusCode, 404);
    EXPECT_EQ(missing.body, "status body");

    auto empty = download("/bytes/0");
    // An empty body still produces a file, of size 0, which has to be removed like any other.
    EXPECT_EQ(fileSize(empty.file), 0);
    std::filesystem::remove(empty.file);
    auto notFound = download("/status/404");
    EXPECT_EQ(notFound.response.statusCode, 404);
    EXPECT_EQ(notFound.response.url, server->url("/status/404"));
    std::filesystem::remove(notFound.file);
}

TEST_F(OstrelHTTPTest, CancellationBeforeStartAndAfterTheBody) {
    auto early = std::make_shared<Cancellation>();
    early->cancel();
    // A token cancelled beforehand ends the call with a URL error, and the server never sees a
    // request.
    EXPECT_EQ(codeOf([&] { OstrelHTTP::download({server->url("/bytes/10")}, early, session.get()); }),
              DomainError::cancelled);
    EXPECT_EQ(server->requests(), 0);

    auto late = std::make_shared<Cancellation>();
    // The hook cancels once the body has arrived. The transfer itself succeeded, so the caller
    // gets a CancellationError, which codeOf reports as 1. The teardown then checks that the
    // finished file was deleted.
    OstrelHTTP::afterTransferHook() = [late] { late->cancel(); };
    EXPECT_EQ(codeOf([&] { OstrelHTTP::download({server->url("/bytes/10")}, late, session.get()); }), 1);
    EXPECT_EQ(server->requests(), 1);
}

TEST_F(OstrelHTTPTest, CancellingOneTransferLeavesTheOtherRunning) {
    auto stalled = std::make_shared<Cancellation>();
    // This download must have reached the server before it is cancelled; otherwise the test would
    // only repeat the case of an early cancellation. The loop on requests() waits for that.
    auto first = std::async(std::launch::async, [&] {
        return codeOf([&] { OstrelHTTP::download({server->url("/stall")}, stalled, session.get()); });
    });
    while (server->requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Uses the same session but its own token, so cancelling the first transfer must leave this
    // one to finish with all its 4096 bytes.
    auto second = std::async(std::launch::async, [&] { return download("/bytes/4096"); });
    stalled->cancel();
    EXPECT_EQ(first.get(), DomainError::cancelled);
    auto result = second.get();
    EXPECT_EQ(fileSize(result.file), 4096);
    std::filesystem::remove(result.file);
}

TEST_F(OstrelHTTPTest, TransportFailuresMapToURLErrors) {
    // Live: a dropped connection, a refused connection, redirects off https.
    EXPECT_EQ(codeOf([&] { download("/drop"); }), DomainError::networkConnectionLost);
    // Relies on nothing listening on port 1 of this machine.
    URLRequest refused{"https://127.0.0.1:1/feed"};
    EXPECT_EQ(codeOf([&] { OstrelHTTP::data(refused, std::make_shared<Cancellation>(), session.get()); }),
              DomainError::cannotConnectToHost);
    // The redirect leads from https to plain http on the same server. It is refused as an
    // unsupported URL instead of being followed.
    const std::string toPlain = "/redirect?to=http://127.0.0.1:" + std::to_string(server->port()) + "/bytes/1";
    EXPECT_EQ(codeOf([&] { data(toPlain); }), DomainError::unsupportedURL);

    // The whole table, where a live failure would need a real name server or network.
    struct Case {
        CURLcode curl;
        long osErrno;
        std::int64_t code;
        bool connectivity;
    };
    // A failed connect needs the system error as well: a refused connection means that the host
    // cannot be reached, an unreachable network that there is no internet. The last column tells
    // whether the error counts as a connectivity problem; certificate, size and cancellation
    // errors do not.
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, DomainError::cannotFindHost, true},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, DomainError::cannotConnectToHost, true},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, DomainError::notConnectedToInternet, true},
        {CURLE_OPERATION_TIMEDOUT, 0, DomainError::timedOut, true},
        {CURLE_RECV_ERROR, 0, DomainError::networkConnectionLost, true},
        {CURLE_SEND_ERROR, 0, DomainError::networkConnectionLost, true},
        {CURLE_GOT_NOTHING, 0, DomainError::networkConnectionLost, true},
        {CURLE_PARTIAL_FILE, 0, DomainError::networkConnectionLost, true},
        {CURLE_SSL_CONNECT_ERROR, 0, DomainError::secureConnectionFailed, false},
        {CURLE_PEER_FAILED_VERIFICATION, 0, DomainError::serverCertificateUntrusted, false},
        {CURLE_ABORTED_BY_CALLBACK, 0, DomainError::cancelled, false},
        {CURLE_FILESIZE_EXCEEDED, 0, DomainError::dataLengthExceedsMaximum, false},
        // What a transfer that ended without a response reports.
        {CURLE_WEIRD_SERVER_REPLY, 0, DomainError::badServerResponse, false},
    };
    for (const auto& c : cases) {
        try {
            // urlError returns the exception without throwing it, so it is rethrown here to read
            // its code.
            std::rethrow_exception(OstrelHTTP::urlError(c.curl, c.osErrno));
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), c.code) << c.curl;
            EXPECT_EQ(OstrelCopy::isConnectivity(error), c.connectivity) << c.curl;
        }
    }
}

TEST_F(OstrelHTTPTest, UntrustedCertificateFailsAndIsNeverRetried) {
    URLSession systemTrust; // the system's CA bundle does not know the test CA
    EXPECT_EQ(codeOf(
                  [&] { OstrelHTTP::data({server->url("/bytes/1")}, std::make_shared<Cancellation>(), &systemTrust); }),
              DomainError::serverCertificateUntrusted);
    // The TLS handshake fails before any HTTP request is sent, so the count stays at zero.
    EXPECT_EQ(server->requests(), 0);
}

TEST_F(OstrelHTTPTest, AddressesCompareHostAndPortAsWritten) {
    // parse gives an empty result for text it rejects, so this shortcut is only for addresses
    // known to parse.
    auto parts = [](const char* text) { return *URLParts::parse(text); };
    EXPECT_TRUE(parts("https://h.example/a").sameHostAndPort(parts("https://h.example/b?c")));
    // Nothing is normalized: a written :443 differs from no port, although it is the https
    // default, and localhost differs from 127.0.0.1. The scheme keeps its capitals as well.
    EXPECT_FALSE(parts("https://h.example/a").sameHostAndPort(parts("https://h.example:443/a")));
    EXPECT_FALSE(parts("https://localhost:1/a").sameHostAndPort(parts("https://127.0.0.1:1/a")));
    EXPECT_EQ(parts("HTTPS://h.example/").scheme, "HTTPS");
    EXPECT_EQ(parts("https://u:p@h.example/").user, "u");
    EXPECT_FALSE(URLParts::parse("/relative/path"));
}

} // namespace
} // namespace ostrel
