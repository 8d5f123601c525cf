#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The names by which the programs find and trust each other, compiled into every program so that
// none can disagree. The plain names are literals; the three requirement texts are built once, on
// first use (thread-safe static initialisation), and shared. Safe from any thread.
struct FanControlIdentity {
    FanControlIdentity() = delete;

    static constexpr std::string_view team = "9XW4KTQ2ZN";
    static constexpr std::string_view app = "com.morvatek.kaltro.development";
    static constexpr std::string_view helper = "com.morvatek.ostrel.fanhelper";
    static constexpr std::string_view plist = "com.morvatek.ostrel.fanhelper.plist";
    static constexpr std::string_view legacyHelper = "com.morvatek.ostrel.fanhelper.legacy";

    // The requirement that code is signed by the maker's team as `identifier` (and notarized).
    static std::string requirement(std::string_view identifier, bool notarized = false);

    // What the daemon demands of every client.
    static const std::string& clientRequirement();
    // What clients demand of the daemon.
    static const std::string& helperRequirement();
    // What clients demand of the legacy helper.
    static const std::string& legacyHelperRequirement();
};

// The interface the daemon exports on its service. Every method returns at once and answers through
// its reply, which always receives the JSON status document (a refused command included, its reason in
// `commandError`). Implementations say themselves which queue they answer on; the reply may be called
// from any thread.
class OstrelFanHelperProtocol {
public:
    using Reply = std::function<void(std::vector<std::uint8_t>)>;

    // The selectors of the four methods in declaration order, as they travel on the wire.
    static constexpr std::array<std::string_view, 4> selectors{"statusWithReply:", "apply:withReply:",
                                                               "releaseWithReply:", "restoreSystemWithReply:"};

    virtual ~OstrelFanHelperProtocol() = default;

    // Only reports.
    virtual void status(Reply reply) = 0;
    // Installs the policy of `request`, a JSON FanPolicyRequest.
    virtual void apply(std::vector<std::uint8_t> request, Reply reply) = 0;
    // Sets the system policy.
    virtual void release(Reply reply) = 0;
    // Gives the fans back to the system at once.
    virtual void restoreSystem(Reply reply) = 0;
};

// Finds the application bundle that contains the login item. Pure; safe from any thread.
struct LegacyLoginPath {
    LegacyLoginPath() = delete;

    // Name.app/Contents/Library/LoginItems/OstrelLogin.app -> Name.app, judged after "." and ".."
    // are resolved lexically; anything else -> nothing.
    static std::optional<std::filesystem::path> mainApp(const std::filesystem::path& loginItem);
};

// Fixed thermal source names of the menu bar; constants, safe from any thread.
struct MenuBarThermalPolicy {
    MenuBarThermalPolicy() = delete;

    static constexpr std::array<std::string_view, 2> defaults{"highestCPU", "highestGPU"};
    static constexpr std::string_view batteryKey = "IORegistry:AppleSmartBattery.Temperature";
    static constexpr std::string_view storageKey = "NVMe:internal-apple-ssd";
};

} // namespace ostrel
