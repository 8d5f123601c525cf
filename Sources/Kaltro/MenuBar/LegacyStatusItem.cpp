/*
 * Puts a status item on the bar, mirrors the store's status image on its button, and opens a
 * floating panel below it. Button clicks, the global shortcut and theme previews lead to show(),
 * which works out a frame, puts a fresh PanelHost into the one reused panel window and installs
 * the event monitors that later dismiss it. close() undoes this, but keeps the window for the next
 * opening. The preview owner is shared state: while set, it withholds the focus and stops outside
 * clicks from closing the panel. Callbacks reach the item through a weak handle to self_, so they
 * do nothing once it has expired.
 */
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"

#include "Kaltro/Core/FanStatusImage.hpp"
#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/MenuBar/MenuPanel.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

#include <QKeyEvent>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

using platform::EventType;
using platform::MonitoredEvent;
using platform::Rect;

// Equals MenuLayout::width, the width the content is laid out for. anchoredFrame treats it as an
// upper bound and goes below it on a visible frame narrower than 336.
constexpr double panelWidth = 320;
constexpr double cornerRadius = 10;
// Used when no screen is known at all.
constexpr Rect defaultVisibleFrame{0, 0, 1280, 800};

// The item constructed last. stop() and the destructor clear it only if it still points to
// themselves, so an older item cannot unset a newer one.
LegacyStatusItem* currentItem = nullptr;

// A function-local static is built at first use, so a factory set during static initialization
// elsewhere finds it ready. One factory serves all items.
LegacyStatusItem::ContentFactory& contentFactory() {
    static LegacyStatusItem::ContentFactory factory = makeMenuPanel;
    return factory;
}

// Holds the panel's content and clips it to the panel's rounded corners.
class PanelHost final : public QWidget {
public:
    PanelHost(QWidget* parent, std::unique_ptr<QWidget> content) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The layout is already installed on this widget, so addWidget makes the host the
        // content's parent. Ownership passes from the unique_ptr to the host, and deleting the
        // host deletes the content.
        layout->addWidget(content.release());
    }

protected:
    // The mask depends on the size, so it is rebuilt at each resize; a stale one would cut off a
    // grown panel. It also keeps clicks in the cut corners from reaching the content.
    void resizeEvent(QResizeEvent* event) override {
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(event->size())), cornerRadius, cornerRadius);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
        QWidget::resizeEvent(event);
    }
};

} // namespace

