/*
 * Runs the update service against a real HTTPS server on this machine, from reading the feed to
 * storing the archive. The fixture makes a session from the test CA file and hands the service
 * transfer functions that use it. Tests publish a manifest on the server, start a check or
 * download, then run the main queue until the service is idle and look at its message, its offered
 * release and the cache folder. The server, and with it each test, needs the private /tmp that the
 * base fixture mounts.
 */
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Kaltro/RecordedFailures.hpp"
#include "Tests/Kaltro/Updates/UpdateTestSupport.hpp"

#include <cctype>

namespace ostrel {
namespace {

using testing::downloadLeftovers;
using testing::runMainUntil;

std::string digestOfServed(std::size_t length) { return testing::HTTPSTestServer::servedDigest(length); }

struct ServedUpdates : testing::ServerFixture {
    void SetUp() override {
        ServerFixture::SetUp();
        // A skip in the base `SetUp` returns only from that function. The server is then null, and
        // the rest of this setup has to be left out as well.
        if (!server) return;
        session = std::make_unique<URLSession>(certificates().caFile);
        // Made only now, because a plain member would be constructed before the base `SetUp`
        // mounts a new file system over /tmp.
        cache.emplace();
    }
    void TearDown() override {
        // The hook is static and outlives the test, so it must be cleared before a later service
        // can call it with captured pointers that no longer exist.
        UpdateSettingsService::afterStoreHook() = nullptr;
        // After a skip /tmp is not known to be private, and files found there need not come from
        // this test.
        if (server) {
            EXPECT_TRUE(downloadLeftovers().empty());
        }
    }
    std::unique_ptr<UpdateSettingsService> make(const std::string& feedPath, const std::string& host = "localhost") {
        // The functions copy this raw pointer, so the session must live as long as the service's
        // transfers; the fixture owns it and the tests hold their services in local variables.
        URLSession* transfers = session.get();
        // Build 206 counts as installed, which makes a manifest of build 207 newer and one of 206
        // equal.
        return std::make_unique<UpdateSettingsService>(
            server->url(feedPath, host), 206, cache->path().string(),
            [transfers](const URLRequest& r, const CancellationHandle& c) { return OstrelHTTP::data(r, c, transfers); },
            [transfers](const URLRequest& r, const CancellationHandle& c) {
                return OstrelHTTP::download(r, c, transfers);
            },
            UpdateSettingsService::DateSource{}, false);
    }
    // Serves a manifest of build 207 for `archivePath` at "/served/feed" and checks it.
    std::unique_ptr<UpdateSettingsService> found(const std::string& archivePath, const std::string& sha256) {
        OstrelUpdateManifest manifest{"2.3", 207, server->url(archivePath, "localhost"), sha256};
        server->serve("/served/feed", 200, manifest.toJson().dump());
        auto service = make("/served/feed");
        service->check(false);
        runMainUntil([&] { return !service->checking(); });
        EXPECT_TRUE(service->available());
        return service;
    }
    std::string downloadAndWait(UpdateSettingsService& service) {
        service.download(false);
        // The longer limit leaves room for the 128 MiB archive.
        runMainUntil([&] { return !service.downloading(); }, std::chrono::seconds(120));
        return service.message();
    }

