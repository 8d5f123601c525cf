/*
 * Builds the history card and keeps it in step with the store and the appearance. A click on a
 * range button writes to the store, whose notice comes back through scheduleRefresh to refresh;
 * that compares a snapshot of the inputs with the last one shown and hands new readings to the
 * plot only when they differ. Appearance changes take a separate path through setDark and leave
 * the readings alone. The plot and the empty text share one place in the layout, and refresh shows
 * one of them.
 */
#include "Kaltro/Monitor/Widgets/HistoryChart.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Monitor/Widgets/HistoryColors.hpp"
#include "Kaltro/Monitor/Widgets/HistoryPlotWidget.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr int cardPadding = 14;
constexpr int cardSpacing = 12;
constexpr double cardCornerRadius = 12;
constexpr int pickerWidth = 145;
constexpr int emptyTextHeight = 85;

// Starts from the label's own palette, so its other colour roles stay as they are.
void setTextColor(QLabel& label, const QColor& color) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

} // namespace

HistoryChart::HistoryChart(MonitorStore& store, HistoryLook look, platform::Appearance& appearance, const Clock& clock,
                           QWidget* parent)
    : QWidget(parent), store_(store), appearance_(appearance), clock_(clock) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    layout->setSpacing(cardSpacing);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(localizedText("Temperature History"), this);
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    header->addWidget(title_);
    header->addStretch(1);

    auto* picker = new QWidget(this);
    picker->setAccessibleName(localizedText("Time Range"));
    picker->setFixedWidth(pickerWidth);
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    auto* group = new QButtonGroup(picker);
    group->setExclusive(true);
    for (const HistoryRange& range : historyRanges) {
        auto* button = new QToolButton(picker);
        button->setText(localizedText(range.title));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        pickerLayout->addWidget(button);
        rangeButtons_.push_back(button);
        // Uses clicked, not toggled: setChecked in refresh does not emit clicked, so showing the
        // store's range never writes it back. The seconds are captured by value because `range`
        // ends with the loop step.
        connect(button, &QToolButton::clicked, this,
                [this, seconds = range.seconds] { store_.setHistorySeconds(seconds); });
    }
    header->addWidget(picker);
    layout->addLayout(header);

    emptyText_ = new QLabel(localizedText("History appears as Ostrel records temperature readings."), this);
    emptyText_->setTextFormat(Qt::PlainText);
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setFixedHeight(emptyTextHeight);
    emptyText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont caption = emptyText_->font();
    caption.setPixelSize(10);
    emptyText_->setFont(caption);
    layout->addWidget(emptyText_);

    plot_ = new HistoryPlotWidget(look, this);
    layout->addWidget(plot_);

    // Registered once the child widgets exist, since refresh and setDark use them. The callback
    // holds a plain `this`, so the destructor has to remove it.
    storeToken_ = store_.observe([this] { scheduleRefresh(); });
    appearanceToken_ =
        appearance_.addObserver([guard = QPointer<HistoryChart>(this)](const platform::AppearanceSettings& settings) {
            if (guard) guard->setDark(settings.darkAppearance);
        });
    dark_ = !appearance_.current().darkAppearance; // so that setDark applies the colours
    setDark(appearance_.current().darkAppearance);
    // Fills the card without waiting for a notice; shown_ is still empty, so this first call
    // always builds.
    refresh();
}

HistoryChart::~HistoryChart() {
    store_.removeObserver(storeToken_);
    appearance_.removeObserver(appearanceToken_);
}

void HistoryChart::scheduleRefresh() {
    requireMainThread();
    if (refreshPending_) return;
    // With `this` as the timer's context, Qt drops the call if the card is destroyed first.
    refreshPending_ = true;
    // The store tells before it changes: read it on the next turn, once for the whole burst.
    QTimer::singleShot(0, this, [this] {
        // Cleared before refresh, so a notice that arrives while it runs schedules another turn.
        refreshPending_ = false;
        refresh();
    });
}

void HistoryChart::refresh() {
    // Qt ignores unchecking the checked button of an exclusive group; the old choice is released
    // when the new one is checked, so the order of the loop does not matter. If no range matches,
    // the previous button stays checked.
    for (std::size_t i = 0; i < historyRanges.size(); ++i)
        rangeButtons_[i]->setChecked(store_.historySeconds() == historyRanges[i].seconds);

    Inputs inputs{store_.history().points(), store_.historySeconds(), store_.interval(),
                  store_.settings().value().temperatureUnit};
    // The time is not among the inputs, so a notice that changes none of them leaves the plot at
    // its earlier `now`.
    if (shown_ == inputs) return;
    const Date now = clock_.wall();
    std::vector<ChartReading> readings = chartReadings(inputs.points, inputs.seconds, inputs.interval, inputs.unit, now);
    // Taken before the readings are moved into the plot, after which the vector can no longer be
    // asked.
    const bool empty = readings.empty();
    // The plot gets the same `now` that selected the readings, so both refer to one moment.
    plot_->setReadings(std::move(readings), std::string(historyUnitText(inputs.unit)), now);
    emptyText_->setVisible(empty);
    plot_->setVisible(!empty);
    // Moved last, because the unit and the points are still read above.
    shown_ = std::move(inputs);
}

void HistoryChart::setDark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    setTextColor(*title_, HistoryColors::primaryText(dark));
    setTextColor(*emptyText_, HistoryColors::secondaryText(dark));
    plot_->setDarkAppearance(dark);
    update();
}

void HistoryChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cardCornerRadius, cardCornerRadius);
    painter.fillPath(shape, HistoryColors::controlBackground.resolved(dark_));
}

} // namespace ostrel
