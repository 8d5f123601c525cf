#pragma once

// One line of the Fan panel's rule list: which fan runs at which share of its speed when which
// source is above which limit, and a remove button. Every read and write goes through the row's
// rule binding. `refresh()` applies the stored rule and the latest readings without touching a
// control the user is working: a focused limit field or an open menu keeps what it shows. Every
// control has a fixed width, so the lines of a list stand in the same columns.
//
// Main thread only.

#include "Kaltro/Settings/RuleEditor.hpp"
#include "Kaltro/Settings/RuleList.hpp"

#include <QIcon>
#include <QWidget>

#include <string_view>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace ostrel {

class MonitorStore;
class SettingsPopup;
class SettingsWindowLayout;

// The rule list's two button images, "plus" and "xmark.circle", drawn in `color`.
QIcon ruleListIcon(std::string_view name, const QColor& color);

class RuleEditorRow : public QWidget {
public:
    // Empty until the first refresh.
    RuleEditorRow(MonitorStore& store, SettingsWindowLayout& layout, RuleBinding binding, QWidget* parent = nullptr);

    Uuid id() const { return binding_.id(); }
    // `sources` is shared by the lines of the list for one refresh.
    void refresh(const RuleEditor::SourceChoices& sources);

    QComboBox* fanPicker() const { return fan_; }
    QComboBox* percentagePicker() const { return percentage_; }
    SettingsPopup* sourcePopup() const { return source_; }
    QLineEdit* thresholdField() const { return threshold_; }
    QToolButton* removeButton() const { return remove_; }

private:
    void commitThreshold();

    MonitorStore& store_;
    SettingsWindowLayout& layout_;
    RuleBinding binding_;
    QComboBox* fan_;
    QComboBox* percentage_;
    SettingsPopup* source_;
    QLabel* comparison_;
    QLineEdit* threshold_;
    QLabel* unit_;
    QToolButton* remove_;
    std::vector<RuleEditor::Choice> fanChoices_;
    std::vector<int> percentages_;
};

} // namespace ostrel
