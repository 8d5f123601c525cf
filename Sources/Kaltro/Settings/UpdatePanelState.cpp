/*
 * Reduces the update service to what the panel shows, in two steps. One copies the service's
 * getters into plain values, the other combines those values with the settings, so the enabling
 * rules work without a live service.
 */
#include "Kaltro/Settings/UpdatePanelState.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"

namespace ostrel {

UpdateServiceState UpdateServiceState::of(const UpdateSettingsService& updates) {
    // Positional initialisation: the order must match the field order in UpdateServiceState. Two
    // swapped flags would still compile, as they are all bool.
    return {updates.isConfigured(),
            updates.checking(),
            updates.downloading(),
            updates.installing(),
            updates.available().has_value(),
            updates.downloaded().has_value(),
            updates.message()};
}

UpdatePanelState UpdatePanelState::make(const OstrelSettings& settings, const UpdateServiceState& updates) {
    const bool busy = updates.checking || updates.downloading || updates.installing;
    UpdatePanelState state;
    state.enableEnabled = updates.configured;
    state.frequencyEnabled = updates.configured && settings.updatesEnabled;
    // A running download or installation does not block a new check; another check does.
    state.checkNowEnabled = updates.configured && !updates.checking;
    state.progressShown = busy;
    state.automaticDownloadsEnabled = updates.configured && settings.updatesEnabled;
    state.downloadShown = updates.available;
    state.downloadEnabled = !updates.downloading;
    // Installing acts on the downloaded archive of the found update only: after a failed check the
    // archive is kept but nothing is found, and the button would do nothing.
    state.installShown = updates.downloaded && updates.available;
    state.installEnabled = !updates.installing;
    state.installFromFileEnabled = !busy;
    state.message = updates.message;
    return state;
}

std::vector<UpdatePanelState::Choice> UpdatePanelState::frequencyChoices() {
    // The first string is the untranslated identifier, the second the title in the user's
    // language.
    return {{"Daily", localized("Daily")}, {"Weekly", localized("Weekly")}, {"Monthly", localized("Monthly")}};
}

} // namespace ostrel
