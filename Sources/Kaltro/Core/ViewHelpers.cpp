/*
 * Implements the shared widget helpers, mostly as event filters attached from outside, so that a
 * view needs no subclass to gain hover handling or a background. Each filter is a child of the
 * widget it watches and is destroyed with it, which is why the attaching functions keep no
 * pointer. The periodic view instead owns a timer and swaps its whole content on every tick.
 */
#include "Kaltro/Core/ViewHelpers.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Platform/System/System.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace ostrel {
namespace {

class HoverFilter final : public QObject {
public:
    HoverFilter(QWidget& widget, bool continuous, std::function<void(bool)> action)
        : QObject(&widget), continuous_(continuous), action_(std::move(action)) {
        // Without tracking, Qt delivers move events only while a mouse button is held.
        if (continuous_) widget.setMouseTracking(true);
        widget.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter: action_(true); break;
        case QEvent::MouseMove:
            if (continuous_) action_(true);
            break;
        case QEvent::Leave: action_(false); break;
        default: break;
        }
        // The event is never consumed, so the widget's own hover and mouse handling still runs.
        return false;
    }

private:
    const bool continuous_;
    const std::function<void(bool)> action_;
};

class BackgroundPainter final : public QObject {
public:
    BackgroundPainter(QWidget& widget, QColor color, BackgroundShape shape)
        : QObject(&widget), color_(color), shape_(shape) {
        widget.installEventFilter(this);
    }

protected:
    // Paints before the widget does, so the widget's own drawing lies on top.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning false here and after painting lets the widget receive the event and draw
        // itself.
        if (event->type() != QEvent::Paint) return false;
        auto* widget = static_cast<QWidget*>(watched);
        QPainter painter(widget);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF rect = widget->rect();
        // A capsule of 40 by 20 gets radius 10, making its short ends half circles. A negative
        // corner radius counts as a square corner.
        const double radius =
            shape_.capsule ? std::min(rect.width(), rect.height()) / 2 : std::max(0.0, shape_.cornerRadius);
        QPainterPath path;
        path.addRoundedRect(rect, radius, radius);
        painter.fillPath(path, color_);
        return false;
    }

private:
    const QColor color_;
    const BackgroundShape shape_;
};

std::vector<std::string> processArguments() {
    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
    return arguments;
}

} // namespace

QString localizedText(std::string_view english) { return QString::fromStdString(localized(english)); }

bool hasTabularDigits(const QFont& font) {
    const QFontMetricsF metrics(font);
    // The advance of 0 is the reference; one digit that differs is enough to make the font
    // proportional.
    const double advance = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != advance) return false;
    return true;
}

QFont monospacedDigitFont(const QFont& font) {
    if (hasTabularDigits(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A QFont sized in points reports a pixel size of -1, so the size is carried over in whichever
    // unit the font was given.
    if (font.pixelSize() > 0) {
        fixed.setPixelSize(font.pixelSize());
    } else {
        fixed.setPointSizeF(font.pointSizeF());
    }
    fixed.setWeight(font.weight());
    fixed.setItalic(font.italic());
    return fixed;
}

void ostrelMonospacedDigit(QWidget& widget) { widget.setFont(monospacedDigitFont(widget.font())); }

bool usesContinuousHover(bool systemAtLeast14, const std::vector<std::string>& arguments) {
    return systemAtLeast14 && std::find(arguments.begin(), arguments.end(), "--legacy-ui-preview") == arguments.end();
}

void ostrelHover(QWidget& widget, std::function<void(bool inside)> action) {
    ostrelHover(widget, usesContinuousHover(sys::systemVersionAtLeast(14), processArguments()), std::move(action));
}

void ostrelHover(QWidget& widget, bool continuous, std::function<void(bool inside)> action) {
    new HoverFilter(widget, continuous, std::move(action));
}

OstrelPeriodicView::OstrelPeriodicView(double intervalSeconds, Content content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), date_(QDateTime::currentDateTime()), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    timer_.setTimerType(Qt::PreciseTimer);
    // The timer counts whole milliseconds; a fraction is cut off, so 0.0165 seconds become 16.
    timer_.setInterval(static_cast<int>(intervalSeconds * 1000));
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    // Builds the first content at once, so the view is not empty before the first tick.
    rebuild();
}

void OstrelPeriodicView::tick() {
    date_ = QDateTime::currentDateTime();
    rebuild();
}

void OstrelPeriodicView::rebuild() {
    // The new content is built while the old one still exists. An empty function or a null result
    // leaves the view without content.
    QWidget* next = content_ ? content_(date_) : nullptr;
    if (current_) {
        layout_->removeWidget(current_);
        // Deletion waits for the event loop, so a tick started from within the old content does
        // not destroy an object whose code is still running.
        current_->deleteLater();
    }
    current_ = next;
    if (current_) layout_->addWidget(current_);
}

void OstrelPeriodicView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Starting begins a full interval. Content is not rebuilt on showing, so after a hidden spell
    // the old date stays until the next tick.
    timer_.start();
}

void OstrelPeriodicView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void ostrelBackground(QWidget& widget, const QColor& color, BackgroundShape shape) {
    new BackgroundPainter(widget, color, shape);
}

} // namespace ostrel
