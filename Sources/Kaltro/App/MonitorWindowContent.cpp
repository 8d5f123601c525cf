#include "Kaltro/App/MonitorWindowContent.hpp"

#include "Kaltro/Monitor/MonitorView.hpp"
#include "Kaltro/Monitor/MonitorWindowCoordinator.hpp"
#include "Kaltro/Monitor/MonitorWindowSize.hpp"

#include <QGridLayout>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

namespace ostrel {
namespace {

// The window manager's title bar is known only once the window has been mapped; until then, room
// for one of this height is kept.
constexpr int assumedTitleBar = 28;

} // namespace

QWidget* makeMonitorWindowContent(MonitorStore& store, QWidget* background) {
    auto* content = new QWidget;
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new MonitorView(store);
    view->setMinimumSize(MonitorWindowSize::minimumContent);
    // No alignment: the view takes the whole cell, so the content follows the window's size.
    layout->addWidget(view, 0, 0);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Behind the view, outside the layout: they take no room and draw nothing.
    new MonitorWindowAnchor(content);
    if (background) background->setParent(content);
    view->raise();
    return content;
}

void placeMonitorWindow(QMainWindow& window) {
    const int menuBar = window.menuWidget() ? window.menuWidget()->sizeHint().height() : 0;
    QSize frameExtra = window.frameGeometry().size() - window.size();
    if (frameExtra.isNull()) frameExtra = QSize(0, assumedTitleBar);
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        window.resize(MonitorWindowSize::defaultContent + QSize(0, menuBar));
        return;
    }
    const QRect frame = MonitorWindowSize::frame(screen->availableGeometry(), frameExtra + QSize(0, menuBar));
    window.resize(frame.size() - frameExtra);
    window.move(frame.topLeft());
}

} // namespace ostrel
