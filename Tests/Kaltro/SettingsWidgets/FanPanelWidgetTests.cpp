// The Fan and Update tabs offscreen, on a real settings store over memory defaults.

#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/FanPanel.hpp"
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"
#include "Kaltro/Settings/Widgets/UpdatePanel.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace ostrel {

namespace testing {
namespace {

// Shares one store, layout and context among the panel tests. A test sets the store up, calls
// open(), acts on the widgets with simulated input and then calls redraw(), because nothing here
// refreshes the panel by itself.
struct FanPanelWidgetTest : StoreFixture {
    FanPanelWidgetTest() {
        // Qt needs its application object before the first widget is created.
        offscreenApplication();
        make();
    }
    // The destructor body runs before members and base are destroyed, so the widgets go while the
    // context, the layout and the store they refer to still exist.
    ~FanPanelWidgetTest() override { window.reset(); }

    SettingsPanelContext& context() {
        // Built on first use and then kept, since the panels refer to it. Its reset callback only
        // notes the target, so a test can see what was asked for without anything being reset.
        if (!context_)
            context_.reset(new SettingsPanelContext{*store, store->settings(), store->services(), store->fanControl(),
                                                    layout, [this](ResetTarget target) { resets.push_back(target); }});
        return *context_;
    }
    FanPanel& open() {
        window = std::make_unique<QWidget>();
        window->resize(900, 708);
        // The window is the panel's parent and deletes it, so the plain pointer is valid only as
        // long as this window is.
        panel = new FanPanel(context(), window.get());
        panel->resize(844, 1000);
        window->show();
        // Typing needs the keyboard focus, which only an active window hands out.
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *panel;
    }
    // What the settings view does after every change of the store or the layout.
    void redraw() {
        // Queued work has to run first, or the panel would be refreshed from the state before the
        // change.
        drain();
        panel->refresh();
    }
    const std::vector<FanRule>& adapter() { return store->settings().value().adapterRules; }
    const std::vector<FanRule>& battery() { return store->settings().value().batteryRules; }
    void setLists(std::vector<FanRule> adapterRules, std::vector<FanRule> batteryRules) {
        // Both lists go into one change, so there is no moment with only one of them replaced.
        change([&](OstrelSettings& value) {
            value.adapterRules = std::move(adapterRules);
            value.batteryRules = std::move(batteryRules);
        });
    }
    static void pick(QComboBox* box, const QString& title) {
        const int index = box->findText(title);
        ASSERT_GE(index, 0) << title.toStdString();
        box->setCurrentIndex(index);
        // Setting the index from code does not emit activated, which Qt keeps for a choice made by
        // the user, so it is sent by hand.
        emit box->activated(index);
    }

    SettingsWindowLayout layout;
    std::unique_ptr<SettingsPanelContext> context_;
    std::unique_ptr<QWidget> window;
    FanPanel* panel = nullptr;
    std::vector<ResetTarget> resets;
};

TEST_F(FanPanelWidgetTest, AddARuleThenPickAFanAndAPercentage) {
    // The sample supplies two fans, so that the picker has "Fan 1" to offer besides "All Fans".
    MonitorStoreProbe::accept(*store, snapshotAt(at(1000), {}, {fan(0, 2000), fan(1, 2100)}));
    setLists({}, {});
    open();
    EXPECT_TRUE(panel->rows().empty());
    QTest::mouseClick(panel->addButton(), Qt::LeftButton);
    redraw();
    ASSERT_EQ(adapter().size(), 1u);
    ASSERT_EQ(panel->rows().size(), 1u);
    RuleEditorRow* row = panel->rows().front();
    EXPECT_EQ(row->fanPicker()->currentText(), "All Fans");
    EXPECT_EQ(row->percentagePicker()->currentText(), "100%");
    EXPECT_EQ(row->thresholdField()->text(), "80");

    pick(row->fanPicker(), "Fan 1");
    redraw();
    pick(panel->rows().front()->percentagePicker(), "35%");
    redraw();
    EXPECT_EQ(adapter().front().fan, "fan:1");
    EXPECT_EQ(adapter().front().percentage, 35);
    // The pointer was taken before both edits, so equality shows that the row was not rebuilt.
    EXPECT_EQ(panel->rows().front(), row) << "an edit updates the row in place";
    EXPECT_TRUE(battery().empty());
}

TEST_F(FanPanelWidgetTest, TypingInFahrenheitStoresCelsiusWhenTheFieldLosesFocus) {
    setLists({RuleList::newRule()}, {});
    change([](OstrelSettings& value) { value.temperatureUnit = TemperatureUnit::fahrenheit; });
    open();
    QLineEdit* field = panel->rows().front()->thresholdField();
    // The new rule's limit of 80 °C is shown converted: 80 × 9 / 5 + 32 = 176.
    EXPECT_EQ(field->text(), "176");
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "200");
    // Tab moves the focus away, and that is what commits the text: (200 − 32) × 5 / 9 is about
    // 93.33 °C.
    QTest::keyClick(field, Qt::Key_Tab);
    redraw();
    EXPECT_NEAR(adapter().front().aboveCelsius, (200.0 - 32) * 5 / 9, 1e-9);
    EXPECT_EQ(panel->rows().front()->thresholdField()->text(), "200");

