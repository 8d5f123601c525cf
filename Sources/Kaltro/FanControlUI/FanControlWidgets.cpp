/*
 * Draws the preset row and the fan notice with Qt and keeps them in step with the service. A
 * change travels one way: the service notifies `FanControlObservation`, which queues a refresh on
 * the event loop; the refresh builds a new model and copies it into the child widgets. A click on
 * a preset goes to the service, and the new look comes back along that same path. The children are
 * created once in the constructors, and later refreshes only update them.
 */
#include "Kaltro/FanControlUI/FanControlWidgets.hpp"

#include "Kaltro/Model/MainThreadRule.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

QColor qcolor(const Rgba& c) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.alpha));
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Sizes are set in pixels, as the models measure in device-independent pixels. The cast of the
// weight relies on Qt's scale matching the CSS one, where 400 is normal and 500 medium. The family
// comes from `base`.
QFont styledFont(const QFont& base, const TextStyle& style) {
    QFont f = base;
    f.setPixelSize(static_cast<int>(style.size));
    f.setWeight(static_cast<QFont::Weight>(style.weight));
    return f;
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const Rgba& color) {
    // A clear background, such as that of an unselected preset, needs no path.
    if (color.alpha <= 0) return;
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, qcolor(color));
}

// Sets both roles because the helper serves labels, which draw with `WindowText`, and the push
// button, which uses `ButtonText`.
void setTextColor(QWidget& widget, const Rgba& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, qcolor(color));
    palette.setColor(QPalette::ButtonText, qcolor(color));
    widget.setPalette(palette);
}

// One preset: its rounded background and its centred title, nothing of the platform's button look.
class PresetButton : public QAbstractButton {
public:
    explicit PresetButton(QWidget* parent) : QAbstractButton(parent) {}

    // Called on each refresh with the complete item, so nothing from the previous state survives.
    void apply(const PresetButtonItem& item) {
        item_ = item;
        setFixedSize(static_cast<int>(item.width), static_cast<int>(item.height));
        setText(qtext(item.title));
        setEnabled(item.enabled);
        setToolTip(qtext(item.tooltip));
        setAccessibleName(qtext(item.accessibilityName));
        // Must come before `setChecked`, which Qt ignores on a button that is not checkable.
        setCheckable(true);
        setChecked(item.selected); // the selected trait
        update();
    }

protected:
    // Paints from `item_` and not from `isChecked()`: Qt toggles the checked state by itself on a
    // click, and that toggle must not look like a selection before the service has made one. The
    // next `apply` sets the checked state again.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A disabled preset keeps its highlight and colours: only the service decides what is shown.
        fillRounded(painter, QRectF(rect()), FanPresetButtonsModel::cornerRadius, item_.background);
        painter.setFont(styledFont(QWidget::font(), item_.style));
        painter.setPen(qcolor(item_.style.color));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    PresetButtonItem item_;
};

class Separator : public QWidget {
public:
    Separator(QWidget* parent) : QWidget(parent) {
        setFixedSize(static_cast<int>(FanPresetButtonsModel::separatorWidth),
                     static_cast<int>(FanPresetButtonsModel::separatorHeight));
    }
    void setColor(const Rgba& color) {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), qcolor(color_));
    }

private:
    Rgba color_;
};

// One line, cut with an ellipsis at the end when it does not fit, aligned trailing.
class ElidedLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        // Shortened at paint time for the current width; `text()` keeps the full string, so a
        // wider line shows more without a refresh.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shown);
    }
};

} // namespace

