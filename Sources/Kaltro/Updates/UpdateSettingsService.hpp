#pragma once

// The application's one update service: it knows the feed and the running build, checks the feed
// for a newer release on the automatic schedule or on request, downloads and verifies the release
// archive into the update cache, and keeps the state that the settings window's Update panel shows.
//
// Main thread only (the main queue of Platform/Dispatch): every member is called there and every
// outcome is applied there. Transfers and the archive's verification run on threads of their own,
// which hold the service weakly and hand their outcome back through the main queue; an outcome
// counts only while `generation` still holds the value its work captured. Observers are told before
// a published value changes and must not change the service from inside the notice. No locks.

#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Updates/Cancellation.hpp"
#include "Kaltro/Updates/OstrelHTTP.hpp"
#include "Kaltro/Updates/OstrelUpdateManifest.hpp"
#include "OstrelUpdateCore/AutomaticUpdateSchedule.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

namespace network {
class PathMonitor;
}
namespace power {
class SystemPower;
}

class UpdateSettingsService {
public:
    // Transfers block their calling thread (never the main thread) and may be called from any thread.
    using Fetch = std::function<OstrelHTTP::Data(const URLRequest&, const CancellationHandle&)>;
    using Transfer = std::function<OstrelHTTP::Download(const URLRequest&, const CancellationHandle&)>;
    // Wall-clock seconds since 1970; may be called from any thread.
    using DateSource = std::function<double()>;

    static constexpr std::string_view notConfigured =
        "Could not check for updates. Download the latest Ostrel from the website or contact support.";
    static constexpr std::string_view ready = "Check for the latest version of Ostrel.";
    static constexpr std::string_view checkingText = "Checking for updates\xE2\x80\xA6";
    static constexpr std::string_view upToDate = "Ostrel is up to date.";
    static constexpr std::string_view availableFormat = "Ostrel %@ is available.";
    static constexpr std::string_view cancelledText = "Automatic update operation cancelled.";
    static constexpr std::string_view downloadingText = "Downloading update\xE2\x80\xA6";
    static constexpr std::string_view downloadedText = "Update downloaded. Choose Install Update to continue.";
    static constexpr std::string_view verificationFailed = "The downloaded update did not pass verification.";
    static constexpr int verificationFailedCode = 2;
    static constexpr double recentResultSeconds = 3600;
    static constexpr double feedTimeout = 20;
    static constexpr double archiveTimeout = 30;

    // The production service: feed and build from the main bundle's Info.plist, default cache,
    // transfers and clock, sleep, wake and network observed.
    UpdateSettingsService();
    // Empty `fetch`, `transfer` and `clock` take the defaults; an absent build is read from the
    // main bundle.
    UpdateSettingsService(std::optional<std::string> feedURL, std::optional<std::int64_t> currentBuild,
                          std::optional<std::string> cacheDirectory, Fetch fetch = {}, Transfer transfer = {},
                          DateSource clock = {}, bool observeSystem = true);
    ~UpdateSettingsService();
    UpdateSettingsService(const UpdateSettingsService&) = delete;
    UpdateSettingsService& operator=(const UpdateSettingsService&) = delete;

    // Published values.
    const std::string& message() const { return message_; }
    bool checking() const { return checking_; }
    bool downloading() const { return downloading_; }
    const std::optional<OstrelUpdateManifest>& available() const { return available_; }
    const std::optional<std::string>& downloaded() const { return downloaded_; }
    bool installing() const { return installing_; }

    // Told before any published value changes. Returns a token for removeObserver.
    int observe(std::function<void()> willChange);
    void removeObserver(int token);

    const AutomaticUpdateSchedule& schedule() const { return schedule_; }
    const OstrelSettings& configuration() const { return configuration_; }
    std::int64_t generation() const { return generation_; }
    bool restorationNotice() const { return restorationNotice_; }
    std::int64_t currentBuild() const { return currentBuild_; }
    const std::optional<std::string>& feedURL() const { return feedURL_; }
    const std::optional<std::string>& cacheDirectory() const { return cacheDirectory_; }
    bool isConfigured() const { return feedURL_.has_value(); }

    // Stores the settings and cancels automatic work that they no longer allow.
    void configurationChanged(const OstrelSettings& settings);
    // Called with every sample's settings; starts a check when the schedule says it is due.
    void automaticCheck(const OstrelSettings& settings);
    // `automaticallyDownload` is true only for checks the schedule starts.
    void check(bool automaticallyDownload);
    // `automatic` is true only when a feed check starts the download.
    void download(bool automatic);

    // Removes cached archives of builds up to `build`; an absent folder means the default cache.
    static void pruneDownloads(const std::optional<std::string>& folder, std::int64_t build);

    // The feed address from the Info.plist value: an "https" URL with a host, else none.
    static std::optional<std::string> feedURLFrom(const std::optional<std::string>& infoValue);
    // The build number from "CFBundleVersion"; 0 when missing or not a whole number.
    static std::int64_t buildFrom(const std::optional<std::string>& infoValue);
    // The message of an installer result record written less than an hour before `now`.
    static std::optional<std::string> installerNotice(std::string_view record, double now);
    // "Ostrel/Updates" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share).
    static std::optional<std::string> defaultCacheDirectory();
    // 86400, 604800 or 2592000 seconds for the settings' frequency.
    static double frequencySeconds(const std::string& frequency);

    // Checks the downloaded file's size and SHA-256 against the manifest and copies it into the cache
    // folder under a new archive name, which it returns. Blocks; any thread.
    static std::string storeVerifiedArchive(const std::string& file, const OstrelUpdateManifest& manifest,
                                            const std::optional<std::string>& cacheDirectory);

    // Called after an archive has been stored and before its outcome is handed back; tests
    // cancel from here.
    static std::function<void()>& afterStoreHook();

private:
    void observeSleepAndNetwork();
    void finishCheck(std::int64_t captured, bool automatic, const CancellationHandle& task,
                     std::optional<OstrelHTTP::Data> answer, std::exception_ptr error);
    void checkFailed(bool automatic, std::exception_ptr error);
    void finishDownload(std::int64_t captured, const CancellationHandle& task, std::optional<std::string> archive,
                        std::exception_ptr error);
    void cancelTasks();

    template <typename T>
    void publish(T& field, T value) {
        if (field == value) return;
        for (const auto& [token, observer] : observers_) observer();
        field = std::move(value);
    }

    std::string message_;
    bool checking_ = false;
    bool downloading_ = false;
    std::optional<OstrelUpdateManifest> available_;
    std::optional<std::string> downloaded_;
    bool installing_ = false;
    AutomaticUpdateSchedule schedule_;
    DateSource clock_;
    std::unique_ptr<network::PathMonitor> pathMonitor_;
    std::vector<std::unique_ptr<power::SystemPower>> systemObservers_;
    std::function<void()> forgetPower_; // stops sleep answers before the observers go
    OstrelSettings configuration_;
    std::int64_t generation_ = 0;
    CancellationHandle fetchTask_;
    CancellationHandle downloadTask_;
    bool automaticFetch_ = false;
    bool automaticTransfer_ = false;
    bool restorationNotice_ = false;
    Fetch fetch_;
    Transfer transfer_;
    std::int64_t currentBuild_ = 0;
    std::optional<std::string> cacheDirectory_;
    std::optional<std::string> feedURL_;

    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
    // Work in flight holds this weakly; it is reset when the service goes away.
    std::shared_ptr<UpdateSettingsService*> self_;
};

} // namespace ostrel
