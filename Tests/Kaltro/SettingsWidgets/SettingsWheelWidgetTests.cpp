// The wheel in the settings window, offscreen: over any control of any panel it changes no setting
// and scrolls the list or the panel under it.

#include "Tests/Kaltro/SettingsWidgets/SettingsWidgetFixture.hpp"

#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/Settings/Widgets/FanPanel.hpp"
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ostrel::testing {
namespace {

// One notch of the wheel, down, over the middle of `control`.
void wheelDown(QWidget& control) {
    // The event needs the same point twice, in the control's own coordinates and on the screen.
    const QPointF centre = QRectF(control.rect()).center();
    // Qt counts wheel angles in eighths of a degree, so 120 is one notch of 15 degrees, and the
    // minus sign turns it down. The pixel delta stays empty, as with a plain mouse wheel.
    QWheelEvent wheel(centre, control.mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Delivery is immediate. If the control ignores the event, QApplication offers it to the
    // parent widgets in turn, which is how it reaches a scroll area.
    QApplication::sendEvent(&control, &wheel);
}

// The first control of type W in the panel that is shown.
template <typename W>
QWidget* first(SettingsView& view) {
    for (W* widget : view.panel()->findChildren<W*>())
        if (widget->isVisibleTo(view.panel())) return widget;
    // The caller checks for null and names the control that was not found.
    return nullptr;
}

// Valid only while the fan tab is selected, since the cast gives null for another panel.
FanPanel& fanPanel(SettingsView& view) { return *dynamic_cast<FanPanel*>(view.panel()); }
// Needs at least one rule in the list shown.
RuleEditorRow& firstLine(SettingsView& view) { return *fanPanel(view).rows().front(); }

// One control to try. `control` is only a label for failure messages, and `find` is a function
// because each case opens a new view, whose widgets do not exist when the table is built.
struct WheelCase {
    SettingsTab tab;
    std::string control;
    std::function<QWidget*(SettingsView&)> find;
    // The rule list, else the panel's own scroll area.
    bool inRuleList = false;
};

TEST_F(SettingsWidgetTest, TheWheelOverAnyControlChangesNoSettingAndScrollsWhatIsUnderIt) {
    // This replaces the store, so it comes before the edit.
    remake({bench::sample(clock.wall(), 0)});
    // A rule list longer than its view, with a value in every control of a line that a wheel step
    // would change: neither the first nor the last choice.
    edit([](OstrelSettings& s) {
        s.adapterRules.clear();
        for (int i = 0; i < 12; ++i) {
            FanRule rule = RuleList::newRule();
            rule.percentage = 50;
            rule.source = "highestCPU";
            // Alternates between the lines, so both states of the comparison occur.
            rule.inclusiveThreshold = i % 2 == 0;
            s.adapterRules.push_back(rule);
        }
        s.fanRampSeconds = 20;
    });

    const std::vector<WheelCase> cases = {
        {SettingsTab::fan, "fan pop-up", [](SettingsView& v) { return firstLine(v).fanPicker(); }, true},
        {SettingsTab::fan, "percentage pop-up", [](SettingsView& v) { return firstLine(v).percentagePicker(); }, true},
        {SettingsTab::fan, "source pop-up", [](SettingsView& v) { return firstLine(v).sourcePopup(); }, true},
        {SettingsTab::fan, "limit field", [](SettingsView& v) { return firstLine(v).thresholdField(); }, true},
        {SettingsTab::fan, "remove button", [](SettingsView& v) { return firstLine(v).removeButton(); }, true},
        {SettingsTab::fan, "text of a line", [](SettingsView& v) { return firstLine(v).findChild<QLabel*>(); }, true},
        {SettingsTab::fan, "transition slider", [](SettingsView& v) { return fanPanel(v).rampSlider(); }},
        {SettingsTab::fan, "power-source segment", [](SettingsView& v) { return fanPanel(v).batterySegment(); }},
        {SettingsTab::fan, "add button", [](SettingsView& v) { return fanPanel(v).addButton(); }},
        {SettingsTab::application, "interval slider", first<QSlider>},
        {SettingsTab::application, "run-mode radio button", first<QRadioButton>},
        {SettingsTab::application, "checkbox", first<QCheckBox>},
        {SettingsTab::application, "shortcut recorder", first<RecordButton>},
        {SettingsTab::menuBar, "source pop-up", first<SettingsPopup>},
        {SettingsTab::appearance, "appearance pop-up", first<SettingsPopup>},
        {SettingsTab::notifications, "limit slider", first<QSlider>},
        {SettingsTab::log, "frequency slider", first<QSlider>},
        {SettingsTab::temperatures, "unit radio button", first<QRadioButton>},
        {SettingsTab::update, "frequency pop-up", first<SettingsPopup>},
    };
    for (const WheelCase& c : cases) {
        const std::string label = std::string(rawValue(c.tab)) + ", " + c.control;
        // The tab is set first, so the view opens with the panel that `find` searches.
        shared->settings().setSelectedTab(c.tab);
        // Small enough that every panel scrolls.
        SettingsView& view = open({640, 260});
        QWidget* control = c.find(view);
        ASSERT_NE(control, nullptr) << label;
        // A control in a rule line must move the rule list, and the others must move the panel's
        // own area.
        QScrollBar* bar = (c.inRuleList ? static_cast<QAbstractScrollArea*>(fanPanel(view).ruleArea())
                                        : static_cast<QAbstractScrollArea*>(view.contentArea()))
                              ->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << label << ": nothing to scroll";
        const int scrolled = bar->value();
        // A copy and not a reference, or the comparison after the wheel would be of the settings
        // with themselves.
        const OstrelSettings before = shared->settings().value();
        // The shown rule list is a matter of the layout and not of the settings document, so it is
        // compared separately.
        const bool battery = layout.batteryRules();

        wheelDown(*control);
        drain();
        EXPECT_EQ(shared->settings().value(), before) << label << ": a setting changed";
        EXPECT_EQ(savedSettings(), before) << label << ": a change was saved";
        EXPECT_EQ(layout.batteryRules(), battery) << label << ": the shown list changed";
        // The bar has to move as well: a control that merely swallowed the wheel would pass the
        // checks above.
        EXPECT_GT(bar->value(), scrolled) << label << ": nothing scrolled";
    }
}

// A list scrolled to its end hands the wheel on to the panel around it.
TEST_F(SettingsWidgetTest, TheWheelAtTheEndOfTheRuleListScrollsThePanel) {
    edit([](OstrelSettings& s) {
        s.adapterRules.assign(12, RuleList::newRule());
        // assign copies one rule twelve times, id included, so each copy gets an id of its own.
        for (FanRule& rule : s.adapterRules) rule.id = newRuleId();
    });
    shared->settings().setSelectedTab(SettingsTab::fan);
    SettingsView& view = open({640, 260});
    QScrollBar* list = fanPanel(view).ruleArea()->verticalScrollBar();
    QScrollBar* panel = view.contentArea()->verticalScrollBar();
    ASSERT_GT(panel->maximum(), 0);
    // With the list at its end, a further step down cannot move it.
    list->setValue(list->maximum());
    const OstrelSettings before = shared->settings().value();

    // The last line is used because it is the one in view at the end of the list.
    wheelDown(*fanPanel(view).rows().back()->percentagePicker());
    drain();
    EXPECT_EQ(list->value(), list->maximum());
    EXPECT_GT(panel->value(), 0);
    EXPECT_EQ(shared->settings().value(), before);
}

} // namespace
} // namespace ostrel::testing
