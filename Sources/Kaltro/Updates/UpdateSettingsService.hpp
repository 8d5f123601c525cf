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
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/Authorization/AdministratorCommand.hpp"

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

    static constexpr std::string_view verifyingText = "Verifying update\xE2\x80\xA6";
    static constexpr std::string_view authorizationNeeded = "macOS authorization is needed to install this update.";
    static constexpr std::string_view authorizationUnavailable = "Could not start macOS authorization.";
    static constexpr std::string_view notAuthorized = "The update was not authorized. Your current version is unchanged.";
    static constexpr std::string_view preparingProtection =
        "Preparing cooling protection. Ostrel will reopen when installation finishes.";
    static constexpr std::string_view installationFinished = "Update installation finished.";
    static constexpr std::string_view notNewer = "This update is not newer than your installed version.";
    static constexpr std::string_view notConfirmed =
        "The update has not confirmed completion. Contact support before trying again.";
    static constexpr std::string_view selectUpdate = "Select Update";
    static constexpr std::string_view resultRecord = "/Library/Application Support/OstrelUpdates/last-result.json";
    static constexpr int resultAttempts = 180;
    // A result record written this long before the root job started belongs to an earlier install.
    static constexpr double resultSlack = 2;

    // What one install captures when it starts.
    struct InstallRequest {
        std::string archive;
        std::optional<OstrelUpdateManifest> release;
        std::int64_t currentBuild = 0;
        std::string bundle; // the running application's bundle; empty outside one
        std::int64_t pid = 0;
        std::uint32_t user = 0;
    };
    // The install's contacts with the system. An empty member keeps the default.
    struct InstallHooks {
        // Verifies and unpacks the archive and returns the bootstrap script. Blocks; never on the main
        // thread. Default: `prepareInstall`.
        std::function<std::string(const InstallRequest&)> prepare;
        // Runs the command with administrator rights. Blocks; never on the main thread.
        std::function<platform::AdministratorCommand::Outcome(const std::string& command)> authorize;
        // The pause between two reads of the result record: one second. Any thread.
        std::function<void()> wait;
        // The application's open panel for one ".zip" file (prompt `selectUpdate`): the chosen file, or
        // none when cancelled. Main thread. Without one, `chooseLocalUpdate` does nothing.
        std::function<std::optional<std::string>()> chooseArchive;
        std::string resultRecord;
    };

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

    void setInstallHooks(InstallHooks hooks);
    // Asks for an archive through the open panel and installs it. Nothing while installing.
    void chooseLocalUpdate();
    // Installs the downloaded archive of `available`; nothing unless both are set.
    void installDownloaded();
    // Verifies, prepares and authorizes the install of `archive`, then watches for the updater's result.
    // Returns at once; ignored while checking, downloading or installing.
    void installArchive(const std::string& archive, const std::optional<OstrelUpdateManifest>& release);

    // The production preparation: digest, unpacking, package check, newer build, launch plan.
    // `checks`: the trust store and assessment of the signatures (default: the system's).
    static std::string prepareInstall(const InstallRequest& request,
                                      const UpdateSignature::Checks& checks = UpdateSignature::Checks());
    // The message of a result record written no earlier than `start` minus `resultSlack`; the
    // record's message when it is a string, else `installationFinished`. None for anything else.
    static std::optional<std::string> freshResult(const std::optional<std::string>& record, double start);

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
    void finishInstall(std::string message);
    void watchResult(double start);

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

    InstallHooks install_;

    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
    // Work in flight holds this weakly; it is reset when the service goes away.
    std::shared_ptr<UpdateSettingsService*> self_;
};

} // namespace ostrel
