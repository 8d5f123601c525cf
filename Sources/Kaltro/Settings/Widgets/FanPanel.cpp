/*
 * Builds the fan panel and keeps its rule rows in step with the settings. Buttons and sliders
 * change the settings, the layout or the fan service, not the rows; the rows follow on the next
 * refresh. That refresh compares the ids of the stored rules with those on show and either updates
 * the existing rows or makes them all again. A flag set by the add button survives until that
 * refresh, so the new line can be scrolled into view once its row exists. The context must outlive
 * the panel, as the closures refer to its members.
 */
#include "Kaltro/Settings/Widgets/FanPanel.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/FanPanelState.hpp"
#include "Kaltro/Settings/RuleList.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {
// The rule list's outline: a rounded rectangle in the text colour at 14 %.
class RuleArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // Paint events of a scroll area are for its viewport, so the painter must open on the viewport
    // and not on the area itself.
    void paintEvent(QPaintEvent* event) override {
        QScrollArea::paintEvent(event);
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        QColor stroke = palette().color(QPalette::WindowText);
        stroke.setAlphaF(0.14);
        painter.setPen(QPen(stroke, 1));
        // The half-pixel inset centres the 1-pixel line inside the edge. Drawn on the edge itself,
        // half its width would be clipped.
        painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
};
} // namespace

SettingsPanel* makeFanPanel(SettingsPanelContext& context) { return new FanPanel(context); }

FanPanel::FanPanel(SettingsPanelContext& context, QWidget* parent) : SettingsPanel(context, parent) {
    SettingsWindowLayout& layout = context.layout;
    SettingsStore& settings = context.settings;

    // Row "Ostrel": the power-source segment, the list and its buttons.
    QWidget* segment = segmentedPicker(
        *this, "Power Source", {{"adapter", "Power Adapter"}, {"battery", "Battery"}},
        [&layout] { return std::string(layout.batteryRules() ? "battery" : "adapter"); },
        [&layout](const std::string& choice) { layout.setBatteryRules(choice == "battery"); });
    segment->setFixedWidth(285);
    // Found by position: the first button must be the adapter and the second the battery, in the
    // order of the choices above. value() gives null instead of failing if a button is not there.
    const auto segments = segment->findChildren<QAbstractButton*>();
    adapter_ = segments.value(0);
    battery_ = segments.value(1);

    area_ = new RuleArea;
    area_->setFixedHeight(180);
    area_->setFrameShape(QFrame::NoFrame);
    area_->setWidgetResizable(true);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(12, 12, 12, 12);
    // The lines are at least 620 wide, inside the padding; a narrower view scrolls sideways rather
    // than squeezing a line's controls into one another.
    list_->setMinimumWidth(620 + 2 * 12);
    listLayout_->setSpacing(9);
    empty_ = new QLabel(localizedText(FanPanelState::emptyList), list_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(60);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    // The empty text and the stretch stay at the end of the layout for good; rebuildRows inserts
    // rows in front of them. The stretch takes the spare height, so a short list sits at the top.
    listLayout_->addWidget(empty_);
    listLayout_->addStretch(1);
    area_->setWidget(list_);
    area_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);

    add_ = new QToolButton;
    add_->setIcon(ruleListIcon("plus", palette().color(QPalette::ButtonText)));
    add_->setAccessibleName(localizedText("Add fan rule"));
    add_->setToolTip(add_->accessibleName());
    // Created without a title, because the text depends on the chosen power source; refreshRules
    // sets it.
    copy_ = new QPushButton;
    restore_ = new QPushButton(localizedText("Restore Ostrel Defaults\xE2\x80\xA6"));
    auto* buttons = new QWidget;
    auto* buttonLine = new QHBoxLayout(buttons);
    buttonLine->setContentsMargins(0, 0, 0, 0);
    buttonLine->addWidget(add_);
    buttonLine->addWidget(copy_);
    buttonLine->addStretch(1);
    buttonLine->addWidget(restore_);
    connect(add_, &QToolButton::clicked, this, [this, &settings, &layout] {
        // Set before the rule is added, so that a refresh running during the call already finds
        // the flag.
        revealAdded_ = true;
        RuleList::add(settings, layout);
    });
    connect(copy_, &QPushButton::clicked, this, [&settings, &layout] { RuleList::copyToOther(settings, layout); });
    connect(restore_, &QPushButton::clicked, this, [&context] { context.requestReset(ResetTarget::ostrel); });
    add(row("Ostrel", vstack({centred(segment), area_, buttons}, 12)));

    add(row("", note(std::string(FanPanelState::defaultsNote))));

    ramp_ = wholeSlider(
        *this, "Fan Speed Transition", 1, 120, [&settings] { return settings.value().fanRampSeconds; },
        [&settings](double seconds) {
            // An unchanged value is not written again, so moving the slider to the stored value
            // during a refresh does not cause another settings change.
            if (settings.value().fanRampSeconds != seconds) FanPanelState::setRamp(settings, seconds);
        });
    rampText_ = new QLabel;
    // A fixed width together with equally wide digits keeps the slider from changing length as the
    // number grows from 1 to 120.
    rampText_->setFixedWidth(65);
    ostrelMonospacedDigit(*rampText_);
    add(row("Fan Speed Transition", hstack({ramp_, rampText_}, 8)));

    add(row("System Sleep", note(std::string(FanPanelState::sleepNote))));
    addDivider();
    add(row("Control & Protection", note(std::string(FanPanelState::protectionNote))));

    // The daemon's state, outside a row.
    auto* info = new QLabel;
    info->setPixmap(symbolIcon("info.circle", palette().color(QPalette::PlaceholderText)).pixmap(16, 16));
    status_ = note("", true);
    FanControlService& fanControl = context.fanControl;
    enable_ = new QPushButton;
    refresh_ = new QPushButton(localizedText("Refresh"));
    connect(enable_, &QPushButton::clicked, this, [&context, &fanControl] {
        // The approval step is passed in as a callback, so FanPanelState decides whether it is
        // needed and the panel supplies the means.
        FanPanelState::enable(fanControl, [&context] { context.environment.approveLoginItem(); });
    });
    connect(refresh_, &QPushButton::clicked, this, [&fanControl] { fanControl.refresh(); });
    auto* daemon = new QWidget;
    auto* daemonLine = new QHBoxLayout(daemon);
    daemonLine->setContentsMargins(0, 0, 0, 0);
    daemonLine->setSpacing(9);
    daemonLine->addWidget(info, 0, Qt::AlignTop);
    auto* daemonButtons = hstack({enable_, refresh_}, 6);
    daemonLine->addWidget(vstack({status_, daemonButtons, note(std::string(FanPanelState::limitsNote))}, 8), 1);
    add(daemon);

    onRefresh([this] { refreshRules(); });
    // These texts are read again on every refresh, because the ramp time, the daemon's status and
    // its registration can change without any action in this panel.
    onRefresh([this, &settings, &fanControl] {
        applyText(*rampText_, FanPanelState::rampText(settings.value().fanRampSeconds));
        applyText(*status_, fanControl.status());
        enable_->setText(QString::fromStdString(FanPanelState::enableTitle(fanControl.registrationStatus())));
        enable_->setEnabled(FanPanelState::enableAllowed(fanControl));
    });
}

