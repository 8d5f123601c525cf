// The settings window's geometry, offscreen: the window cannot grow past its content, and no control
// of a rule line runs into its neighbour at the window's sizes.

#include "Tests/Kaltro/SettingsWidgets/SettingsWidgetFixture.hpp"

#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/Widgets/FanPanel.hpp"
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"
#include "Tests/Support/Eventually.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace ostrel::testing {
namespace {

TEST_F(SettingsWidgetTest, TheWindowStaysTheSizeOfItsContent) {
    SettingsWindowCoordinator& coordinator = SettingsWindowCoordinator::shared();
    coordinator.show(*shared);
    deliverEvents();
    drain();
    QMainWindow* window = coordinator.window();
    ASSERT_NE(window, nullptr);
    const auto check = [&](const char* when) {
        const QSize content = coordinator.layout().contentSize();
        ASSERT_EQ(window->centralWidget()->size(), content) << when;
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << when << ": not resizable";
        EXPECT_EQ(window->width(), content.width()) << when;
        // What a window manager's resize asks for is refused: no blank space beside or below.
        const QSize before = window->size();
        window->resize(before + QSize(240, 160));
        deliverEvents();
        EXPECT_EQ(window->size(), before) << when;
        EXPECT_EQ(window->centralWidget()->geometry().bottom(), window->rect().bottom()) << when;
    };
    check("as opened");
    // A new content size (another screen) moves the fixed size with it.
    const QSize opened = coordinator.layout().contentSize();
    coordinator.layout().setContentSize({640, 480});
    for (int i = 0; i < 4; ++i) { // the view resizes on a later turn, and the window on the next
        deliverEvents();
        drain();
    }
    check("after a new content size");
    coordinator.layout().setContentSize(opened);
    window->close();
    drain();
}

// Where `box` draws its text: its frame less the arrow and the margins.
QRect textArea(QComboBox& box) {
    QStyleOptionComboBox option;
    option.initFrom(&box);
    option.editable = box.isEditable();
    option.frame = true;
    return box.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box);
}

QString shownText(QWidget* control) {
    if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentText();
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* field = qobject_cast<QLineEdit*>(control)) return field->text();
    return {};
}

TEST_F(SettingsWidgetTest, NoControlOfARuleLineOverlapsItsNeighbourAtTheWindowsSizes) {
    remake({bench::sample(clock.wall(), 0)});
    // The source titles that take the most room, "Highest CPU/GPU" among them, each on a line that
    // reads "is at least" with a three-digit Fahrenheit limit.
    std::vector<FanRule> rules;
    edit([](OstrelSettings& s) { s.adapterRules = {FanRule{}}; });
    {
        shared->settings().setSelectedTab(SettingsTab::fan);
        SettingsView& view = open();
        auto* panel = dynamic_cast<FanPanel*>(view.panel());
        ASSERT_NE(panel, nullptr);
        ASSERT_FALSE(panel->rows().empty());
        SettingsPopup* popup = panel->rows().front()->sourcePopup();
        const QFontMetrics metrics(popup->font());
        std::vector<PopupChoice> choices = popup->entries();
        std::stable_sort(choices.begin(), choices.end(), [&](const PopupChoice& a, const PopupChoice& b) {
            return metrics.horizontalAdvance(QString::fromStdString(a.second)) >
                   metrics.horizontalAdvance(QString::fromStdString(b.second));
        });
        choices.resize(std::min<std::size_t>(choices.size(), 3));
        choices.emplace_back("highestCPUGPU", "Highest CPU/GPU");
        for (const PopupChoice& choice : choices) {
            FanRule rule;
            rule.source = choice.first;
            rule.aboveCelsius = 105;
            rule.inclusiveThreshold = true;
            rules.push_back(rule);
        }
    }
    edit([&](OstrelSettings& s) {
        s.adapterRules = rules;
        s.temperatureUnit = TemperatureUnit::fahrenheit;
    });

    // The full content (a 1280 × 800 screen and larger), a small screen's, and the narrowest panel.
    for (const QSize size : {QSize(900, 708), QSize(700, 500), QSize(500, 400)}) {
        SettingsView& view = open(size);
        auto* panel = dynamic_cast<FanPanel*>(view.panel());
        ASSERT_NE(panel, nullptr);
        ASSERT_EQ(panel->rows().size(), rules.size());
        for (RuleEditorRow* row : panel->rows()) {
            const std::string line = std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " +
                                     row->sourcePopup()->currentText().toStdString();
            EXPECT_GE(row->width(), row->minimumSizeHint().width()) << line << ": the line is squeezed";
            std::vector<QWidget*> controls;
            for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child->isVisibleTo(row)) controls.push_back(child);
            std::sort(controls.begin(), controls.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
            ASSERT_GE(controls.size(), 9u) << line;
            for (std::size_t i = 0; i < controls.size(); ++i) {
                const QRect frame = controls[i]->geometry();
                EXPECT_GE(frame.left(), 0) << line;
                EXPECT_LE(frame.right(), row->rect().right()) << line << ": " << i << " runs past the line";
                if (i > 0) {
                    EXPECT_LT(controls[i - 1]->geometry().right(), frame.left())
                        << line << ": control " << i - 1 << " overlaps control " << i << " ("
                        << shownText(controls[i - 1]).toStdString() << " | " << shownText(controls[i]).toStdString()
                        << ")";
                }
                // Its text fits inside it: a label's and the field's whole, "Highest CPU/GPU" beside the
                // pop-up's arrow (a longer sensor name is cut at the pop-up's own edge).
                const QString text = shownText(controls[i]);
                if (text.isEmpty()) continue;
                if (qobject_cast<QComboBox*>(controls[i]) && controls[i] == row->sourcePopup() &&
                    text != "Highest CPU/GPU")
                    continue;
                const int needed = controls[i]->fontMetrics().horizontalAdvance(text);
                int room = frame.width();
                if (auto* box = qobject_cast<QComboBox*>(controls[i])) room = textArea(*box).width();
                if (auto* field = qobject_cast<QLineEdit*>(controls[i]))
                    room = field->width() - field->textMargins().left() - field->textMargins().right() - 4;
                EXPECT_LE(needed, room) << line << ": \"" << text.toStdString() << "\" does not fit";
            }
        }
    }
}

