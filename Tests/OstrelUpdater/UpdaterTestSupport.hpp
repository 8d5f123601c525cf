/*
 * Lets updater tests run against a temporary folder without touching the system's storage or
 * helper. `layoutIn` creates the folders and points the layout's paths into them; a test builds
 * its `UpdaterState` from that and passes a `FakeServices` beside it. Recorded operations go
 * through one private method, which notes the name and then throws if the test asked for it, so
 * order and failure are controlled by plain strings.
 */
#pragma once

// A private update layout under a test folder, fake cooling operations that record their calls, and
// a fake fan reader. Confined to the test's thread.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "OstrelUpdater/UpdaterServices.hpp"
#include "OstrelUpdater/UpdaterState.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

namespace ostrel::testing {

// Creates only the folders. The app, marker, lock and launchctl entries are paths with nothing
// behind them until a test puts something there.
inline UpdaterLayout layoutIn(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    UpdaterLayout layout;
    const fs::path library = folder / "Library";
    const fs::path support = library / "Application Support";
    const fs::path root = support / "OstrelUpdates";
    // Parents come before children. The explicit mode after each creation makes the result 0755
    // under any umask, as the storage checks need.
    for (const auto& path : {library, support, root, folder / "Applications"}) {
        fs::create_directories(path);
        ::chmod(path.c_str(), 0755);
    }
    layout.app = (folder / "Applications/Ostrel.app").string();
    layout.rootDirectory = root.string();
    layout.marker = (folder / "owned").string();
    layout.lock = (folder / "update.lock").string();
    layout.launchctl = (folder / "launchctl").string();
    // Ordered from the outermost folder inward; tests rely on index 1 being the support folder.
    layout.storageChain = {library.string(), support.string(), root.string()};
    // The test's own user counts as the owner, so files it creates pass the ownership checks.
    layout.owner = ::getuid();
    return layout;
}

class FakeInsurance : public FanInsurance {
public:
    // `capability_` is built from the member, since the parameter has already been moved from.
    // This relies on `fans_` being declared before `capability_`.
    explicit FakeInsurance(std::vector<ControlledFan> fans = {}) : fans_(std::move(fans)), capability_(fans_) {}
    const UpdateCoolingCapability& capability() const override { return capability_; }
    std::vector<ControlledFan> readFans() override { return fans_; }
    json::Json sample() override { return {{"maximum", false}}; }

private:
    std::vector<ControlledFan> fans_;
    UpdateCoolingCapability capability_;
};

// Every operation is recorded by name; an operation named in `failing` throws UpdateFailure with
// its name.
class FakeServices : public UpdaterServices {
public:
    std::vector<std::string> calls;
    // Holds full recorded names, arguments included: "ready 91" makes `ready` fail for build 91
    // and for no other.
    std::set<std::string> failing;
    std::function<void(const std::string& stage)> onRestoreHot;

    std::unique_ptr<Held> keepAwake() override {
        call("keepAwake");
        return std::make_unique<Held>();
    }
    std::unique_ptr<FanInsurance> maxInsurance() override {
        call("maxInsurance");
        return std::make_unique<FakeInsurance>();
    }
    // The comma operator records first and then yields false; if the name is listed in `failing`,
    // the throw comes before the answer.
    bool modernRegistered() override { return call("modernRegistered"), false; }
    bool legacyLoaded() override { return call("legacyLoaded"), false; }
    // Answers without recording, so it adds no entry to a comparison of `calls`.
    std::optional<UpdateLegacyHelper> legacySystemHelper() override { return std::nullopt; }
    void pauseHelperForInsurance() override { call("pauseHelperForInsurance"); }
    void resumeHelper() override { call("resumeHelper"); }
    void stopForProtectedSwap(bool requireRotation) override {
        call(requireRotation ? "stopForProtectedSwap(rotation)" : "stopForProtectedSwap");
    }
    void stopLegacyService() override { call("stopLegacyService"); }
    void restartHelper() override { call("restartHelper"); }
    void restartLoadedHelper() override { call("restartLoadedHelper"); }
    void restoreLegacyHelper(const std::string&) override { call("restoreLegacyHelper"); }
    FanHelperStatus ready(std::int64_t build, bool) override {
        call("ready " + std::to_string(build));
        return FanHelperStatus(true, false, false, "", {});
    }
    FanHelperStatus helperStatus() override { return call("helperStatus"), FanHelperStatus(true, false, false, "", {}); }
    void handoff(const std::string&, std::int64_t build, bool guardianOwns, bool) override {
        // Build 91 is recorded as "handoff 91", or as "handoff 91 owns" when the guardian owns it.
        call("handoff " + std::to_string(build) + (guardianOwns ? " owns" : ""));
    }
    void observeGuardian(const std::string&, bool) override { call("observeGuardian"); }
    void finishHotCommit(const std::string&, std::int64_t, bool) override { call("finishHotCommit"); }
    void restoreHot(const std::string& stage, bool) override {
        call("restoreHot");
        // Runs after the recording, so a `restoreHot` told to fail throws without reaching the
        // hook.
        if (onRestoreHot) onRestoreHot(stage);
    }
    bool adoptStage(const std::string&) override { return call("adoptStage"), false; }
    void finishRetained(const std::string&, const std::string& terminal, bool) override {
        call("finishRetained " + terminal);
    }
    void guardian(const std::string& stage, std::int32_t parent) override {
        call("guardian " + stage + " " + std::to_string(parent));
    }

private:
    void call(const std::string& name) {
        // Recorded before the throw, so a failed operation still appears in `calls`.
        calls.push_back(name);
        if (failing.count(name)) throw UpdateFailure(name);
    }
};

// A missing file gives the same empty string as an empty one; a test that cares must check
// existence separately.
inline std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace ostrel::testing
