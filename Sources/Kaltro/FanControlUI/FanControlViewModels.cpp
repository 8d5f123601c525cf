/*
 * Turns the fan service's current state into plain descriptions of the preset row and the notice,
 * which the widgets then draw. Each `make` reads the service afresh and returns a new model, so a
 * model goes stale once the service changes and has to be rebuilt. Colours come from the scheme
 * passed in, with opacities multiplied onto those of the base colours.
 */
#include "Kaltro/FanControlUI/FanControlViewModels.hpp"

#include "Kaltro/Model/Localization.hpp"

namespace ostrel {

Rgba FanControlColors::primary(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? Rgba{1, 1, 1, 0.85} : Rgba{0, 0, 0, 0.85};
}

Rgba FanControlColors::secondary(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? Rgba{1, 1, 1, 0.55} : Rgba{0, 0, 0, 0.5};
}

Rgba FanControlColors::blue(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? Rgba{10 / 255.0, 132 / 255.0, 1, 1} : Rgba{0, 122 / 255.0, 1, 1};
}

Rgba FanControlColors::orange(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? Rgba{1, 159 / 255.0, 10 / 255.0, 1} : Rgba{1, 149 / 255.0, 0, 1};
}

// Must match the row's layout, which has no spacing or margins: button widths plus one pixel for
// each separator. Outside the menu the separator count is 0.
double FanPresetButtonsModel::width() const {
    double total = static_cast<double>(separatorCount()) * separatorWidth;
    for (const PresetButtonItem& button : buttons) total += button.width;
    return total;
}

// The first button speaks for the row, because `make` gives all buttons the same height.
double FanPresetButtonsModel::height() const { return buttons.empty() ? 0 : buttons.front().height; }

FanPresetButtonsModel FanPresetButtonsModel::make(const FanControlService& control, bool menu, bool passive,
                                                  ColorScheme scheme) {
    FanPresetButtonsModel model;
    model.menu = menu;
    // Whether `separator` is set also decides `separatorCount`, and so the row's width. Opacities
    // multiply: in the dark scheme the alpha is 0.55 × 0.35 = 0.1925.
    if (menu) model.separator = FanControlColors::secondary(scheme).withOpacity(0.35);
    model.rowBackground = FanControlColors::primary(scheme).withOpacity(menu ? 0.08 : 0.09);
    for (FanControlPreset preset : allCases<FanControlPreset>()) {
        PresetButtonItem item;
        item.preset = preset;
        item.title = std::string(rawValue(preset));
        // The qualification is needed: inside this class a bare `width` finds the member function,
        // which takes no preset.
        item.width = menu && preset == FanControlPreset::system ? 72 : ostrel::width(preset);
        item.height = menu ? 20 : 24;
        item.selected = control.selected() == preset;
        // On a passive machine only `system` can stay enabled, and even that needs the service's
        // consent.
        item.enabled = control.canSelect(preset) && !(passive && preset != FanControlPreset::system);
        item.style.size = menu ? 12 : 11;
        item.style.weight = 500;
        if (menu) {
            item.style.color =
                scheme == ColorScheme::dark ? Rgba{0.89, 0.89, 0.89, 1} : FanControlColors::primary(scheme);
            item.background =
                item.selected ? FanControlColors::primary(scheme).withOpacity(0.17) : FanControlColors::clear();
        } else {
            item.style.color = item.selected ? FanControlColors::white() : FanControlColors::secondary(scheme);
            item.background = item.selected ? FanControlColors::blue(scheme) : FanControlColors::clear();
        }
        item.tooltip = help(preset);
        item.accessibilityName = item.title;
        model.buttons.push_back(std::move(item));
    }
    return model;
}

// The two forms divide the notices between them: with a command error the compact text stays empty
// and the expanded one is filled; without one it is the reverse. If the service has no notice,
// both stay empty.
FanControlNoticeModel FanControlNoticeModel::make(const FanControlService& control, bool expanded, bool showDetails,
                                                  ColorScheme scheme) {
    FanControlNoticeModel model;
    model.expanded = expanded;
    const std::optional<std::string> notice = control.controlNotice();
    const std::optional<std::string> detail = control.controlNoticeDetail();
    if (!expanded) {
        // Status notices only; a command error belongs to the expanded banner.
        if (!control.commandError() && notice) {
            model.text = notice;
            // Without a detail the tooltip repeats the notice, so a line cut short can still be
            // read in full.
            model.tooltip = detail.value_or(*notice);
        }
        model.textStyle = {11, 400,
                           control.controlNoticeIsInformational() ? FanControlColors::secondary(scheme)
                                                                  : FanControlColors::orange(scheme)};
        return model;
    }
    if (control.commandError() && notice) model.text = notice;
    model.textStyle = {11, 400, FanControlColors::orange(scheme)};
    model.disclosureTitle = localized(showDetails ? "Hide details" : "Show details");
    model.disclosureStyle = {11, 400, FanControlColors::secondary(scheme)};
    // Filled even when `text` is empty; the widget checks for text before it shows the detail.
    if (showDetails) model.detail = detail;
    model.detailStyle = {10, 400, FanControlColors::secondary(scheme)};
    return model;
}

} // namespace ostrel
