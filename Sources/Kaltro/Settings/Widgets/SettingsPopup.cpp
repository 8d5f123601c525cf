/*
 * Ties a combo box to a string value held elsewhere. Each panel refresh computes the choices and
 * passes them to `update`, which selects the item whose identifier matches the getter's value; a
 * pick goes the other way, from `activated` through `selected` to the setter. The show and hide
 * overrides keep the flag that makes `update` return early.
 */
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include <QSignalBlocker>

namespace ostrel {

SettingsPopup::SettingsPopup(const std::string& label, Binding selection, QWidget* parent)
    : QComboBox(parent), selection_(std::move(selection)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(4);
    setAccessibleName(QString::fromStdString(localized(label)));
    connect(this, &QComboBox::activated, this, [this](int index) { selected(index); });
}

void SettingsPopup::update(const std::vector<PopupChoice>& choices) {
    if (listOpen_) return;
    const std::string selection = selection_.get();
    std::vector<PopupChoice> items = popupWorkList(choices, selection);
    // Compared as pairs: identifiers contain colons, so joined texts could look alike.
    const QSignalBlocker quiet(this);
    // `built_` makes the first call fill the box even when the list is empty and so equals the
    // initial `entries_`.
    if (!built_ || items != entries_) {
        clear();
        for (const auto& [identifier, title] : items)
            addItem(QString::fromStdString(localized(title)), QString::fromStdString(identifier));
        entries_ = std::move(items);
        built_ = true;
        ++rebuilds_;
    }
    const std::optional<int> index = popupSelectionIndex(entries_, selection);
    // Runs without a rebuild too, since the value can change while the list stays the same; -1
    // leaves no item current.
    setCurrentIndex(index.value_or(-1));
}

void SettingsPopup::showPopup() {
    listOpen_ = true;
    QComboBox::showPopup();
}

void SettingsPopup::hidePopup() {
    // The flag drops only after the base class has closed the list, so an `update` during closing
    // still returns early.
    QComboBox::hidePopup();
    listOpen_ = false;
}

void SettingsPopup::selected(int index) {
    const QVariant identifier = itemData(index);
    if (index < 0 || !identifier.isValid() || identifier.typeId() != QMetaType::QString) return;
    // Cleared before the setter runs, so that an `update` it leads to is not skipped.
    listOpen_ = false;
    selection_.set(identifier.toString().toStdString());
}

SettingsPopup* popup(SettingsPanel& panel, const std::string& label, SettingsPopup::Binding selection,
                     std::function<std::vector<PopupChoice>()> choices) {
    auto* box = new SettingsPopup(label, std::move(selection));
    // The refresher keeps a plain pointer, so the box must live as long as the panel can refresh.
    panel.onRefresh([box, choices = std::move(choices)] { box->update(choices()); });
    return box;
}

SettingsPopup* sourcePicker(SettingsPanel& panel, std::string OstrelSettings::*field) {
    SettingsPanelContext& context = panel.context();
    SettingsPopup::Binding binding{[&context, field] { return context.value().*field; },
                                   [&context, field](const std::string& id) {
                                       context.edit([&](OstrelSettings& s) { s.*field = id; });
                                   }};
    SettingsPopup* box = popup(panel, std::string(sourcePickerLabel), binding, [&context, field] {
        return temperatureSourceChoices(context.store, context.value().*field, context.store.currentDate());
    });
    box->setToolTip(QString::fromStdString(localized(sourcePickerHelp)));
    return box;
}

} // namespace ostrel
