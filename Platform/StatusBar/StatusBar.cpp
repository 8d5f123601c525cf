/*
 * Puts the application's item in the desktop's top bar, either as a small window of its own or as
 * a tray icon, behind one interface. The host is chosen first; make then pairs the matching item
 * factory with a new set of event monitors, and statusItem calls that factory and keeps a shared
 * reference until removeStatusItem. Both kinds of item are their own button, so button() returns
 * the same object. A tray click passes through the bar's monitors together with the action, while
 * a strip click runs the action from the button's signal.
 */
#include "Platform/StatusBar/StatusBar.hpp"

#include "Platform/StatusBar/StripWindow.hpp"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace ostrel::platform {

namespace {

// How long a focus loss waits for the tray's click that may have caused it.
constexpr std::chrono::milliseconds trayClickHold{500};

std::optional<ScreenFrames> screenOf(QScreen* screen) {
    if (!screen) return std::nullopt;
    return ScreenFrames{toBottomLeft(screen->geometry()), toBottomLeft(screen->availableGeometry())};
}

class StripItem final : public StatusItem, public StatusBarButton {
public:
    StripItem() : window_(new NSStatusBarWindow) {
        // The action is looked up at click time, so setAction may come later or replace it. The
        // window is the connection's context object, so the captured pointer is dropped with the
        // window that the destructor deletes.
        QObject::connect(&window_->button(), &QAbstractButton::clicked, window_, [this] {
            if (action_) action_();
        });
        // Placed before it is shown, so it first appears in its corner. Without an image yet the
        // button counts as 1 pixel wide, and setImage places the window again.
        window_->place();
        window_->show();
    }
    // The window has no Qt parent, so the item owns it; the button is its child and goes with it.
    ~StripItem() override { delete window_; }

    bool isVisible() const override { return !removed_; }
    StatusBarButton* button() override { return this; }
    void remove() override {
        removed_ = true;
        window_->hide();
    }

    void setImage(const QImage& image) override {
        window_->button().setImage(image);
        // A new image may have another width: the window is resized and moved left or right so
        // that its right edge stays at the corner.
        window_->place();
    }
    // The strip shows the texts in its image.
    void setToolTip(const QString&) override {}
    void setAccessibilityLabel(const QString& label) override { window_->button().setAccessibleName(label); }
    void setAction(std::function<void()> action) override { action_ = std::move(action); }
    void performClick() override { window_->button().click(); }

    bool isHidden() const override { return window_->button().isHidden(); }
    bool hasWindow() const override { return true; }
    bool windowVisible() const override { return window_->isVisible(); }
    QWindow* window() const override { return window_->windowHandle(); }
    std::optional<Rect> frameOnScreen() const override {
        const NSStatusBarButton& button = window_->button();
        // mapToGlobal gives the button's top-left corner in Qt's global coordinates, which the
        // conversion then flips.
        return toBottomLeft(QRect(button.mapToGlobal(QPoint(0, 0)), button.size()));
    }
    std::optional<ScreenFrames> windowScreen() const override { return screenOf(window_->screen()); }

private:
    NSStatusBarWindow* window_;
    std::function<void()> action_;
    bool removed_ = false;
};

// Holds a reference to the bar for its monitors, so the bar must still exist whenever the icon can
// be activated, even if a caller keeps the item longer.
class TrayItem final : public StatusItem, public StatusBarButton {
public:
    explicit TrayItem(StatusBar& bar) : bar_(bar) {
        QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is the plain click; other reasons, such as a double click or a context menu
            // request, are ignored. The window argument is null because a tray icon has no Qt
            // window to match events against.
            if (reason == QSystemTrayIcon::Trigger) bar_.monitors().deliverButtonClick(nullptr, action_);
        });
    }

    bool isVisible() const override { return !removed_; }
    StatusBarButton* button() override { return this; }
    void remove() override {
        removed_ = true;
        icon_.hide();
    }

    // Shown with its first image: a tray has nothing to show before.
    void setImage(const QImage& image) override {
        icon_.setIcon(QIcon(QPixmap::fromImage(image)));
        // An image set after remove() must not bring the icon back.
        if (!removed_) icon_.show();
    }
    // Tray hosts draw icons square, so the texts of the image are read here.
    void setToolTip(const QString& text) override { icon_.setToolTip(text); }
    void setAccessibilityLabel(const QString&) override {}
    void setAction(std::function<void()> action) override { action_ = std::move(action); }
    void performClick() override {
        if (action_) action_();
    }

    bool isHidden() const override { return !icon_.isVisible(); }
    // A tray that does not tell the icon's place leaves the geometry invalid; frameOnScreen and
    // windowScreen then return nothing too.
    bool hasWindow() const override { return icon_.geometry().isValid(); }
    bool windowVisible() const override { return icon_.isVisible(); }
    QWindow* window() const override { return nullptr; }
    std::optional<Rect> frameOnScreen() const override {
        QRect geometry = icon_.geometry();
        if (!geometry.isValid()) return std::nullopt;
        return toBottomLeft(geometry);
    }
    std::optional<ScreenFrames> windowScreen() const override {
        QRect geometry = icon_.geometry();
        return geometry.isValid() ? screenOf(QGuiApplication::screenAt(geometry.center())) : std::nullopt;
    }

