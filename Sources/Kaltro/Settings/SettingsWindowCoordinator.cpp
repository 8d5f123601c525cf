#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsView.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel {
namespace {

// What the window adds around its content: the window manager's frame and, on Linux, the menu bar
// that the window carries itself.
QSize chrome(const QWidget& window) {
    QSize extra = window.frameGeometry().size() - window.size();
    if (const auto* main = qobject_cast<const QMainWindow*>(&window); main && main->menuWidget())
        extra.rheight() += main->menuWidget()->sizeHint().height();
    return extra;
}

QSize innerChrome(const QWidget& window) {
    if (const auto* main = qobject_cast<const QMainWindow*>(&window); main && main->menuWidget())
        return {0, main->menuWidget()->sizeHint().height()};
    return {0, 0};
}

QScreen* screenUnderMouse(const QWidget* window) {
    const QPoint mouse = QCursor::pos();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(mouse)) return screen;
    if (window && window->screen()) return window->screen();
    return QGuiApplication::primaryScreen();
}

} // namespace

// The window's delegate: miniaturizing, restoring and closing.
class SettingsWindowCoordinator::WindowEvents final : public QObject {
public:
    WindowEvents(SettingsWindowCoordinator& owner, QWidget& window) : QObject(&window), owner_(owner) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != owner_.window_) return false;
        if (event->type() == QEvent::WindowStateChange) {
            const auto* change = static_cast<QWindowStateChangeEvent*>(event);
            const bool was = change->oldState() & Qt::WindowMinimized;
            const bool is = owner_.window_->windowState() & Qt::WindowMinimized;
            if (is && !was) owner_.windowDidMiniaturize();
            if (was && !is) owner_.windowDidDeminiaturize();
        } else if ((event->type() == QEvent::Move || event->type() == QEvent::ActivationChange ||
                    event->type() == QEvent::Resize || event->type() == QEvent::Paint) &&
                   owner_.unframedScreen_) {
            // Not from inside the window's own event: on the next turn.
            ui::mainAsync([] { shared().measureFramedWindow(); });
        } else if (event->type() == QEvent::Close) {
            owner_.windowWillClose();
        }
        return false;
    }

private:
    SettingsWindowCoordinator& owner_; // lives for the whole process
};

SettingsWindowCoordinator& SettingsWindowCoordinator::shared() {
    static auto* coordinator = new SettingsWindowCoordinator;
    return *coordinator;
}

QMainWindow* SettingsWindowCoordinator::window() const { return window_; }

QSize SettingsWindowCoordinator::contentSize(QSize visible, int titleBarHeight) {
    const QSize largest = SettingsWindowLayout::largestContentSize;
    const int width = visible.width() - screenMargin;
    const int height = visible.height() - screenMargin - titleBarHeight;
    return {std::min(std::max(width, 1), largest.width()), std::min(std::max(height, 1), largest.height())};
}

void SettingsWindowCoordinator::show(MonitorStore& store) {
    observeTabs(store);
    if (!window_) {
        auto* made = new QMainWindow;
        made->setWindowTitle(QString::fromStdString(localized("Settings")));
        made->setObjectName(QString::fromLatin1(windowIdentifier));
        // Titled, closable, miniaturizable; its size follows the content.
        made->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                             Qt::WindowCloseButtonHint);
        made->setCentralWidget(new SettingsView(store, layout_));
        new WindowEvents(*this, *made);
        window_ = made;
    }
    if (!window_->centralWidget()) window_->setCentralWidget(new SettingsView(store, layout_));
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);

    QScreen* screen = screenUnderMouse(window_);
    if (LegacyStatusItem* item = LegacyStatusItem::current()) item->close();
    if (screen) {
        const QRect visible = screen->availableGeometry();
        const int titleBar = chrome(*window_).height();
        layout_.setContentSize(contentSize(visible.size(), titleBar));
        center(*window_, layout_.contentSize(), visible);
        // An X11 window has its title bar only once the window manager framed it: measure again then
        // (see WindowEvents), so that the framed window fits the screen too.
        unframedScreen_ = titleBar == 0 ? std::optional<QRect>(visible) : std::nullopt;
    }
    ui::bringForward(*window_);
    ui::activateApplication();
    refreshMenuPreview(store);
}

void SettingsWindowCoordinator::measureFramedWindow() {
    if (!window_) return;
    const int titleBar = chrome(*window_).height();
    if (titleBar == 0 || !unframedScreen_) return;
    const QRect visible = *unframedScreen_;
    unframedScreen_.reset();
    layout_.setContentSize(contentSize(visible.size(), titleBar));
    center(*window_, layout_.contentSize(), visible);
}

