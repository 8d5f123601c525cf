#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FanControlCore/FanHelperStatus.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdateLegacyHelper.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

struct UpdaterState;

// The independent fan reader of an install: its own SMC connection and the capability it captured.
class FanInsurance {
public:
    virtual ~FanInsurance() = default;
    virtual const UpdateCoolingCapability& capability() const = 0;
    virtual std::vector<ControlledFan> readFans() = 0;
    // A read-back sample, as a heartbeat carries it ("maximum", "temperature", …).
    virtual json::Json sample() = 0;
};

// Something held for its lifetime (the Mac kept awake).
class Held {
public:
    virtual ~Held() = default;
};

// The cooling side of an update, which the install, the rollback and the guardian call: the fan
// reader, the daemon's job, the guardian, the hot Max transfer. The live implementation drives the
// daemon through launchd and its XPC service and the fans through the SMC; tests bring fakes. Every
// operation runs on the updater's one thread and throws the first error it meets.
class UpdaterServices {
public:
    virtual ~UpdaterServices() = default;

    virtual std::unique_ptr<Held> keepAwake() = 0;
    virtual std::unique_ptr<FanInsurance> maxInsurance() = 0;

    // The daemon's job, and the helper of older systems.
    virtual bool modernRegistered() = 0;
    virtual bool legacyLoaded() = 0;
    virtual std::optional<UpdateLegacyHelper> legacySystemHelper() = 0;
    virtual void pauseHelperForInsurance() = 0;
    virtual void resumeHelper() = 0;
    virtual void stopForProtectedSwap(bool requireRotation) = 0;
    virtual void stopLegacyService() = 0;
    virtual void restartHelper() = 0;
    virtual void restartLoadedHelper() = 0;
    virtual void restoreLegacyHelper(const std::string& stage) = 0;
    virtual FanHelperStatus ready(std::int64_t build, bool restore) = 0;
    // One status call on a fresh connection to the daemon.
    virtual FanHelperStatus helperStatus() = 0;
    virtual void handoff(const std::string& stage, std::int64_t build, bool guardianOwns, bool restartPausedHelper) = 0;

    // The guardian and the hot Max transfer.
    virtual void observeGuardian(const std::string& stage, bool guardianOwns) = 0;
    virtual void finishHotCommit(const std::string& stage, std::int64_t build, bool guardianOwns) = 0;
    virtual void restoreHot(const std::string& stage, bool guardianOwns) = 0;
    // Takes on what the stage's journal recorded (the cooling capability, the native-only authority,
    // the hot flag) exactly as the stage's guardian does before it acts; returns the hot flag.
    virtual bool adoptStage(const std::string& stage) = 0;
    // Completes a stage whose installer and guardian are gone after it reached `terminal`.
    virtual void finishRetained(const std::string& stage, const std::string& terminal, bool hot) = 0;
    virtual void guardian(const std::string& stage, std::int32_t parent) = 0;
};

} // namespace ostrel
