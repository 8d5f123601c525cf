#pragma once

// The continuous-Max path of a hot transfer: its heartbeat with history, the handoff that needs five
// unbroken seconds of shared Max, the hot commit, the guardian's finish of a stage its installer left
// in a final state, and the hot rollback that keeps Max until the Mac has cooled.
//
// Confinement: the calling process's main thread. "hot-recovery.lock" keeps two hot rollbacks of one
// stage apart, in one process or two.

#include <cstdint>
#include <string>

#include "OstrelUpdater/CoolingContext.hpp"

namespace ostrel::updater {

class MaxInsurance;

class HotMaxTransfer {
public:
    static constexpr const char* cannotRecord = "Cannot record Max continuity.";
    static constexpr const char* notAccepted = "The new helper has not accepted protected Max.";
    static constexpr const char* notContinuous = "Continuous Max handoff was not confirmed.";
    static constexpr const char* cannotComplete = "Could not complete protected Max transfer.";
    static constexpr const char* decisionChanged = "The retained update decision changed.";
    static constexpr const char* invalidVersion = "Invalid retained update version.";
    static constexpr const char* cannotProtect = "Cannot protect hot recovery.";
    static constexpr const char* alreadyRunning = "Protected hot recovery is already running.";
    static constexpr const char* unsafeTarget = "Unsafe hot recovery target.";
    static constexpr const char* cannotCool = "Cannot complete cool recovery.";
    static constexpr const char* lockFile = "hot-recovery.lock";

    static constexpr double handoffWindow = 10;   // seconds
    static constexpr double continuousMax = 5;    // seconds
    static constexpr double coolTemperature = 80; // °C
    static constexpr double step = 0.1;           // seconds

    explicit HotMaxTransfer(CoolingContext& context) : context_(context) {}

    void hotHeartbeat(const std::string& stage, const MaxInsurance& hardware, bool holding);
    void handoffHot(const std::string& stage, std::int64_t build, bool guardianOwns);
    void finishHotCommit(const std::string& stage, std::int64_t build, bool guardianOwns);
    void finishRetained(const std::string& stage, const std::string& terminal, bool hot);
    void restoreHot(const std::string& stage, bool guardianOwns);
    // Whether "max-transfer.json" may still be there: a hot guardian keeps Max under "observe" only then.
    bool transferPending() const;

private:
    void finalize(const std::string& stage, std::int64_t build);
    void verifyCurrentOwner(std::int64_t build);
    void completeHot(const std::string& stage, std::int64_t build, bool guardianOwns);
    std::string transferPath() const;

    CoolingContext& context_;
};

} // namespace ostrel::updater
