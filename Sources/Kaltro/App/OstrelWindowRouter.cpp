/*
 * Opens windows by identifier and supplies the menus of the AppKit path. With a scene opener set
 * on the scene path, requests go there; otherwise the router builds the monitor window itself,
 * which needs a store from configure that is still alive. The menus are built once and shared: an
 * application-wide event filter gives each main window its own bar holding the same menus. Their
 * commands lead back to the router, the settings coordinator, the store or the focused widget.
 */
#include "Kaltro/App/OstrelWindowRouter.hpp"

#include "Kaltro/App/MonitorWindowContent.hpp"
#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Monitor/MonitorWindowCoordinator.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>

#include <utility>

namespace ostrel {
namespace {

// Sends an editing command to the widget that has the keyboard, when it knows the command.
void sendToFocus(const char* slot) {
    // The lookup needs the full signature, so "cut" is searched as "cut()". Without focus, or on a
    // widget lacking that method, the command does nothing.
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    const QByteArray signature = QByteArray(slot) + "()";
    if (focus->metaObject()->indexOfMethod(signature.constData()) >= 0) QMetaObject::invokeMethod(focus, slot);
}

} // namespace

OstrelWindowRouter& OstrelWindowRouter::shared() {
    // Held by a plain pointer, so no destructor runs during static teardown. The opener calls
    // shared() only when a window is requested; a call during this initialiser would re-enter it.
    static auto* router = [] {
        ui::setWindowOpener([](const std::string& id) { shared().open(id); });
        return new OstrelWindowRouter;
    }();
    return *router;
}

void OstrelWindowRouter::configure(MonitorStore& store) {
    // Held weakly: the router does not keep the store alive, and open has to lock it each time.
    store_ = weakStore(store);
    store.openMainWindowAction = [] { shared().open(monitorIdentifier); };
}

QMainWindow* OstrelWindowRouter::window(const std::string& id) const {
    auto found = windows_.find(id);
    return found == windows_.end() ? nullptr : found->second.data();
}

void OstrelWindowRouter::closeWindows() {
    // The map is emptied before the first delete, so a lookup made while a window is being
    // destroyed finds nothing. Deleting a null entry is harmless.
    for (const auto& [id, window] : std::exchange(windows_, {})) delete window.data();
}

void OstrelWindowRouter::open(const std::string& id) {
    if (ui::scenePath() && sceneOpen) {
        if (id == monitorIdentifier) {
            MonitorWindowCoordinator::shared().show([] {
                // Tested again because sceneOpen may have changed by the time the coordinator
                // calls this.
                if (shared().sceneOpen) shared().sceneOpen(monitorIdentifier);
            });
        } else {
            sceneOpen(id);
        }
        ui::activateApplication();
        return;
    }

    std::shared_ptr<MonitorStore> store = store_.lock();
    // Without a live store nothing is opened, raised or activated.
    if (!store) return;
    QMainWindow* window = this->window(id);
    if (!window) {
        // Only the monitor window can be built here; another identifier without a window is
        // ignored.
        if (id != monitorIdentifier) return;
        window = new QMainWindow;
        window->setWindowTitle(QStringLiteral("Ostrel"));
        // Named before it is shown: the menu watcher recognises the monitor window by this name
        // when the show event arrives.
        window->setObjectName(QString::fromLatin1(legacyMonitorIdentifier));
        window->setCentralWidget(makeMonitorWindowContent(*store));
        placeMonitorWindow(*window);
        windows_[id] = window;
    }
    ui::bringForward(*window);
    ui::activateApplication();
}

// Puts the menu bar on every main window when it is shown, unless it has one.
class LegacyMenuActions::WindowWatcher final : public QObject {
public:
    WindowWatcher(LegacyMenuActions& owner, QObject* parent) : QObject(parent), owner_(owner) {
        qApp->installEventFilter(this);
    }

    void furnish(QMainWindow& window) {
        // A window hidden and shown again keeps its first bar. menuWidget is asked because
        // menuBar() would create an empty bar just by being called.
        if (window.menuWidget()) return;
        // The bar belongs to its window and dies with it, while addMenu leaves the ownership of
        // the shared menus unchanged.
        auto* bar = new QMenuBar(&window);
        for (QMenu* menu : owner_.menus_) bar->addMenu(menu);
        // For a window other than the monitor, a height of 400 with a bar of 22 becomes 422.
        window.setMenuBar(bar);
        // The monitor window is placed again, before it is mapped, to fit its screen with the bar;
        // any other window's bar comes on top of its content, which keeps its size.
        if (window.objectName() == QLatin1String(OstrelWindowRouter::legacyMonitorIdentifier)) placeMonitorWindow(window);
        else window.resize(window.width(), window.height() + bar->sizeHint().height());
    }

protected:
    // Being on the application, the filter sees every widget's events. isWindow leaves out a main
    // window embedded in another widget, and false lets the event continue to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (auto* window = qobject_cast<QMainWindow*>(watched); window && window->isWindow()) furnish(*window);
        return false;
    }

private:
    // Stays valid because the watcher is a child of the QObject that this owner holds.
    LegacyMenuActions& owner_;
};

