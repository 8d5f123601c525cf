/*
 * Builds the store and the delegate of the scene path and the monitor windows with their menus.
 * Launching opens the first window and then lets the delegate finish; a window's later requests to
 * open another come back through a weak handle to the application object. Windows observe the
 * store and refresh their pause title one main-loop turn after a change. The store has to outlive
 * the windows, so the destructor deletes those still open before the members go.
 */
#include "Kaltro/App/KaltroApplication.hpp"

#include "Kaltro/App/MonitorWindowContent.hpp"
#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/App/SceneActionBridge.hpp"
#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Settings/OstrelSettingsCommands.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

namespace ostrel {
namespace {} // namespace

SceneWindow::SceneWindow(MonitorStore& store, std::function<void(const std::string&)> openWindow)
    : store_(weakStore(store)), self_(std::make_shared<SceneWindow*>(this)) {
    // A closed window frees itself, so nothing may keep an owning pointer to it. Its destructor
    // then ends the observation of the store.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localizedText("Ostrel"));
    setCentralWidget(makeMonitorWindowContent(store, new SceneActionBridge(store, std::move(openWindow))));

    QMenuBar* bar = menuBar();
    // The application's own menu: the settings command in place of the standard one, and quitting.
    QMenu* app = bar->addMenu(localizedText("Ostrel"));
    app->addAction(OstrelSettingsCommands::make(store, this));
    app->addSeparator();
    QAction* quit = app->addAction(localizedText("Quit Ostrel"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, quit, [] { QApplication::quit(); });

    QMenu* monitoring = bar->addMenu(localizedText("Monitoring"));
    pause_ = monitoring->addAction(QString());
    pause_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    // The menu handlers hold the store by reference. They are tied to their actions, which go with
    // the window, so they are valid as long as the store outlives the window.
    connect(pause_, &QAction::triggered, pause_, [&store] { store.toggleMonitoring(); });
    QAction* rescan = monitoring->addAction(localizedText("Rescan Sensors"));
    connect(rescan, &QAction::triggered, rescan, [&store] { store.rescan(); });
    QAction* exportReadings = monitoring->addAction(localizedText("Export Readings\xE2\x80\xA6"));
    exportReadings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    connect(exportReadings, &QAction::triggered, exportReadings, [&store] { store.exportReadings(); });

    // The action was created without text, and the observer below reports only later changes.
    updatePauseTitle();
    // Told before a change: the title reads the new value on the next turn.
    std::weak_ptr<SceneWindow*> weak = self_;
    // The queued step can run after the window has been closed. The weak handle then fails to lock
    // and the step does nothing.
    storeToken_ = store.observe([weak] {
        ui::mainAsync([weak] {
            if (auto self = weak.lock()) (*self)->updatePauseTitle();
        });
    });

    placeMonitorWindow(*this);
}

SceneWindow::~SceneWindow() {
    if (auto store = store_.lock()) store->removeObserver(storeToken_);
}

void SceneWindow::updatePauseTitle() {
    requireMainThread();
    auto store = store_.lock();
    // Without a store the title falls back to "Pause Readings".
    const bool monitoring = !store || store->monitoring();
    pause_->setText(localizedText(monitoring ? "Pause Readings" : "Resume Readings"));
}

KaltroApplication::KaltroApplication(std::vector<std::string> arguments, MonitorStoreEnvironment environment)
    : self_(std::make_shared<KaltroApplication*>(this)) {
    delegate_ = std::make_unique<OstrelAppDelegate>(std::move(arguments));
    store_ =
        std::make_shared<MonitorStore>(std::vector<TelemetrySnapshot>{}, true, MonitorStore::Sample{},
                                       MonitorStore::Action{}, MonitorStore::Action{}, MonitorStore::standardDefaults(),
                                       MonitorStore::StatusClock{}, std::move(environment));
    registerStore(store_);
    delegate_->store = store_;
    // Has to be set before launch, because the delegate reads it there to decide whether to create
    // the legacy menu actions.
    ui::setScenePath(true);
}

KaltroApplication::~KaltroApplication() {
    // Scene windows refer to the store: they go first. Picked out before any is deleted, since deleting
    // one also deletes the top-level windows it owns, which the list would still hold.
    std::vector<QPointer<QWidget>> scenes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<SceneWindow*>(widget)) scenes.emplace_back(widget);
    // A window already deleted along with its owner has left a null pointer here, and deleting
    // null does nothing.
    for (const QPointer<QWidget>& scene : scenes) delete scene.data();
}

void KaltroApplication::launch() {
    // The window comes first so that the step the delegate queues, which shows or hides monitor
    // windows, finds it.
    openWindow(groupIdentifier);
    delegate_->applicationDidFinishLaunching();
}

void KaltroApplication::openWindow(const std::string& id) {
    if (id != groupIdentifier) return;
    std::weak_ptr<KaltroApplication*> weak = self_;
    auto* window = new SceneWindow(*store_, [weak](const std::string& wanted) {
        if (auto self = weak.lock()) (*self)->openWindow(wanted);
    });
    window->show();
}

} // namespace ostrel
