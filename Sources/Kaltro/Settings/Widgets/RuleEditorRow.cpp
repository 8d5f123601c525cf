/*
 * Builds and runs one editable line of the fan rule list. Data flows in two directions: refresh()
 * copies the bound rule and the latest fan snapshot into the controls, and the signal handlers set
 * up in the constructor read the rule again, change one field and write it back through the
 * binding. The two combo boxes show only titles, so fanChoices_ and percentages_ hold the values
 * behind them and must stay in step with the items. The store and the layout are held by reference
 * and must outlive the row.
 */
#include "Kaltro/Settings/Widgets/RuleEditorRow.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>

namespace ostrel {

// Draws the image twice, at 16 and at 32 pixels, so that it stays sharp on screens with a scale of
// 2. A name other than "plus" gives the circled cross.
QIcon ruleListIcon(std::string_view name, const QColor& color) {
    QIcon icon;
    for (const double scale : {1.0, 2.0}) {
        QPixmap pixmap(static_cast<int>(16 * scale), static_cast<int>(16 * scale));
        // With the ratio set before the painter starts, both passes draw in the same 16 by 16
        // coordinates: the point (8, 8) is the centre at either size.
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
        if (name == "plus") {
            painter.drawLine(QPointF(8, 3), QPointF(8, 13));
            painter.drawLine(QPointF(3, 8), QPointF(13, 8));
        } else {
            // The circle reaches 6.3 plus half the pen, 0.6, from the centre at 8, so it spans 1.1
            // to 14.9 and is not clipped by the 16 wide image.
            painter.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap));
            painter.drawEllipse(QPointF(8, 8), 6.3, 6.3);
            painter.drawLine(QPointF(5.6, 5.6), QPointF(10.4, 10.4));
            painter.drawLine(QPointF(10.4, 5.6), QPointF(5.6, 10.4));
        }
        // The painter has to let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {
// A plain picker is in use while its list is open.
bool inUse(const QComboBox& box) { return box.view()->isVisible(); }

QLabel* text(const char* english, QWidget* parent) {
    return new QLabel(QString::fromStdString(localized(english)), parent);
}
} // namespace

// Sets up the controls and their handlers but shows no rule yet. The order of the addWidget calls
// gives the line its reading order: fan "to" percentage "when" source, comparison, limit, unit.
RuleEditorRow::RuleEditorRow(MonitorStore& store, SettingsWindowLayout& layout, RuleBinding binding, QWidget* parent)
    : QWidget(parent), store_(store), layout_(layout), binding_(binding) {
    // Set before the children are made, so they inherit the small font and the width measured for
    // the comparison text below is the width it is drawn at.
    QFont small = font();
    small.setPixelSize(11); // points of the layout are pixels
    setFont(small);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(7);

    fan_ = new QComboBox(this);
    fan_->setFixedWidth(118);
    fan_->setAccessibleName(QString::fromStdString(localized("Fan")));
    percentage_ = new QComboBox(this);
    percentage_->setFixedWidth(70);
    percentage_->setAccessibleName(QString::fromStdString(localized("Percentage")));
    source_ = new SettingsPopup("Rule Source",
                                {[this] { return binding_.get().source; },
                                 [this](const std::string& identifier) {
                                     // Starts from the rule as it is stored now, so only the
                                     // source changes and edits made elsewhere since the last
                                     // refresh are kept. The handlers below do the same with their
                                     // own field.
                                     FanRule rule = binding_.get();
                                     rule.source = identifier;
                                     binding_.set(rule);
                                 }},
                                this);
    source_->setFixedSize(185, 24);
    comparison_ = new QLabel(this);
    // As wide as the longer of its two texts, so that the limit, the unit and the remove button stand
    // in the same column on every line, whichever comparison a line reads.
    int comparisonWidth = 0;
    for (const bool inclusive : {false, true}) {
        FanRule sample;
        sample.inclusiveThreshold = inclusive;
        comparison_->setText(QString::fromStdString(RuleEditor::comparisonText(sample)));
        comparisonWidth = std::max(comparisonWidth, comparison_->sizeHint().width());
    }
    comparison_->setFixedWidth(comparisonWidth);
    threshold_ = new QLineEdit(this);
    threshold_->setFixedWidth(42);
    threshold_->setAccessibleName(QString::fromStdString(localized("Limit")));
    unit_ = new QLabel(this);
    remove_ = new QToolButton(this);
    remove_->setAutoRaise(true);
    remove_->setIcon(ruleListIcon("xmark.circle", palette().color(QPalette::WindowText)));
    remove_->setAccessibleName(QString::fromStdString(localized("Remove fan rule")));
    remove_->setToolTip(remove_->accessibleName());

    line->addWidget(fan_);
    line->addWidget(text("to", this));
    line->addWidget(percentage_);
    line->addWidget(text("when", this));
    line->addWidget(source_);
    line->addWidget(comparison_);
    line->addWidget(threshold_);
    line->addWidget(unit_);
    line->addWidget(remove_);
    line->addStretch(1);

    // Only the user's picks write; filling a box from code never does.
    connect(fan_, &QComboBox::activated, this, [this](int index) {
        // The index is a position in fanChoices_, which was filled in the same order as the box:
        // picking the second title gives index 1 and stores the identifier of fanChoices_[1]. An
        // index outside the list writes nothing.
        if (index < 0 || index >= static_cast<int>(fanChoices_.size())) return;
        FanRule rule = binding_.get();
        rule.fan = fanChoices_[static_cast<std::size_t>(index)].first;
        binding_.set(rule);
    });
    connect(percentage_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(percentages_.size())) return;
        FanRule rule = binding_.get();
        rule.percentage = percentages_[static_cast<std::size_t>(index)];
        binding_.set(rule);
    });
    // editingFinished comes on Return and when the field loses focus, so a half-typed number is
    // not stored on each key press.
    connect(threshold_, &QLineEdit::editingFinished, this, [this] { commitThreshold(); });
    connect(remove_, &QToolButton::clicked, this,
            [this] { RuleList::remove(store_.settings(), layout_, binding_.get().id); });
}

