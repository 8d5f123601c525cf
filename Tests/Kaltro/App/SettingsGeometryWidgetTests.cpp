// The settings window's geometry, offscreen: the window cannot grow past its content, and no control
// of a rule line runs into its neighbour at the window's sizes.

#include "Tests/Kaltro/SettingsWidgets/SettingsWidgetFixture.hpp"

#include "Bench/Kaltro/Mac14Sample.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/Widgets/FanPanel.hpp"
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QStyleOptionComboBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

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

} // namespace
} // namespace ostrel::testing