OstrelMenuPanel::OstrelMenuPanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    // LegacyStatusItem owns this window through a raw pointer and reuses it, so a window close
    // must not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Ostrel"));
    setObjectName(QStringLiteral("com.morvatek.ostrel.Menu"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// The owner handle is empty once the item is gone; the answer is then true, as there is no preview
// to protect.
bool OstrelMenuPanel::canBecomeKeyWindow() const {
    auto item = owner.lock();
    return !(item && (*item)->isPreviewing());
}

void OstrelMenuPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancelOperation();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Goes through the item instead of hiding the window itself, so the content, the preview state and
// the event monitors are cleared as well.
void OstrelMenuPanel::cancelOperation() {
    if (auto item = owner.lock()) (*item)->close();
}

LegacyStatusItem::LegacyStatusItem(MonitorStore& store, platform::StatusBar& statusBar)
    : statusBar_(statusBar), item_(statusBar.statusItem(platform::NSVariableStatusItemLength)), store_(store),
      self_(std::make_shared<LegacyStatusItem*>(this)) {
    currentItem = this;
    // Captures nothing and looks the item up at each press, so the handler may outlive this item.
    // It returns false when there is no current item, true when the press was handled.
    GlobalShortcutService::pressLegacyStatusItem = [] {
        LegacyStatusItem* item = LegacyStatusItem::current();
        if (!item) return false;
        if (!item->panel() || !item->panel()->isVisible()) item->show();
        else item->close();
        return true;
    };
    // Without a button there is nothing to click or draw on, so the store is not observed either.
    if (platform::StatusBarButton* button = item_->button()) {
        button->setAction([weak = std::weak_ptr(self_)] {
            if (auto self = weak.lock()) (*self)->toggle();
        });
        button->setAccessibilityLabel(QString::fromStdString(localized("Ostrel: temperatures and fan speeds")));
        subscribeToStatusImage();
    }
}

// The monitors go before the panel that their handler looks at. self_ is declared last and is
// therefore destroyed first after this body, so work still queued finds its weak handle expired.
LegacyStatusItem::~LegacyStatusItem() {
    removeDismissalMonitors();
    statusBar_.removeStatusItem(item_);
    delete panel_;
    if (currentItem == this) currentItem = nullptr;
}

LegacyStatusItem* LegacyStatusItem::current() { return currentItem; }

void LegacyStatusItem::setContentFactory(ContentFactory factory) { contentFactory() = std::move(factory); }

// Shows the present image first, since the observer reports only later changes. imageUpdateQueued_
// merges notices: three changes before the queued block runs lead to one showStatusImage().
void LegacyStatusItem::subscribeToStatusImage() {
    showStatusImage();
    std::weak_ptr<LegacyStatusItem*> weak = self_;
    int token = store_.observe([weak] {
        auto self = weak.lock();
        if (!self || (*self)->imageUpdateQueued_) return;
        (*self)->imageUpdateQueued_ = true;
        // Told before the change: the new image is read on a later turn, once for a burst of changes.
        dispatch::Queue::main().async([weak] {
            auto alive = weak.lock();
            if (!alive) return;
            (*alive)->imageUpdateQueued_ = false;
            // stop() resets observation_, so an update queued before it no longer touches the
            // removed item.
            if ((*alive)->observation_) (*alive)->showStatusImage();
        });
    });
    // Ties the registration to a lifetime: dropping observation_ removes the observer. The
    // shared_ptr<void> member still runs this destructor, because the deleter is fixed where the
    // pointer is created.
    struct Observation {
        MonitorStore& store;
        int token;
        ~Observation() { store.removeObserver(token); }
    };
    observation_ = std::shared_ptr<Observation>(new Observation{store_, token});
}

void LegacyStatusItem::showStatusImage() {
    requireMainThread();
    platform::StatusBarButton* button = item_->button();
    const StatusIndicatorImage& image = store_.statusIndicator();
    // Compares the image pointers, not the pixels. shownImage_ keeps the old image alive, so a new
    // one cannot get the same address and be taken for it.
    if (!button || !image || image == shownImage_) return;
    shownImage_ = image;
    button->setImage(*image);
    button->setToolTip(FanStatusImage::lines(*image));
}

// Centres the panel under the anchor, 8 from the sides and bottom of the visible frame and 4 below
// the anchor. With a visible frame of 1280 × 800 at the origin and an anchor centred at x 1200
// with its lower edge at 800, the width is 320 and x0 is 1040, which the right margin cuts to 952.
// The top is 796 and the height 788, so the result is {952, 8, 320, 788}. Width and height stay at
// least 1 on tiny frames.
Rect LegacyStatusItem::anchoredFrame(const Rect& anchor, const Rect& visibleFrame) {
    const Rect& v = visibleFrame;
    double width = std::min(std::max(v.width - 16, 1.0), panelWidth);
    double x0 = anchor.midX() - 0.5 * width;
    if (x0 <= v.minX() + 8) x0 = v.minX() + 8;
    double x = std::floor(std::min(v.maxX() - 8 - width, x0));
    double top = std::floor(std::min(v.maxY(), anchor.minY()) - 4);
    double height = std::max(top - v.minY() - 8, 1.0);
    return {x, top - height, width, height};
}

// Gives no frame when the button, its window or its position is missing, and show() then picks a
// substitute. On a screen 800 high with its origin at 0, a button whose upper edge is at 24 is
// rejected, one at 800 accepted.
std::optional<Rect> LegacyStatusItem::anchorFrame() const {
    platform::StatusBarButton* button = item_->button();
    if (!button || !button->hasWindow()) return std::nullopt;
    std::optional<Rect> rect = button->frameOnScreen();
    if (!rect) return std::nullopt;
    // A button in the lower half of a screen is not in a top bar: the panel would not fit under it.
    for (const platform::ScreenFrames& screen : statusBar_.screens())
        if (screen.frame.contains(rect->center()) && rect->maxY() > screen.frame.midY()) return rect;
    return std::nullopt;
}

void LegacyStatusItem::show() {
    std::optional<Rect> anchor = anchorFrame();
    std::vector<platform::ScreenFrames> screens = statusBar_.screens();
    std::optional<Rect> visibleFrame;
    if (anchor) {
        for (const platform::ScreenFrames& screen : screens) {
            if (screen.frame.contains(anchor->center())) {
                visibleFrame = screen.visibleFrame;
                break;
            }
        }
    }
    // Without a usable anchor the choice falls to the screen of the button's window, then the
    // first screen listed, then the fixed default.
    if (!visibleFrame) {
        platform::StatusBarButton* button = item_->button();
        if (auto screen = button ? button->windowScreen() : std::nullopt) visibleFrame = screen->visibleFrame;
    }
    if (!visibleFrame && !screens.empty()) visibleFrame = screens.front().visibleFrame;
    if (!visibleFrame) visibleFrame = defaultVisibleFrame;
    // The substitute anchor is a point at the top centre of the visible frame. For the default
    // 1280 × 800 it is (640, 800), which puts the panel at x 480.
    Rect anchorRect = anchor ? *anchor : Rect{visibleFrame->midX(), visibleFrame->maxY(), 0, 0};
    Rect frame = anchoredFrame(anchorRect, *visibleFrame);

    if (!panel_) {
        panel_ = new OstrelMenuPanel;
        panel_->owner = self_;
        panel_->resize(static_cast<int>(panelWidth), static_cast<int>(frame.height));
    }

    // Fresh content at every opening, also when the panel is already shown.
    std::unique_ptr<QWidget> content = contentFactory() ? contentFactory()(store_, frame.height) : nullptr;
    // Covers both an empty factory and one that returns null, so PanelHost gets a real widget to
    // lay out.
    if (!content) content = std::make_unique<QWidget>();
    // Hidden at once, so the layout gives the old content no room beside the new. Deletion waits
    // for the event loop, since this call may come from a handler inside that content.
    for (PanelHost* old : panel_->findChildren<PanelHost*>(QString(), Qt::FindDirectChildrenOnly)) {
        old->hide();
        old->deleteLater();
    }
    panel_->layout()->addWidget(new PanelHost(panel_, std::move(content)));
    // The frame is computed with y growing upwards, while Qt places windows with y growing
    // downwards. toAlignedRect rounds outwards to whole coordinates.
    panel_->setGeometry(platform::toTopLeft(frame).toAlignedRect());

    bool preview = isPreviewing();
    // Changed only when the mode differs, because setting a window flag hides a window that is
    // showing. The show() below must therefore come after it.
    if (panel_->testAttribute(Qt::WA_ShowWithoutActivating) != preview) {
        panel_->setAttribute(Qt::WA_ShowWithoutActivating, preview);
        panel_->setWindowFlag(Qt::WindowDoesNotAcceptFocus, preview);
    }
    panel_->show();
    panel_->raise();
    // A preview leaves the focus with the settings window; otherwise the panel needs it to receive
    // Escape.
    if (!preview) panel_->activateWindow();

    // show() may run while the panel is open. Installing first would overwrite the old tokens, and
    // those monitors could no longer be removed.
    removeDismissalMonitors();
    installDismissalMonitors();
}

// Works in any state, also before a panel exists. The preview ends here, so the next plain show()
// takes the focus again.
void LegacyStatusItem::close() {
    appearancePreviewOwner_ = nullptr;
    if (panel_) {
        panel_->hide();
        // Deferred: the content may be closing itself from one of its own handlers.
        for (PanelHost* host : panel_->findChildren<PanelHost*>(QString(), Qt::FindDirectChildrenOnly)) {
            // Detached at once, so a show() before the deferred deletion finds the panel without
            // it.
            host->setParent(nullptr);
            host->deleteLater();
        }
    }
    removeDismissalMonitors();
}

void LegacyStatusItem::toggle() {
    if (panel_ && panel_->isVisible()) {
        close();
    } else {
        show();
    }
}

// The hidden panel window stays until the destructor.
void LegacyStatusItem::stop() {
    close();
    observation_.reset();
    statusBar_.removeStatusItem(item_);
    if (currentItem == this) currentItem = nullptr;
}

void LegacyStatusItem::showAppearancePreview(QWidget* window) {
    if (!window || !window->isVisible() || window->isMinimized()) return;
    // A repeated request for the same window keeps the content in place instead of rebuilding it.
    if (appearancePreviewOwner_ == window && panel_ && panel_->isVisible()) return;
    // Set before show(), which reads isPreviewing() to decide on the focus. The pointer clears
    // itself when the window is destroyed, which also ends the preview state.
    appearancePreviewOwner_ = window;
    show();
}

void LegacyStatusItem::installDismissalMonitors() {
    std::weak_ptr<LegacyStatusItem*> weak = self_;
    platform::EventMonitors& monitors = statusBar_.monitors();
    localClickMonitor_ = monitors.addLocalMonitor(platform::eventMask(EventType::leftMouseDown) |
                                                      platform::eventMask(EventType::rightMouseDown) |
                                                      platform::eventMask(EventType::keyDown),
                                                  [weak](const MonitoredEvent& event) -> std::optional<MonitoredEvent> {
                                                      if (auto self = weak.lock())
                                                          return (*self)->handleLocalEvent(event);
                                                      return event;
                                                  });
    globalClickMonitor_ = monitors.addGlobalMonitor(platform::eventMask(EventType::leftMouseDown) |
                                                        platform::eventMask(EventType::rightMouseDown),
                                                    [weak](const MonitoredEvent&) {
                                                        // After the current event: the focus change that reported the
                                                        // click has settled.
                                                        dispatch::Queue::main().async([weak] {
                                                            // The preview state is read when the block runs, not
                                                            // at the click, so a preview started in between
                                                            // stays open.
                                                            auto self = weak.lock();
                                                            if (!self || (*self)->isPreviewing()) return;
                                                            (*self)->close();
                                                        });
                                                    });
}

void LegacyStatusItem::removeDismissalMonitors() {
    platform::EventMonitors& monitors = statusBar_.monitors();
    if (localClickMonitor_) monitors.removeMonitor(*localClickMonitor_);
    localClickMonitor_.reset();
    if (globalClickMonitor_) monitors.removeMonitor(*globalClickMonitor_);
    globalClickMonitor_.reset();
}

// Returning the event passes it on; returning nullopt swallows it. Escape is handled here only
// during a preview, when the panel lacks the focus; otherwise the panel's own keyPressEvent takes
// it.
std::optional<MonitoredEvent> LegacyStatusItem::handleLocalEvent(const MonitoredEvent& event) {
    if (event.type == EventType::keyDown) {
        if (isPreviewing() && event.keyCode == platform::kVKEscape) {
            close();
            return std::nullopt; // the settings window must not see it
        }
        return event;
    }
    if (isPreviewing()) return event;
    // windowHandle() is null until the native window exists, so the check on event.window keeps
    // two nulls from counting as a click in the panel.
    if (panel_ && event.window && event.window == panel_->windowHandle()) return event;
    platform::StatusBarButton* button = item_->button();
    QWindow* buttonWindow = button ? button->window() : nullptr;
    // The button's own action toggles the panel; closing here as well would reopen it.
    if (event.window == buttonWindow) return event;
    close();
    return event;
}

MenuBarItemVisibility LegacyStatusItem::visibility() const {
    VisibilityFacts facts;
    facts.itemVisible = item_->isVisible();
    platform::StatusBarButton* button = item_->button();
    facts.hasButton = button != nullptr;
    if (button) {
        facts.hasWindow = button->hasWindow();
        facts.windowVisible = button->windowVisible();
        facts.buttonHidden = button->isHidden();
        // An unknown position becomes an empty rectangle, which the decision below reports as
        // undetermined.
        facts.buttonFrame = button->frameOnScreen().value_or(Rect{});
    }
    for (const platform::ScreenFrames& screen : statusBar_.screens()) facts.screens.push_back(screen.frame);
    // Screens here report no areas beside a camera housing, so there is no notch to avoid.
    return visibility(facts);
}

// The order matters: an item switched off is hidden whatever else is known, and missing facts give
// undetermined before any geometry is compared.
MenuBarItemVisibility LegacyStatusItem::visibility(const VisibilityFacts& facts) {
    if (!facts.itemVisible) return MenuBarItemVisibility::hidden;
    if (!facts.hasButton) return MenuBarItemVisibility::undetermined;
    if (!facts.hasWindow || !facts.windowVisible) return MenuBarItemVisibility::undetermined;
    if (facts.buttonHidden) return MenuBarItemVisibility::hidden;
    if (facts.buttonFrame.width <= 0 || facts.buttonFrame.height <= 0) return MenuBarItemVisibility::undetermined;
    if (facts.screens.empty()) return MenuBarItemVisibility::undetermined;
    // One screen must hold the whole button. A frame {1270, 770, 24, 24} reaches x 1294 and is
    // hidden on a screen 1280 wide, even if a second screen starts at 1280, since neither contains
    // it whole.
    bool onOneScreen = std::any_of(facts.screens.begin(), facts.screens.end(),
                                   [&](const Rect& screen) { return screen.contains(facts.buttonFrame); });
    if (!onOneScreen) return MenuBarItemVisibility::hidden;
    for (const Rect& notch : facts.notches)
        if (facts.buttonFrame.intersects(notch)) return MenuBarItemVisibility::hidden;
    return MenuBarItemVisibility::visible;
}

} // namespace ostrel