LegacyMenuActions::LegacyMenuActions(std::shared_ptr<MonitorStore> store)
    : store_(std::move(store)), owner_(std::make_unique<QObject>()) {}

// Destroying the owner object emits destroyed, which deletes the menus, and then takes its
// children, the actions and the watcher.
LegacyMenuActions::~LegacyMenuActions() = default;

void LegacyMenuActions::installMenus() {
    // A second call would add another set of menus and another event filter.
    if (!menus_.empty()) return;
    QObject* owner = owner_.get();
    auto item = [owner](QMenu* menu, std::string_view title, QKeySequence key, std::function<void()> action) {
        auto* made = new QAction(localizedText(title), owner);
        made->setShortcut(key);
        // Keeps Qt on macOS from moving items into the application menu by guessing from titles
        // such as "Quit" or "Settings".
        made->setMenuRole(QAction::NoRole);
        QObject::connect(made, &QAction::triggered, owner, [action = std::move(action)] { action(); });
        menu->addAction(made);
        return made;
    };
    auto menu = [this](std::string_view title) {
        // Shared by every window's bar, so owned by no window: it goes with the actions' owner.
        auto* made = new QMenu(localizedText(title));
        QObject::connect(owner_.get(), &QObject::destroyed, made, [made] { delete made; });
        menus_.push_back(made);
        return made;
    };

    QMenu* app = menu("Ostrel");
    item(app, "Show Main Window", {}, [this] { showMonitor(); });
    // On macOS Qt maps CTRL to the Command key, so this is Command-comma there.
    item(app, "Settings\xE2\x80\xA6", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { settings(); });
    app->addSeparator();
    item(app, "Quit Ostrel", QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QApplication::quit(); });

    QMenu* edit = menu("Edit");
    item(edit, "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), [] { sendToFocus("cut"); });
    item(edit, "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), [] { sendToFocus("copy"); });
    item(edit, "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), [] { sendToFocus("paste"); });
    item(edit, "Select All", QKeySequence(Qt::CTRL | Qt::Key_A), [] { sendToFocus("selectAll"); });

    QMenu* monitoring = menu("Monitoring");
    item(monitoring, "Pause / Resume Readings", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), [this] { pause(); });
    item(monitoring, "Rescan Sensors", {}, [this] { rescan(); });
    item(monitoring, "Export Readings\xE2\x80\xA6", QKeySequence(Qt::CTRL | Qt::Key_E), [this] { exportReadings(); });

    windowMenu_ = menu("Window");
    // Windows come and go between openings, so the entries are made afresh each time the menu is
    // about to show.
    QObject::connect(windowMenu_, &QMenu::aboutToShow, owner, [this] { rebuildWindowMenu(); });
    rebuildWindowMenu();

    // Created after the last menu, because a bar copies the list as it stands. Windows already on
    // screen may send no further show event, so the loop furnishes them directly.
    auto* watcher = new WindowWatcher(*this, owner);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget)) watcher->furnish(*window);
}

void LegacyMenuActions::rebuildWindowMenu() {
    // Deletes the previous entries, which the menu owns, and with them their connections.
    windowMenu_->clear();
    auto* show = windowMenu_->addAction(localizedText("Show Main Window"));
    QObject::connect(show, &QAction::triggered, show, [this] { showMonitor(); });
    bool separated = false;
    for (QWidget* window : ui::applicationWindows()) {
        if (!qobject_cast<QMainWindow*>(window) || !window->isVisible()) continue;
        // Added before the first window only: two visible main windows give four rows, and none
        // leaves just the command.
        if (!separated) windowMenu_->addSeparator();
        separated = true;
        QAction* entry = windowMenu_->addAction(window->windowTitle());
        entry->setCheckable(true);
        entry->setChecked(window == ui::keyWindow());
        // The window may be destroyed while the menu still lists it; the guarded pointer then
        // turns null and the click does nothing.
        QPointer<QWidget> target = window;
        QObject::connect(entry, &QAction::triggered, entry, [target] {
            if (target) ui::bringForward(*target);
        });
    }
}

void LegacyMenuActions::showMonitor() { OstrelWindowRouter::shared().open(OstrelWindowRouter::monitorIdentifier); }
// Dereferenced without a test, as in the commands below, so the constructor must receive a store
// that is not null.
void LegacyMenuActions::settings() { SettingsWindowCoordinator::shared().show(*store_); }
void LegacyMenuActions::pause() { store_->toggleMonitoring(); }
void LegacyMenuActions::rescan() { store_->rescan(); }
void LegacyMenuActions::exportReadings() { store_->exportReadings(); }

} // namespace ostrel
