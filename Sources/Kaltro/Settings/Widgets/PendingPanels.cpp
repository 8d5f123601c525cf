#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

// Empty Fan and Update panels until theirs exist.

namespace ostrel {

SettingsPanel* makeFanPanel(SettingsPanelContext& context) { return new SettingsPanel(context); }
SettingsPanel* makeUpdatePanel(SettingsPanelContext& context) { return new SettingsPanel(context); }

} // namespace ostrel
