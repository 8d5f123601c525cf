/*
 * Gives one object two faces over a borrowed UpdaterState. Calls from the install side go down
 * through context_ into the cooling code; that code's own calls come back through UpdaterHost and
 * are largely passed straight to state_. The accessors that return references hand out the state's
 * own fields, so a flag set during one cooling call is seen by the next.
 */
#pragma once

// The live cooling side of the updater over its one storage object: what the install, the rollback
// and the failure path call (UpdaterServices), and what the cooling code calls back of the storage
// object (updater::UpdaterHost). `main` makes one beside the UpdaterState it owns.
//
// Confinement: the updater's main thread.

#include <functional>

#include "OstrelUpdater/CoolingContext.hpp"
#include "OstrelUpdater/UpdaterHost.hpp"
#include "OstrelUpdater/UpdaterServices.hpp"
#include "OstrelUpdater/UpdaterState.hpp"

namespace ostrel {

// Pass it by reference: the context of a copy would still have the first object as its host.
class CoolingServices final : public UpdaterServices, public updater::UpdaterHost {
public:
    explicit CoolingServices(UpdaterState& state);
    // The same, with the context changed by `adjust` (tests: clocks, launchctl, the daemon's answers).
    CoolingServices(UpdaterState& state, const std::function<void(updater::CoolingContext&)>& adjust);

    // The live context, not a copy: a member changed here applies to the operations that follow,
    // since their temporary objects are built on it.
    updater::CoolingContext& context() { return context_; }

    // UpdaterServices
    std::unique_ptr<Held> keepAwake() override;
    std::unique_ptr<FanInsurance> maxInsurance() override;
    bool modernRegistered() override;
    bool legacyLoaded() override;
    std::optional<UpdateLegacyHelper> legacySystemHelper() override;
    void pauseHelperForInsurance() override;
    void resumeHelper() override;
    void stopForProtectedSwap(bool requireRotation) override;
    void stopLegacyService() override;
    void restartHelper() override;
    void restartLoadedHelper() override;
    void restoreLegacyHelper(const std::string& stage) override;
    // Retries for about 20 seconds and then throws the last error; helperStatus() asks just once.
    FanHelperStatus ready(std::int64_t build, bool restore) override;
    FanHelperStatus helperStatus() override;
    void handoff(const std::string& stage, std::int64_t build, bool guardianOwns, bool restartPausedHelper) override;
    void observeGuardian(const std::string& stage, bool guardianOwns) override;
    void finishHotCommit(const std::string& stage, std::int64_t build, bool guardianOwns) override;
    void restoreHot(const std::string& stage, bool guardianOwns) override;
    // The result says whether the stage is a hot Max transaction, not whether adoption worked; a
    // bad journal throws.
    bool adoptStage(const std::string& stage) override;
    void finishRetained(const std::string& stage, const std::string& terminal, bool hot) override;
    // Blocks until the guardian's loop has ended. `parent` is the process id of the installer it
    // watches.
    void guardian(const std::string& stage, std::int32_t parent) override;

    // updater::UpdaterHost
    std::optional<UpdateCoolingCapability>& insuranceCapability() override { return state_.insuranceCapability; }
    // Guardian::adopt assigns it from the journal; DaemonControl reads it to leave out pausing and
    // resuming the job.
    bool& nativeSystemOnly() override { return state_.nativeSystemOnly; }
    // DaemonControl sets it once launchctl has delivered SIGSTOP and clears it on resume, boot-out
    // and restart.
    bool& ownStoppedHelper() override { return state_.ownStoppedHelper; }
    bool& hotTransaction() override { return state_.hotTransaction; }
    void setOwnedStage(const std::string& stage) override { state_.ownedStage = stage; }
    bool requireNotarization() const override { return state_.requireNotarization; }
    std::string app() const override { return state_.app; }
    std::string rootDirectory() const override { return state_.rootDirectory; }
    std::string marker() const override { return state_.marker; }
    void secureStage(const std::string& stage) override { state_.secureStage(stage); }
    json::Json load(const std::string& path) override { return state_.load(path); }
    std::string readState(const std::string& stage) override { return state_.readState(stage); }
    void state(const std::string& stage, const std::string& word) override { state_.state(stage, word); }
    void publishCompletion(const std::string& stage, json::Json record) override {
        state_.publishCompletion(stage, std::move(record));
    }
    void reopen(std::uint32_t user) override;
    void installAnchor(const std::string& from) override;
    void restore(const std::string& stage, bool guardianOwns) override;
    bool sameTarget(const json::Json& journal) override;

private:
    // Borrowed, so the state must outlive this object.
    UpdaterState& state_;
    // It has a reference member, so single members can be replaced but the whole value cannot be
    // assigned again.
    updater::CoolingContext context_;
};

} // namespace ostrel
