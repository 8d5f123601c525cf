/*
 * Maps a fan preset to its button width and its tooltip text with two stateless switches, both of
 * which need a new case when a preset is added.
 */
#include "Kaltro/FanControl/FanControlPreset.hpp"

#include "Kaltro/Model/Localization.hpp"

namespace ostrel {

// FanControlPresetLayout::menuWidth repeats these widths as literals, so the two must change
// together: 64 + 3 * 38 + 48 + 60, plus 5 for the separators, is 291.
double width(FanControlPreset preset) {
    switch (preset) {
    case FanControlPreset::system: return 64;
    case FanControlPreset::quarter:
    case FanControlPreset::half:
    case FanControlPreset::threeQuarter: return 38;
    case FanControlPreset::maximum: return 48;
    case FanControlPreset::automaticMaximum: return 60;
    }
    return 0;
}

std::string help(FanControlPreset preset) {
    std::string base;
    switch (preset) {
    case FanControlPreset::system:
        base = localized("Let macOS adjust fan speed. Thermal protection can still increase speed when needed.");
        break;
    case FanControlPreset::quarter:
    case FanControlPreset::half:
    case FanControlPreset::threeQuarter:
        base = L("Set fan speed to %@ of maximum. Your Mac\xE2\x80\x99s minimum speed still applies.", rawValue(preset));
        break;
    case FanControlPreset::maximum: base = localized("Run the fans at maximum speed."); break;
    case FanControlPreset::automaticMaximum:
        base = localized("Adjust fan speed using your rules in Settings \xE2\x86\x92 Fan.");
        break;
    }
    // The sentence chosen above becomes the start of this one: for quarter, rawValue gives "25%",
    // and the shared ending follows it.
    return L("%@ Fan Control must be enabled. Thermal protection stays active.", base);
}

} // namespace ostrel
