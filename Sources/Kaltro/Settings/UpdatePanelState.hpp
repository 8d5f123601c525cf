#pragma once

// What the Update panel shows and allows, from the update settings and the update service's
// published state. The panel only reads it; the service does the work.
//
// Main thread only.

#include <string>
#include <utility>
#include <vector>

namespace ostrel {

struct OstrelSettings;
class UpdateSettingsService;

// The update service's published state as the panel reads it.
struct UpdateServiceState {
    bool configured = false;
    bool checking = false;
    bool downloading = false;
    bool installing = false;
    bool available = false;
    bool downloaded = false;
    std::string message;

    static UpdateServiceState of(const UpdateSettingsService& updates);
};

struct UpdatePanelState {
    using Choice = std::pair<std::string, std::string>; // identifier, title

    bool enableEnabled = false;
    bool frequencyEnabled = false;
    bool checkNowEnabled = false;
    bool progressShown = false;
    bool automaticDownloadsEnabled = false;
    bool downloadShown = false;
    bool downloadEnabled = false;
    bool installShown = false;
    bool installEnabled = false;
    bool installFromFileEnabled = false;
    std::string message;

    bool operator==(const UpdatePanelState&) const = default;

    static UpdatePanelState make(const OstrelSettings& settings, const UpdateServiceState& updates);
    static std::vector<Choice> frequencyChoices();
};

} // namespace ostrel
