#pragma once

// The Fan tab: the rule list of the power source chosen by the layout's segment, with add, copy and
// restore, the transition time, the fixed notes and the daemon's state with its buttons. The rule
// rows are kept by id and updated in place, so a sample never disturbs a row being edited; they are
// made again only when the shown ids or the segment change. A line added with "+" is scrolled into
// view.
//
// Main thread only.

#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Platform/Foundation/Uuid.hpp"

#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace ostrel {

class RuleEditorRow;

class FanPanel : public SettingsPanel {
public:
    explicit FanPanel(SettingsPanelContext& context, QWidget* parent = nullptr);

    QAbstractButton* adapterSegment() const { return adapter_; }
    QAbstractButton* batterySegment() const { return battery_; }
    QScrollArea* ruleArea() const { return area_; }
    const std::vector<RuleEditorRow*>& rows() const { return rows_; }
    QToolButton* addButton() const { return add_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* restoreButton() const { return restore_; }
    QSlider* rampSlider() const { return ramp_; }
    QLabel* rampText() const { return rampText_; }
    QPushButton* enableButton() const { return enable_; }
    QPushButton* refreshButton() const { return refresh_; }
    QLabel* statusNote() const { return status_; }

private:
    void rebuildRows();
    void refreshRules();
    // Scrolls the list just far enough to show `row`.
    void reveal(RuleEditorRow* row);

    QAbstractButton* adapter_;
    QAbstractButton* battery_;
    QScrollArea* area_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* empty_;
    std::vector<RuleEditorRow*> rows_;
    std::vector<Uuid> shownIds_;
    bool shownBattery_ = false;
    // Set by "+" until the next refresh, which shows the added line.
    bool revealAdded_ = false;
    QToolButton* add_;
    QPushButton* copy_;
    QPushButton* restore_;
    QSlider* ramp_;
    QLabel* rampText_;
    QLabel* status_;
    QPushButton* enable_;
    QPushButton* refresh_;
};

} // namespace ostrel
