#pragma once

// The updater's operations on the fan daemon's launchd job and on the older privileged helper:
// pausing, resuming and restarting the job, booting the older helper out and in and restoring it from
// its preimage, waiting until the restarted daemon is ready for a build, the protected stop before the
// file swap and the handoff of cooling back to the daemon. The job's label follows the system version.
//
// Confinement: the updater's main thread; every wait blocks it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdateLegacyHelper.hpp"
#include "OstrelUpdater/CoolingContext.hpp"

namespace ostrel::updater {

class MaxInsurance;

class DaemonControl {
public:
    static constexpr const char* notReady = "The new cooling helper did not become ready.";
    static constexpr const char* handoffUnconfirmed = "Cooling handoff was not confirmed.";
    static constexpr const char* rotationUnverified = "Cooling must be verified before replacing the helper.";
    static constexpr const char* missingLegacyPreimage = "Missing protected legacy recovery preimage.";
    static constexpr const char* invalidRecord = "Invalid update record.";

    static constexpr double readyLimit = 20;     // seconds
    static constexpr double readyStep = 0.25;    // seconds
    static constexpr double confirmWindow = 3;   // seconds
    static constexpr double confirmStep = 0.1;   // seconds
    static constexpr double hotTemperature = 85; // °C
    static constexpr double pauseLimit = 30;     // seconds of a launchctl pause or resume
    static constexpr double bootLimit = 15;      // seconds of a boot-out, boot-in or restart

    explicit DaemonControl(CoolingContext& context) : context_(context) {}

    // "com.morvatek.ostrel.fanhelper" on macOS 13 and later, else the legacy helper's label.
    std::string label() const;
    // "system/" + label.
    std::string target() const;

    void pauseHelperForInsurance();
    void resumeHelper();
    void restartHelper();
    // Native-only cooling never pauses or asks the daemon, but a loaded job still runs the program
    // that the swap replaced: start it again from the file as it is now. Nothing when not loaded.
    void restartLoadedHelper();
    std::optional<UpdateLegacyHelper> legacySystemHelper() const;
    bool legacyLoaded() const;
    void stopLegacyService();
    void restoreLegacyHelper(const std::string& stage);
    // The daemon's status once it is ready for `build`, asking it to restore system control first on
    // every attempt when `restore` is set.
    FanHelperStatus ready(std::int64_t build, bool restore);
    void handoff(const std::string& stage, std::int64_t build, bool guardianOwns, bool restartPausedHelper);
    void stopForProtectedSwap(bool requireRotation);

    // The handoff's confirmation rule for one status at one hottest temperature.
    static bool confirmed(const FanHelperStatus& status, const std::optional<double>& hottest,
                          const UpdateCoolingCapability& capability);

private:
    bool nativeOnly() const;
    void launchctl(const std::vector<std::string>& arguments, double timeout);

    CoolingContext& context_;
};

} // namespace ostrel::updater
