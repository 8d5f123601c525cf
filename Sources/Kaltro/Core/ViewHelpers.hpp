#pragma once

// Small helpers the application's views share:
// - monospaced digits, so that changing numbers do not jitter: Qt 6.4 cannot switch on a font's
//   tabular-figures feature, so a font whose digits already share one advance is kept as it is and
//   any other is replaced by the system's fixed-pitch family at the same size and weight;
// - hover: the action receives true while the pointer is over the widget and false when it leaves,
//   either once per entry (plain) or again on every movement (continuous, where the system's
//   version offers it and the legacy preview is not asked for);
// - the periodic view: rebuilds its content from the time of the last tick, once a second on a
//   precise timer that runs only while the view is shown;
// - a filled shape drawn behind a widget.
//
// Main thread only, like every widget.

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVBoxLayout;

namespace ostrel {

// The English text in the user's language, for a widget.
QString localizedText(std::string_view english);

// Whether all ten digits of the font have the same advance.
bool hasTabularDigits(const QFont& font);
// The font itself when its digits are tabular, else the fixed-pitch family at its size and weight.
QFont monospacedDigitFont(const QFont& font);
// Gives the widget monospaced digits in the font it has now (its own or the one it inherits).
void ostrelMonospacedDigit(QWidget& widget);

// Continuous hover on macOS 14 and later unless the arguments hold exactly "--legacy-ui-preview".
bool usesContinuousHover(bool systemAtLeast14, const std::vector<std::string>& arguments);
// Attaches hover handling by the rule above, decided now from the machine and the process arguments.
void ostrelHover(QWidget& widget, std::function<void(bool inside)> action);
// The same with the rule's answer given, for callers that decided it already.
void ostrelHover(QWidget& widget, bool continuous, std::function<void(bool inside)> action);

class OstrelPeriodicView : public QWidget {
public:
    using Content = std::function<QWidget*(const QDateTime& date)>;

    OstrelPeriodicView(double intervalSeconds, Content content, QWidget* parent = nullptr);

    // The time of the last tick, or the creation time before the first.
    const QDateTime& date() const { return date_; }
    QWidget* content() const { return current_; }
    bool ticking() const { return timer_.isActive(); }
    // What a tick does; public so that tests need not wait for the timer.
    void tick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();

    Content content_;
    QDateTime date_;
    QTimer timer_;
    QVBoxLayout* layout_;
    QWidget* current_ = nullptr;
};

// A filled shape behind a widget: a rectangle with the given corner radius, or a capsule (radius
// half the shorter side).
struct BackgroundShape {
    double cornerRadius = 0;
    bool capsule = false;
};
void ostrelBackground(QWidget& widget, const QColor& color, BackgroundShape shape);

} // namespace ostrel
