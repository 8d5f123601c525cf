/*
 * Joins the install and rollback side to the cooling code over one UpdaterState. Daemon and
 * hot-transfer operations build a short-lived object on the shared context for each call, so
 * whatever must last between calls, such as the captured capability and the stopped-helper flag,
 * lives in the state. The context has this object as its host, which is how cooling code reaches
 * reopen, restore and sameTarget here.
 */
#include "OstrelUpdater/CoolingServices.hpp"

#include <sys/stat.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdater/DaemonControl.hpp"
#include "OstrelUpdater/Guardian.hpp"
#include "OstrelUpdater/GuardianRecords.hpp"
#include "OstrelUpdater/HotMaxTransfer.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "OstrelUpdater/ProtectedEngine.hpp"
#include "OstrelUpdater/Rollback.hpp"
#include "OstrelUpdater/UpdateAwake.hpp"

namespace ostrel {
namespace {

// The member does the work: the UpdateAwake lives exactly as long as the Held the caller owns, so
// dropping that pointer ends it.
class AwakeHeld final : public Held {
    updater::UpdateAwake awake_;
};

// Lends out one MaxInsurance for reading. Its hold() is not passed on, so a caller of this class
// can look at the fans but not force them through it.
class InsuranceReader final : public FanInsurance {
public:
    explicit InsuranceReader(updater::CoolingContext& context) : hardware_(context) {}
    const UpdateCoolingCapability& capability() const override { return hardware_.capability(); }
    std::vector<ControlledFan> readFans() override { return hardware_.readFans(); }
    json::Json sample() override { return hardware_.sample(); }

private:
    updater::MaxInsurance hardware_;
};

} // namespace

CoolingServices::CoolingServices(UpdaterState& state) : CoolingServices(state, {}) {}

// The order decides who wins: the system's members first, then the state's overrides, then
// `adjust`, whose replacements are final. system() only stores the reference to this object, which
// is still under construction at that point.
CoolingServices::CoolingServices(UpdaterState& state, const std::function<void(updater::CoolingContext&)>& adjust)
    : state_(state), context_(updater::CoolingContext::system(*this)) {
    // An empty pause in the state keeps the real sleep that system() has set.
    if (state_.pause) context_.pause = state_.pause;
    // The tool is captured once, here; a later change of the layout does not reach this function.
    context_.launchctl = [launchctl = state_.layout.launchctl](const std::vector<std::string>& arguments,
                                                               double timeout) {
        UpdateProcess::run(launchctl, arguments, timeout);
    };
    context_.packageChecks = state_.layout.checks;
    if (adjust) adjust(context_);
}

std::unique_ptr<Held> CoolingServices::keepAwake() { return std::make_unique<AwakeHeld>(); }
std::unique_ptr<FanInsurance> CoolingServices::maxInsurance() { return std::make_unique<InsuranceReader>(context_); }

// Looks up the newer helper's label whatever the system version is, unlike DaemonControl::label(),
// which chooses between the two.
bool CoolingServices::modernRegistered() {
    return context_.services->SMJobCopyDictionary(platform::kSMDomainSystemLaunchd, FanControlIdentity::helper)
        .has_value();
}
bool CoolingServices::legacyLoaded() { return updater::DaemonControl(context_).legacyLoaded(); }
std::optional<UpdateLegacyHelper> CoolingServices::legacySystemHelper() {
    return updater::DaemonControl(context_).legacySystemHelper();
}
void CoolingServices::pauseHelperForInsurance() { updater::DaemonControl(context_).pauseHelperForInsurance(); }
void CoolingServices::resumeHelper() { updater::DaemonControl(context_).resumeHelper(); }
void CoolingServices::stopForProtectedSwap(bool requireRotation) {
    updater::DaemonControl(context_).stopForProtectedSwap(requireRotation);
}
void CoolingServices::stopLegacyService() { updater::DaemonControl(context_).stopLegacyService(); }
void CoolingServices::restartHelper() { updater::DaemonControl(context_).restartHelper(); }
void CoolingServices::restartLoadedHelper() { updater::DaemonControl(context_).restartLoadedHelper(); }
void CoolingServices::restoreLegacyHelper(const std::string& stage) {
    updater::DaemonControl(context_).restoreLegacyHelper(stage);
}
FanHelperStatus CoolingServices::ready(std::int64_t build, bool restore) {
    return updater::DaemonControl(context_).ready(build, restore);
}
// One attempt only: a failure reaches the caller at once, where ready() would keep asking until
// its limit.
FanHelperStatus CoolingServices::helperStatus() { return context_.callHelper(false); }
void CoolingServices::handoff(const std::string& stage, std::int64_t build, bool guardianOwns, bool restartPausedHelper) {
    updater::DaemonControl(context_).handoff(stage, build, guardianOwns, restartPausedHelper);
}
void CoolingServices::observeGuardian(const std::string& stage, bool guardianOwns) {
    updater::observeGuardian(context_, stage, guardianOwns);
}
void CoolingServices::finishHotCommit(const std::string& stage, std::int64_t build, bool guardianOwns) {
    updater::HotMaxTransfer(context_).finishHotCommit(stage, build, guardianOwns);
}
void CoolingServices::restoreHot(const std::string& stage, bool guardianOwns) {
    updater::HotMaxTransfer(context_).restoreHot(stage, guardianOwns);
}
// What lasts of the adoption are the fields it writes into the state; the MaxInsurance it also
// creates is dropped when this statement ends.
bool CoolingServices::adoptStage(const std::string& stage) { return updater::Guardian::adopt(context_, stage).hot; }
void CoolingServices::finishRetained(const std::string& stage, const std::string& terminal, bool hot) {
    updater::HotMaxTransfer(context_).finishRetained(stage, terminal, hot);
}
void CoolingServices::guardian(const std::string& stage, std::int32_t parent) {
    updater::Guardian(context_, updater::Guardian::Process::system()).run(stage, parent);
}

void CoolingServices::reopen(std::uint32_t user) { ProtectedEngine::reopen(state_, user); }
void CoolingServices::installAnchor(const std::string& from) { ProtectedEngine::installAnchor(state_, from); }
// Hands itself over as the services, so the rollback's cooling steps use this same context and the
// same flags.
void CoolingServices::restore(const std::string& stage, bool guardianOwns) {
    Rollback::restore(state_, *this, stage, guardianOwns);
}

// Tells by inode whether the app folder is the one the journal recorded. With 4711 on both sides
// it is true; 4711 against 4712 is false, and so is a folder that cannot be read against a
// recorded number. When both sides are absent they compare equal.
bool CoolingServices::sameTarget(const json::Json& journal) {
    // Both sides optional: a file number on one side only is a mismatch.
    struct stat folder {};
    const std::optional<std::uint64_t> installed =
        ::stat(state_.app.c_str(), &folder) == 0 ? std::optional<std::uint64_t>(folder.st_ino) : std::nullopt;
    // A negative number counts as not recorded; cast to unsigned it would turn into a huge inode
    // instead.
    const auto recorded = update::integer(journal, "targetInode");
    const std::optional<std::uint64_t> expected =
        recorded && *recorded >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*recorded)) : std::nullopt;
    return installed == expected;
}

} // namespace ostrel
