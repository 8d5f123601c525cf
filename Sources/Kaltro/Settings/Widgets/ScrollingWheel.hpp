#pragma once

// The wheel in the settings window scrolls; it never works a control. Qt's controls take the wheel as
// input (a combo box picks the next item, a slider moves, a spin box steps), and the settings save
// every change at once, so scrolling a list past a pop-up would change a setting. Within `root`, a
// wheel event over anything but a scroll area's own viewport or scroll bar is handed to the nearest
// enclosing scroll area, and outward while one cannot scroll further, as a pop-up button on the Mac
// passes the wheel to the view under it.
//
// One filter on the application for the whole window, so controls made later (a rebuilt rule line,
// another tab's panel) are covered without being registered. Main thread only; it lives as a child
// of `root`.

#include <QObject>

class QWidget;

namespace ostrel {

class ScrollingWheel final : public QObject {
public:
    explicit ScrollingWheel(QWidget& root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& root_;
};

} // namespace ostrel
