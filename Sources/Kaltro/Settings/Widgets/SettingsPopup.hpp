#pragma once

// The settings window's pop-up over string identifiers: a temperature source, a menu theme, the
// appearance mode, a fan, a rule source. Each item carries its identifier as item data. A selection
// that no choice carries is shown as an extra last item, "Unavailable source", and stays selected.
// The item list is rebuilt only when the (identifier, title) pairs changed, and never while the
// list is open. Only the user's pick (`activated`) writes the selection: filling the box or selecting
// an item from code never does. Its width follows the layout (size hint 120 × 24), not its longest
// title.
//
// Main thread only.

#include "Kaltro/Settings/SettingsTabs.hpp"

#include <QComboBox>

#include <functional>
#include <string>
#include <vector>

namespace ostrel {

class SettingsPanel;

class SettingsPopup : public QComboBox {
public:
    struct Binding {
        std::function<std::string()> get;
        std::function<void(const std::string&)> set;
    };

    // `label` is the accessibility label (localized), not shown.
    SettingsPopup(const std::string& label, Binding selection, QWidget* parent = nullptr);

    // Takes the current choices and the binding's value: rebuilds the items when the list changed,
    // then selects the item of the selection. Nothing while the user has the list open.
    void update(const std::vector<PopupChoice>& choices);
    // The items as built: (identifier, English title).
    const std::vector<PopupChoice>& entries() const { return entries_; }
    int rebuilds() const { return rebuilds_; }
    bool listOpen() const { return listOpen_; }

    QSize sizeHint() const override { return {120, 24}; }
    QSize minimumSizeHint() const override { return {60, 24}; }
    void showPopup() override;
    void hidePopup() override;

private:
    void selected(int index);

    Binding selection_;
    std::vector<PopupChoice> entries_;
    bool built_ = false;
    bool listOpen_ = false;
    int rebuilds_ = 0;
};

// A pop-up registered with the panel: its choices are computed afresh at every refresh.
SettingsPopup* popup(SettingsPanel& panel, const std::string& label, SettingsPopup::Binding selection,
                     std::function<std::vector<PopupChoice>()> choices);
// The menu bar's temperature source picker for a String field of the settings.
SettingsPopup* sourcePicker(SettingsPanel& panel, std::string OstrelSettings::*field);

} // namespace ostrel