// Hands the typed text to RuleEditor and then shows the stored limit again. The unit is read once,
// so the text is parsed and shown in the same unit. It calls setText directly because applyText
// leaves a focused field alone, and after Return the field still has the focus.
void RuleEditorRow::commitThreshold() {
    const TemperatureUnit unit = store_.settings().value().temperatureUnit;
    RuleEditor::commitThreshold(threshold_->text(), locale(), unit, binding_);
    // The field shows what is stored, which tells the user about a clamped or refused entry. The
    // write may have removed this row's rule list entry; the text then shows the placeholder.
    threshold_->setText(RuleEditor::thresholdText(binding_.get().aboveCelsius, unit, locale()));
}

void RuleEditorRow::refresh(const RuleEditor::SourceChoices& sources) {
    const FanRule rule = binding_.get();
    const OstrelSettings& settings = store_.settings().value();

    // While the list is open, both the items and fanChoices_ stay as they are, so the index the
    // user picks still stands for the title on screen.
    if (!inUse(*fan_)) {
        auto choices = RuleEditor::fanChoices(store_.snapshot().fans);
        // Refilling only on a change keeps the box from being emptied and rebuilt at each refresh.
        // The selection is still worked out every time, since the rule can change while the list
        // of fans does not.
        if (choices != fanChoices_) {
            fanChoices_ = std::move(choices);
            fan_->clear();
            for (const auto& [identifier, title] : fanChoices_) fan_->addItem(QString::fromStdString(title));
        }
        int index = -1; // a fan the snapshot does not list shows no choice
        for (std::size_t i = 0; i < fanChoices_.size(); ++i)
            if (fanChoices_[i].first == rule.fan) index = static_cast<int>(i);
        const QSignalBlocker quiet(fan_);
        fan_->setCurrentIndex(index);
    }
    if (!inUse(*percentage_)) {
        // The choices depend on the rule's own percentage, so the list may need refilling after
        // that value changes, and two rows can hold different lists.
        auto choices = RuleEditor::percentageChoices(rule.percentage);
        if (choices != percentages_) {
            percentages_ = std::move(choices);
            percentage_->clear();
            for (int value : percentages_)
                percentage_->addItem(QString::fromStdString(RuleEditor::percentageTitle(value)));
        }
        const QSignalBlocker quiet(percentage_);
        for (std::size_t i = 0; i < percentages_.size(); ++i)
            if (percentages_[i] == rule.percentage) percentage_->setCurrentIndex(static_cast<int>(i));
    }
    // `sources` is called with this rule's own source, so one shared function can give each row
    // its choices.
    source_->update(sources(rule.source));
    applyText(*comparison_, RuleEditor::comparisonText(rule));
    applyText(*threshold_, RuleEditor::thresholdText(rule.aboveCelsius, settings.temperatureUnit, locale()));
    applyText(*unit_, RuleEditor::unitSymbol(settings.temperatureUnit));
}

} // namespace ostrel