    std::unique_ptr<URLSession> session;
    std::optional<testing::TempFolder> cache; // made inside the private /tmp
    testing::RecordedFailures recorded;
};

TEST_F(ServedUpdates, FeedCheckAgainstTheServer) {
    // This server uses the same host name and certificates, so the port is the only difference
    // from the feed's address.
    testing::HTTPSTestServer otherPort(certificates());
    const std::string feedOnOtherPort = otherPort.url("/served/feed", "localhost");
    OstrelUpdateManifest newer{"2.3", 207, server->url("/bytes/10", "localhost"), std::string(64, 'a')};
    OstrelUpdateManifest equal = newer;
    equal.build = 206;
    server->serve("/served/newer", 200, newer.toJson().dump());
    server->serve("/served/equal", 200, equal.toJson().dump());
    otherPort.serve("/served/feed", 200, newer.toJson().dump());
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string failed = "Could not check for updates. Try again or contact support.";
    const Case cases[] = {
        {"/served/newer", "Ostrel 2.3 is available."},
        {"/served/equal", "Ostrel is up to date."},
        {"/status/404", failed},
        {"/bytes/1048577", failed},
        {"/redirect?to=" + server->url("/served/newer", "127.0.0.1"), failed},
        {"/redirect?to=" + feedOnOtherPort, failed},
    };
    for (const auto& c : cases) {
        auto service = make(c.path);
        service->check(false);
        runMainUntil([&] { return !service->checking(); });
        EXPECT_EQ(service->message(), c.message) << c.path;
        EXPECT_EQ(service->available().has_value(), c.message == cases[0].message) << c.path;
    }
    EXPECT_EQ(otherPort.requests(), 1); // the redirect was followed, then refused
    EXPECT_TRUE(testing::entries(cache->path()).empty());
}

TEST_F(ServedUpdates, DownloadsAreVerifiedAndCached) {
    std::string upper = digestOfServed(4096);
    // The manifest accepts upper-case digits, so the comparison with the archive's digest must
    // ignore case. The cast to unsigned char is needed because `toupper` is undefined for negative
    // values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto service = found("/bytes/4096", upper);
    EXPECT_EQ(downloadAndWait(*service), "Update downloaded. Choose Install Update to continue.");
    ASSERT_TRUE(service->downloaded());
    const auto name = std::filesystem::path(*service->downloaded()).filename().string();
    EXPECT_EQ(name.substr(0, 11), "Ostrel-207-");
    // The prefix "Ostrel-207-" has 11 characters, the part that tells downloads apart has 6, and
    // ".zip" has 4.
    EXPECT_EQ(name.size(), 11u + 6 + 4);
    EXPECT_EQ(std::filesystem::file_size(*service->downloaded()), 4096u);

    // A second download of the same build gets its own name; a later check stops offering it.
    downloadAndWait(*service);
    EXPECT_EQ(testing::entries(cache->path()).size(), 2u);
    service->check(false);
    runMainUntil([&] { return !service->checking(); });
    EXPECT_FALSE(service->downloaded());
    // Both archives are still on disk after the check. Pruning at 207 removes them, since the
    // limit itself is included.
    UpdateSettingsService::pruneDownloads(cache->path().string(), 207);
    EXPECT_TRUE(testing::entries(cache->path()).empty());
}

TEST_F(ServedUpdates, DownloadFailuresAddNothingToTheCache) {
    std::string offByOne = digestOfServed(4096);
    // Changing the last digit to another hex digit keeps the manifest valid, so only the
    // comparison with the archive can fail.
    offByOne[63] = offByOne[63] == '0' ? '1' : '0';
    // The manifest itself names localhost and passes validation; the host changes only when the
    // download follows the redirect.
    const std::string redirected = "/redirect?to=" + server->url("/bytes/4096", "127.0.0.1");
    struct Case {
        std::string path;
        std::string sha256;
        std::string message;
    };
    const std::string failed = "Could not download the update. Try again or download Ostrel from the website.";
    // 134217729 is 128 MiB plus one byte. Its digest is correct, so the size alone causes the
    // failure.
    const Case cases[] = {
        {"/bytes/4096", offByOne, "The update could not be verified. Download it again or contact support."},
        {redirected, digestOfServed(4096), failed},
        {"/status/404", digestOfServed(4096), failed},
        {"/bytes/134217729", digestOfServed(134217729), failed},
    };
    for (const auto& c : cases) {
        auto service = found(c.path, c.sha256);
        EXPECT_EQ(downloadAndWait(*service), c.message) << c.path;
        EXPECT_FALSE(service->downloaded()) << c.path;
        // The release stays on offer after a failure, so the user can try again.
        EXPECT_TRUE(service->available()) << c.path;
        EXPECT_TRUE(testing::entries(cache->path()).empty()) << c.path;
        EXPECT_TRUE(downloadLeftovers().empty()) << c.path;
    }
}

TEST_F(ServedUpdates, LargestArchiveIsAccepted) {
    // 134217728 is 128 times 1048576, the largest size accepted; the failure table has the size
    // one byte above.
    auto service = found("/bytes/134217728", digestOfServed(134217728));
    EXPECT_EQ(downloadAndWait(*service), "Update downloaded. Choose Install Update to continue.");
    EXPECT_EQ(std::filesystem::file_size(*service->downloaded()), 134217728u);
}

TEST_F(ServedUpdates, CancelWhileStoringRemovesTheStoredArchive) {
    OstrelUpdateManifest manifest{"2.3", 207, server->url("/bytes/4096", "localhost"), digestOfServed(4096)};
    server->serve("/served/feed", 200, manifest.toJson().dump());
    auto service = make("/served/feed");
    OstrelSettings settings;
    settings.updatesEnabled = true;
    settings.automaticDownloads = true;
    service->automaticCheck(settings); // finds the release and downloads it automatically
    UpdateSettingsService* target = service.get();
    std::atomic<bool> stored{false};
    // The hook runs between storing the archive and reporting it, which is the only moment when a
    // cancellation has a finished file to remove.
    UpdateSettingsService::afterStoreHook() = [target, &stored] {
        stored = true;
        // Queued before the download's outcome, so it lands while the archive is stored.
        dispatch::Queue::main().async([target] {
            OstrelSettings off;
            off.updatesEnabled = true;
            target->configurationChanged(off);
        });
    };
    runMainUntil([&] { return !service->checking() && !service->downloading(); });
    // The condition never holds, so this runs the main queue for one more second and gives a late
    // outcome the chance to arrive and spoil the state.
    runMainUntil([&] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(stored);
    EXPECT_EQ(service->message(), "Automatic update operation cancelled.");
    EXPECT_FALSE(service->downloaded());
    // The cancelled download must take its stored file with it, or the cache would keep an archive
    // that nobody is offered.
    EXPECT_TRUE(testing::entries(cache->path()).empty());
}

} // namespace
} // namespace ostrel