void SettingsWindowCoordinator::center(QWidget& window, std::optional<QSize> contentSize, std::optional<QRect> rect) {
    if (!rect) {
        QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        rect = screen->availableGeometry();
    }
    if (contentSize) {
        // Not resizable: the window is exactly as large as its content, so a window manager's resize
        // can add no blank space.
        const QSize fixed = *contentSize + innerChrome(window);
        if (window.minimumSize() != fixed || window.maximumSize() != fixed) {
            // The content's new fixed size must bound the window now, not once Qt gets round to it.
            if (window.layout()) window.layout()->activate();
            window.setFixedSize(fixed);
        }
    }
    const QSize frameSize = contentSize ? *contentSize + chrome(window) : window.frameGeometry().size();
    const QPointF centre = QRectF(*rect).center();
    const QPointF origin(centre.x() - frameSize.width() / 2.0, centre.y() - frameSize.height() / 2.0);
    const QRect current = window.frameGeometry();
    if (std::abs(current.x() - origin.x()) <= frameTolerance && std::abs(current.y() - origin.y()) <= frameTolerance &&
        std::abs(current.width() - frameSize.width()) <= frameTolerance &&
        std::abs(current.height() - frameSize.height()) <= frameTolerance)
        return;
    window.move(QPoint(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y()))));
}

void SettingsWindowCoordinator::showMenuPreview(MonitorStore& store) {
    if (!window_ || !window_->isVisible() || window_->isMinimized()) return;
    if (store.settings().selectedTab() != SettingsTab::appearance) return;
    if (LegacyStatusItem* item = LegacyStatusItem::current()) item->showAppearancePreview(window_);
}

void SettingsWindowCoordinator::refreshMenuPreview(MonitorStore& store) {
    if (!window_) return;
    if (store.settings().selectedTab() == SettingsTab::appearance && window_->isVisible() && !window_->isMinimized()) {
        showMenuPreview(store);
        return;
    }
    store.setMenuAppearancePreviewDark(std::nullopt);
    endPreview();
}

void SettingsWindowCoordinator::endPreview() {
    LegacyStatusItem* item = LegacyStatusItem::current();
    // The settings window is the only window the panel previews for.
    if (item && item->isPreviewing()) item->close();
}

void SettingsWindowCoordinator::observeTabs(MonitorStore& store) {
    previewStore_ = weakStore(store);
    std::weak_ptr<MonitorStore> weak = previewStore_;
    SettingsStore& settings = store.settings();
    const int token = settings.observeSelectedTab([weak](SettingsTab) {
        // Told before the change: the refresh reads the new tab on a later turn.
        ui::mainAsync([weak] {
            auto live = weak.lock();
            SettingsWindowCoordinator& self = shared();
            if (live && live == self.previewStore_.lock()) self.refreshMenuPreview(*live);
        });
    });
    tabObservation_ = std::shared_ptr<void>(nullptr, [weak, &settings, token](void*) {
        if (!weak.expired()) settings.removeObserver(token);
    });
    layout_.showMenuPreview = [weak] {
        if (auto live = weak.lock()) shared().showMenuPreview(*live);
    };
}

void SettingsWindowCoordinator::closeWindow() {
    tabObservation_.reset();
    previewStore_.reset();
    layout_.showMenuPreview = nullptr;
    unframedScreen_.reset();
    // Let go first: the window's event filter looks at `window_` while the window is destroyed.
    delete std::exchange(window_, nullptr).data();
}

void SettingsWindowCoordinator::windowDidMiniaturize() {
    if (auto store = liveStore()) store->setMenuAppearancePreviewDark(std::nullopt);
    endPreview();
}

void SettingsWindowCoordinator::windowDidDeminiaturize() {
    if (auto store = liveStore()) refreshMenuPreview(*store);
}

void SettingsWindowCoordinator::windowWillClose() {
    if (auto store = liveStore()) store->setMenuAppearancePreviewDark(std::nullopt);
    endPreview();
    tabObservation_.reset();
    previewStore_.reset();
    layout_.showMenuPreview = nullptr;
    QPointer<QMainWindow> closing = window_;
    ui::mainAsync([closing] {
        SettingsWindowCoordinator& self = shared();
        if (!closing || closing != self.window_ || closing->isVisible()) return;
        // Windows closed by quitting: the application's widgets may be gone by this turn.
        if (!QCoreApplication::instance() || QCoreApplication::closingDown()) return;
        // Releases the settings views and their observers; `show` builds them again.
        delete closing->takeCentralWidget();
    });
}

} // namespace ostrel