    // Stored as the settings document has it.
    const auto stored = defaults.data(SettingsStore::settingsKey);
    ASSERT_TRUE(stored);
    // Reads the saved bytes back as a document, which shows that Celsius is what gets stored and
    // not the typed 200.
    const OstrelSettings document = OstrelSettings::fromJson(json::parse(std::string(stored->begin(), stored->end())));
    EXPECT_NEAR(document.adapterRules.front().aboveCelsius, 93.333333, 1e-5);

    // Text that is no number leaves the rule and shows the stored limit again.
    field->setFocus();
    field->selectAll();
    // The thousands separator makes this text invalid; it must not be read as 1 or 1000.
    QTest::keyClicks(field, "1,000");
    QTest::keyClick(field, Qt::Key_Return);
    redraw();
    EXPECT_NEAR(adapter().front().aboveCelsius, (200.0 - 32) * 5 / 9, 1e-9);
    EXPECT_EQ(field->text(), "200");
}

TEST_F(FanPanelWidgetTest, ASampleWhileTheFieldIsEditedLeavesTheTypingAlone) {
    setLists({RuleList::newRule()}, {});
    open();
    QLineEdit* field = panel->rows().front()->thresholdField();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "7");
    // The sample arrives between the two keystrokes. If the redraw rewrote the field or replaced
    // the row, the 7 or the focus would be lost and the final value would not be 75.
    MonitorStoreProbe::accept(*store, snapshotAt(at(2000), {}, {fan(0, 2500)}));
    redraw();
    EXPECT_EQ(panel->rows().front()->thresholdField(), field);
    EXPECT_EQ(field->text(), "7");
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClicks(field, "5");
    QTest::keyClick(field, Qt::Key_Return);
    redraw();
    EXPECT_EQ(adapter().front().aboveCelsius, 75);
}

TEST_F(FanPanelWidgetTest, RemoveOneRuleAndCopyTheListToBattery) {
    const FanRule first = rule(60), second = rule(70, 80);
    setLists({first, second}, {rule(50)});
    open();
    ASSERT_EQ(panel->rows().size(), 2u);
    QTest::mouseClick(panel->rows().front()->removeButton(), Qt::LeftButton);
    redraw();
    EXPECT_EQ(adapter(), std::vector<FanRule>{second});
    ASSERT_EQ(panel->rows().size(), 1u);
    // The remaining row has to belong to the second rule, so the removal went by the rule that was
    // clicked.
    EXPECT_EQ(panel->rows().front()->id(), second.id);

    EXPECT_EQ(panel->copyButton()->text(), "Copy to Battery");
    QTest::mouseClick(panel->copyButton(), Qt::LeftButton);
    redraw();
    ASSERT_EQ(battery().size(), 1u);
    EXPECT_EQ(battery().front().percentage, 80);
    // The copy gets an id of its own, so the two lists do not share a rule's identity.
    EXPECT_NE(battery().front().id, second.id);

    QTest::mouseClick(panel->batterySegment(), Qt::LeftButton);
    redraw();
    EXPECT_TRUE(layout.batteryRules());
    // The button names the other list as its target, so it changes with the selected segment.
    EXPECT_EQ(panel->copyButton()->text(), "Copy to Power Adapter");
    ASSERT_EQ(panel->rows().size(), 1u);
    EXPECT_EQ(panel->rows().front()->id(), battery().front().id);

    QTest::mouseClick(panel->restoreButton(), Qt::LeftButton);
    // The button only passes its target to the context's callback, which is why the battery list
    // still has its rule.
    EXPECT_EQ(resets, std::vector<ResetTarget>{ResetTarget::ostrel});
    EXPECT_EQ(battery().size(), 1u) << "the button only asks";
}