// The lines of a list stand in the same columns, whichever comparison they read and whatever their
// values: each control of one line is where the same control of every other line is.
TEST_F(SettingsWidgetTest, TheLinesOfARuleListStandInTheSameColumns) {
    remake({bench::sample(clock.wall(), 0)});
    std::vector<FanRule> rules;
    for (const std::optional<bool> inclusive :
         {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>(true)}) {
        FanRule rule = RuleList::newRule();
        rule.inclusiveThreshold = inclusive;
        rule.percentage = rules.size() % 2 == 0 ? 5 : 100;
        rule.aboveCelsius = rules.size() % 2 == 0 ? 40 : 105;
        rule.source = rules.size() % 2 == 0 ? "highest" : "highestCPUGPU";
        rules.push_back(rule);
    }
    edit([&](OstrelSettings& s) { s.adapterRules = rules; });
    for (const TemperatureUnit unit : {TemperatureUnit::celsius, TemperatureUnit::fahrenheit}) {
        edit([&](OstrelSettings& s) { s.temperatureUnit = unit; });
        shared->settings().setSelectedTab(SettingsTab::fan);
        SettingsView& view = open();
        auto* panel = dynamic_cast<FanPanel*>(view.panel());
        ASSERT_NE(panel, nullptr);
        ASSERT_EQ(panel->rows().size(), rules.size());
        const auto columns = [](RuleEditorRow* row) {
            std::vector<std::pair<int, int>> spans; // left, right of each control in order
            for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child->isVisibleTo(row)) spans.emplace_back(child->x(), child->geometry().right());
            std::sort(spans.begin(), spans.end());
            return spans;
        };
        const auto expected = columns(panel->rows().front());
        ASSERT_GE(expected.size(), 9u);
        for (std::size_t i = 1; i < panel->rows().size(); ++i) {
            RuleEditorRow* row = panel->rows()[i];
            EXPECT_EQ(columns(row), expected)
                << "line " << i << " (" << row->findChildren<QLabel*>().size() << " texts, "
                << (rules[i].inclusiveThreshold.value_or(false) ? "is at least" : "is above")
                << ") does not line up with the first";
            EXPECT_EQ(row->thresholdField()->x(), panel->rows().front()->thresholdField()->x()) << i;
            EXPECT_EQ(row->removeButton()->x(), panel->rows().front()->removeButton()->x()) << i;
        }
    }
}

// "+" under a list longer than its view scrolls the list to the new line; the lines above stay.
TEST_F(SettingsWidgetTest, AddingARuleToALongListBringsTheNewLineIntoView) {
    edit([](OstrelSettings& s) {
        s.adapterRules.clear();
        for (int i = 0; i < 20; ++i) s.adapterRules.push_back(RuleList::newRule());
    });
    shared->settings().setSelectedTab(SettingsTab::fan);
    SettingsView& view = open();
    auto* panel = dynamic_cast<FanPanel*>(view.panel());
    ASSERT_NE(panel, nullptr);
    QScrollArea* area = panel->ruleArea();
    ASSERT_EQ(area->verticalScrollBar()->value(), 0);
    const auto inView = [area](QWidget* line) {
        const QRect frame(line->mapTo(area->viewport(), QPoint(0, 0)), line->size());
        return area->viewport()->rect().contains(frame);
    };
    ASSERT_FALSE(inView(panel->rows().back())) << "the list is not longer than its view";

    QTest::mouseClick(panel->addButton(), Qt::LeftButton);
    ASSERT_EQ(shared->settings().value().adapterRules.size(), 21u);
    RuleEditorRow* added = nullptr;
    EXPECT_TRUE(eventually([&] {
        // The view's refresh runs inside Qt's delivery of posted events, as in the running application,
        // where events posted meanwhile wait for a later pass.
        QMetaObject::invokeMethod(
            qApp, [] { drain(); }, Qt::QueuedConnection);
        deliverEvents();
        if (panel->rows().size() != 21) return false;
        added = panel->rows().back();
        // Laid out below the line before it, and visible.
        return added->y() > panel->rows()[19]->geometry().bottom() && inView(added);
    })) << "the new line is not in view";
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->id(), shared->settings().value().adapterRules.back().id);
    EXPECT_TRUE(inView(added)) << "it stays in view";
}

} // namespace
} // namespace ostrel::testing