// `context` is the widget that owns this object. It receives the queued call, and Qt drops calls
// still pending for a destroyed receiver. That protects the captured `this`, so the observation
// must not be destroyed long before its context.
FanControlObservation::FanControlObservation(FanControlService& control, QObject* context, std::function<void()> refresh)
    : control_(control) {
    // `queued_` is a plain flag without a lock, which is why notifications have to arrive on the
    // main thread, where the queued refresh runs too. Three changes in one turn queue a single
    // refresh: the first sets the flag and the other two return.
    token_ = control_.observe([this, context, refresh = std::move(refresh)] {
        requireMainThread();
        // Told before the change: read the service on a later turn.
        if (std::exchange(queued_, true)) return;
        QMetaObject::invokeMethod(
            context,
            [this, refresh] {
                // Cleared before `refresh` runs, so a change reported during the refresh queues
                // another one instead of being lost.
                queued_ = false;
                refresh();
            },
            Qt::QueuedConnection);
    });
}

// Ends the notifications, whose callback holds a pointer to this object. The service is held by
// reference and must still exist here.
FanControlObservation::~FanControlObservation() { control_.removeObserver(token_); }

// Creates the buttons in the order of `allCases`, the same order in which the model lists its
// items; `refresh` pairs the two by index.
FanPresetButtons::FanPresetButtons(FanControlService& control, bool menu, bool passive, ColorScheme scheme,
                                   QWidget* parent)
    : QWidget(parent), control_(control), menu_(menu), passive_(passive), scheme_(scheme) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (FanControlPreset preset : allCases<FanControlPreset>()) {
        // Gives one separator fewer than buttons provided `system` is among the cases once, which
        // is what `separatorCount` assumes for the width. They stand before every button but the
        // first as long as `system` leads.
        if (menu_ && preset != FanControlPreset::system) {
            auto* separator = new Separator(this);
            separators_.push_back(separator);
            layout->addWidget(separator, 0, Qt::AlignVCenter);
        }
        auto* button = new PresetButton(this);
        QObject::connect(button, &QAbstractButton::clicked, this, [this, preset] { control_.select(preset, true); });
        buttons_.push_back(button);
        layout->addWidget(button, 0, Qt::AlignVCenter);
    }
    setAccessibleName(QStringLiteral("Fan presets"));
    // Comes after the children exist, since a refresh touches all of them. The direct call below
    // fills in the first state without waiting for a change.
    observation_ = std::make_unique<FanControlObservation>(control_, this, [this] { refresh(); });
    refresh();
}

// `observation_` is declared last and so destroyed first: the service stops calling before the
// other members go. The child widgets are deleted by Qt through their parent.
FanPresetButtons::~FanPresetButtons() = default;

void FanPresetButtons::setPassive(bool passive) {
    passive_ = passive;
    refresh();
}

void FanPresetButtons::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    refresh();
}

void FanPresetButtons::refresh() {
    model_ = FanPresetButtonsModel::make(control_, menu_, passive_, scheme_);
    for (std::size_t i = 0; i < buttons_.size(); ++i) static_cast<PresetButton*>(buttons_[i])->apply(model_.buttons[i]);
    // The separator colour can be dereferenced because `separators_` is filled only in the menu,
    // where the model always sets it. In the window the loop has nothing to visit.
    for (QWidget* separator : separators_) static_cast<Separator*>(separator)->setColor(*model_.separator);
    setFixedSize(static_cast<int>(model_.width()), static_cast<int>(model_.height()));
    update();
}

QAbstractButton* FanPresetButtons::button(FanControlPreset preset) const {
    // Uses the enumerator's value as an index, so the values must run from 0 in the order of
    // `allCases`. Reordering one without the other returns the wrong button.
    return buttons_[static_cast<std::size_t>(preset)];
}

void FanPresetButtons::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fillRounded(painter, QRectF(rect()), FanPresetButtonsModel::cornerRadius, model_.rowBackground);
}