TEST_F(FanPanelWidgetTest, TheSliderWritesWholeSecondsAndADragIsNotDisturbed) {
    open();
    QSlider* slider = panel->rampSlider();
    EXPECT_EQ(slider->value(), 5);
    EXPECT_EQ(panel->rampText()->text(), "5 secs");
    // Marks the slider as held, as during a mouse drag. The store then changes to 12 seconds, and
    // the refresh must not pull the knob away from 30.
    slider->setSliderDown(true);
    slider->setValue(30);
    change([](OstrelSettings& value) { value.fanRampSeconds = 12; });
    panel->refresh();
    EXPECT_EQ(slider->value(), 30) << "a redraw during the drag keeps the knob";
    slider->setSliderDown(false);
    // With the slider released, a new value is written to the store and the text follows.
    slider->setValue(40);
    redraw();
    EXPECT_EQ(store->settings().value().fanRampSeconds, 40);
    EXPECT_EQ(panel->rampText()->text(), "40 secs");
}

TEST_F(FanPanelWidgetTest, AListOf128RulesOpensDrawsAndScrolls) {
    std::vector<FanRule> rules(128);
    setLists(rules, {});
    open();
    ASSERT_EQ(panel->rows().size(), 128u);
    // With 128 rules in the list no further one can be added.
    EXPECT_FALSE(panel->addButton()->isEnabled());
    QImage image = window->grab().toImage();
    EXPECT_FALSE(image.isNull());
    QScrollBar* bar = panel->ruleArea()->verticalScrollBar();
    // Lets Qt finish the pending layout, without which the scroll bar's range might not yet
    // reflect the rows.
    QApplication::processEvents();
    EXPECT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    EXPECT_EQ(bar->value(), bar->maximum());
    QApplication::processEvents();
    EXPECT_FALSE(panel->ruleArea()->viewport()->grab().isNull());
}

TEST_F(FanPanelWidgetTest, TheUpdatePanelWithoutAFeedKeepsOnlyInstallFromFile) {
    window = std::make_unique<QWidget>();
    // This test does not call open(), so panel stays null and redraw() cannot be used; the update
    // panel is refreshed directly instead.
    auto* updates = new UpdatePanel(context(), window.get());
    window->show();
    EXPECT_FALSE(updates->enableBox()->isEnabled());
    EXPECT_FALSE(updates->frequencyPopup()->isEnabled());
    EXPECT_FALSE(updates->checkNowButton()->isEnabled());
    EXPECT_FALSE(updates->automaticDownloadsBox()->isEnabled());
    EXPECT_TRUE(updates->installFromFileButton()->isEnabled());
    // A child of a hidden window is never visible, so this check tells something only because the
    // window was shown first.
    EXPECT_FALSE(updates->downloadButton()->isVisible());
    EXPECT_FALSE(updates->installButton()->isVisible());
    EXPECT_EQ(updates->checkNowButton()->width(), UpdatePanel::updateActionWidth(updates->font()));
    EXPECT_EQ(updates->frequencyPopup()->width(), UpdatePanel::updateActionWidth(updates->font()));
    // The check puts the notConfigured message into the service, and the panel picks it up at the
    // refresh that follows.
    store->services().update().check(false);
    updates->refresh();
    EXPECT_EQ(updates->message()->text().toStdString(), UpdateSettingsService::notConfigured);
}

} // namespace
} // namespace testing
} // namespace ostrel