private:
    StatusBar& bar_;
    QSystemTrayIcon icon_;
    std::function<void()> action_;
    bool removed_ = false;
};

} // namespace

// Cases are tried in order: "strip" wins without asking the tray, then a tray that answers is
// taken whatever the value says. A null or unknown value thus means automatic choice, and "tray"
// differs from it only by the notice when nothing answers. The comparison is exact, so "Tray"
// counts as unknown.
StatusBarHost chooseStatusBarHost(const char* environmentValue, const std::function<bool()>& trayAnswers,
                                  std::ostream& notices) {
    const auto named = [environmentValue](const char* host) {
        return environmentValue && std::strcmp(environmentValue, host) == 0;
    };
    if (named("strip")) return StatusBarHost::strip;
    if (trayAnswers()) return StatusBarHost::tray;
    if (named("tray"))
        notices << "OSTREL_STATUS_ITEM=tray, but no tray answers on this desktop: the status item is in the strip at "
                   "the top-right corner of the screen."
                << std::endl;
    return StatusBarHost::strip;
}

StatusBar::StatusBar(ItemFactory makeItem, std::unique_ptr<EventMonitors> monitors, Screens screens)
    : makeItem_(std::move(makeItem)), monitors_(std::move(monitors)), screens_(std::move(screens)) {}

StatusBar::~StatusBar() = default;

std::unique_ptr<StatusBar> StatusBar::make(StatusBarHost host) {
    auto monitors = std::make_unique<EventMonitors>();
    if (host == StatusBarHost::tray) {
        // Set for the tray alone: its clicks arrive from the icon and not from a window of this
        // application, so a focus loss can come before the click.
        monitors->holdFocusLosses(trayClickHold);
        return std::make_unique<StatusBar>([](StatusBar& bar) { return std::make_unique<TrayItem>(bar); },
                                           std::move(monitors));
    }
    return std::make_unique<StatusBar>([](StatusBar&) { return std::make_unique<StripItem>(); }, std::move(monitors));
}

std::unique_ptr<StatusBar> StatusBar::make(const char* environmentValue, const std::function<bool()>& trayAnswers,
                                           std::ostream& notices) {
    return make(chooseStatusBarHost(environmentValue, trayAnswers, notices));
}

StatusBar& StatusBar::system() {
    // The static is initialised once, at the first call: the environment and the tray are read
    // then, and a tray that appears later does not move the item.
    static std::unique_ptr<StatusBar> bar = make(
        std::getenv("OSTREL_STATUS_ITEM"), [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::cerr);
    return *bar;
}

// The length is ignored, since both hosts size the item themselves. The bar and the caller share
// ownership, so dropping the returned pointer does not take the item off the bar.
std::shared_ptr<StatusItem> StatusBar::statusItem(double) {
    std::shared_ptr<StatusItem> item = makeItem_(*this);
    items_.push_back(item);
    return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    // An unknown item, or one already removed, is left alone. For a known one remove() must come
    // before the erase: a caller may still hold a reference, and erasing alone would leave the
    // item showing.
    if (it == items_.end()) return;
    (*it)->remove();
    items_.erase(it);
}

// The recorded pointers do not own the items and dangle once an item's last shared reference goes.
// The vector itself must outlive each call of the factory.
StatusBar::ItemFactory FakeStatusItem::factory(std::vector<FakeStatusItem*>* made) {
    return [made](StatusBar& bar) {
        auto item = std::make_unique<FakeStatusItem>(bar);
        if (made) made->push_back(item.get());
        return item;
    };
}

} // namespace ostrel::platform