// `expanded` is fixed for the widget's life, because it decides which children exist. In the
// compact form `disclosure_` and `detail_` stay null.
FanControlNotice::FanControlNotice(FanControlService& control, bool expanded, ColorScheme scheme, QWidget* parent)
    : QWidget(parent), control_(control), expanded_(expanded), scheme_(scheme) {
    if (!expanded_) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        text_ = new ElidedLine(this);
        text_->setTextFormat(Qt::PlainText);
        text_->setObjectName(QString::fromUtf8(FanControlNoticeModel::noticeIdentifier.data(),
                                               static_cast<int>(FanControlNoticeModel::noticeIdentifier.size())));
        layout->addWidget(text_);
        setFixedHeight(static_cast<int>(FanControlNoticeModel::compactHeight));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, static_cast<int>(FanControlNoticeModel::bottomPadding));
        layout->setSpacing(static_cast<int>(FanControlNoticeModel::spacing));
        text_ = new QLabel(this);
        text_->setWordWrap(true);
        text_->setTextFormat(Qt::PlainText); // the daemon's message
        text_->setObjectName(QString::fromUtf8(FanControlNoticeModel::noticeIdentifier.data(),
                                               static_cast<int>(FanControlNoticeModel::noticeIdentifier.size())));
        disclosure_ = new QPushButton(this);
        disclosure_->setFlat(true);
        disclosure_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
        QObject::connect(disclosure_, &QPushButton::clicked, this, [this] {
            // The choice lives in the widget, not the service, so nothing would notify it: the
            // refresh has to be called here. It outlasts the error, and the next one opens with
            // the details as they were left.
            showDetails_ = !showDetails_;
            refresh();
        });
        detail_ = new QLabel(this);
        detail_->setWordWrap(true);
        detail_->setTextFormat(Qt::PlainText);
        detail_->setObjectName(QString::fromUtf8(FanControlNoticeModel::detailIdentifier.data(),
                                                 static_cast<int>(FanControlNoticeModel::detailIdentifier.size())));
        layout->addWidget(text_);
        layout->addWidget(disclosure_, 0, Qt::AlignLeft);
        layout->addWidget(detail_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    }
    observation_ = std::make_unique<FanControlObservation>(control_, this, [this] { refresh(); });
    refresh();
}

FanControlNotice::~FanControlNotice() = default;

void FanControlNotice::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    refresh();
}

void FanControlNotice::refresh() {
    // Both forms share the text label; what follows the compact return uses children that only the
    // expanded form has.
    model_ = FanControlNoticeModel::make(control_, expanded_, showDetails_, scheme_);
    text_->setFont(styledFont(QWidget::font(), model_.textStyle));
    setTextColor(*text_, model_.textStyle.color);
    text_->setText(model_.text ? qtext(*model_.text) : QString());
    if (!expanded_) {
        // Without a notice the line stays, empty and hidden from accessibility.
        text_->setToolTip(qtext(model_.tooltip));
        text_->setAccessibleName(qtext(model_.tooltip));
        // Hides the label only. The notice itself keeps its fixed height of 16, so the layout
        // around it does not jump when a notice comes or goes.
        text_->setVisible(model_.text.has_value());
        update();
        return;
    }
    const bool content = model_.text.has_value();
    text_->setVisible(content);
    text_->setAccessibleName(text_->text());
    disclosure_->setVisible(content);
    disclosure_->setText(qtext(model_.disclosureTitle));
    disclosure_->setFont(styledFont(QWidget::font(), model_.disclosureStyle));
    setTextColor(*disclosure_, model_.disclosureStyle.color);
    detail_->setVisible(content && model_.detail.has_value());
    detail_->setText(model_.detail ? qtext(*model_.detail) : QString());
    detail_->setFont(styledFont(QWidget::font(), model_.detailStyle));
    setTextColor(*detail_, model_.detailStyle.color);
    // Without an error the height is capped at 0 and the bottom margin removed, so the banner
    // takes no room. Both must be restored with the content, or the text would stay cut off.
    setMaximumHeight(content ? QWIDGETSIZE_MAX : 0);
    layout()->setContentsMargins(0, 0, 0, content ? static_cast<int>(FanControlNoticeModel::bottomPadding) : 0);
    updateGeometry();
}

// The notice has no background of its own; its labels and button paint themselves.
void FanControlNotice::paintEvent(QPaintEvent*) {}

} // namespace ostrel