// Deletes all rows and makes one for each rule of the chosen power source, in the stored order.
// Any edit in progress in a row is lost, which is why refreshRules calls this just when the shown
// list differs.
void FanPanel::rebuildRows() {
    // Deleted at once and not deferred, so the old rows have left the layout before the insert
    // positions below are counted.
    for (RuleEditorRow* row : rows_) delete row;
    rows_.clear();
    SettingsPanelContext& c = context();
    const auto& rules = RuleList::rules(c.settings.value(), c.layout.batteryRules());
    rows_.reserve(rules.size());
    // Built once and shared by all rows of this pass, rather than once per row.
    const RuleEditor::SourceChoices sources(c.store, c.settings.value());
    for (const FanRule& rule : rules) {
        // The binding finds its rule by id, not by position, so it does not depend on the rule's
        // place in the list.
        auto* row = new RuleEditorRow(c.store, c.layout, RuleList::bindingForRule(c.settings, c.layout, rule.id), list_);
        row->refresh(sources);
        // Before the empty text and the stretch.
        listLayout_->insertWidget(static_cast<int>(rows_.size()), row);
        // Shown at once rather than on a later turn, so that the list can lay it out now.
        row->show();
        rows_.push_back(row);
    }
}

void FanPanel::reveal(RuleEditorRow* row) {
    // The list grows by the new line now rather than on later turns, after this scroll: resizing it
    // lays the lines out and has the area take in its new height. Only the list scrolls, and only as
    // far as needed to show the line with the list's padding.
    listLayout_->activate();
    list_->resize(list_->width(), std::max(list_->height(), list_->minimumSizeHint().height()));
    const QRect line(row->mapTo(list_, QPoint(0, 0)), row->size());
    const QMargins padding = listLayout_->contentsMargins();
    QScrollBar* bar = area_->verticalScrollBar();
    const int top = line.top() - padding.top();
    // The scroll value at which the line's end and its padding just touch the lower edge; the 1 is
    // there because QRect::bottom() is the last pixel inside. For a line at 200, 30 high, in a
    // view 180 high: 229 + 1 + 12 − 180 = 62, and top is 188. From 0 the bar moves to 62; from 100
    // it stays.
    const int bottom = line.bottom() + 1 + padding.bottom() - area_->viewport()->height();
    if (bar->value() < bottom) bar->setValue(bottom);
    // Tested last so that the top wins: a line taller than the view shows its beginning, not its
    // end.
    if (bar->value() > top) bar->setValue(top);
}

void FanPanel::refreshRules() {
    SettingsPanelContext& c = context();
    const bool battery = c.layout.batteryRules();
    const auto& rules = RuleList::rules(c.settings.value(), battery);
    std::vector<Uuid> ids;
    ids.reserve(rules.size());
    for (const FanRule& rule : rules) ids.push_back(rule.id);
    // Rows are made again only when the shown rules changed, so a row being edited stays.
    if (ids != shownIds_ || battery != shownBattery_) {
        shownIds_ = std::move(ids);
        shownBattery_ = battery;
        rebuildRows();
        // "+" appends: its line is the last, which a long list leaves below the visible part.
        if (revealAdded_ && !rows_.empty()) reveal(rows_.back());
    } else {
        const RuleEditor::SourceChoices sources(c.store, c.settings.value());
        for (RuleEditorRow* row : rows_) row->refresh(sources);
    }
    // Cleared on every refresh, even when no row was added, so that an add without effect does not
    // cause a scroll at some later change.
    revealAdded_ = false;
    empty_->setVisible(rules.empty());
    add_->setEnabled(RuleList::canAdd(c.settings, c.layout));
    copy_->setText(QString::fromStdString(RuleList::copyTitle(battery)));
}

} // namespace ostrel
