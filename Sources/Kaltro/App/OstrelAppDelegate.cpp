/*
 * Takes the application through launch, reopening and termination, and writes the launch
 * verification report on request. Launching sets up the router, the status item and the services
 * if the store is alive, then leaves window handling and later checks to queued main-loop steps.
 * Those steps hold only a weak handle to the delegate and do nothing once it is gone. The run mode
 * in the settings decides between a regular application and one that lives in the status item.
 */
#include "Kaltro/App/OstrelAppDelegate.hpp"

#include "Kaltro/App/OstrelPanels.hpp"
#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/MenuBar/LegacyStatusItem.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <QApplication>
#include <QIcon>
#include <QSaveFile>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <iostream>
#include <system_error>

#include <unistd.h>

namespace ostrel {
namespace {

constexpr const char* monitorTitle = "Ostrel";

// The icon in the bundle's Resources, next to the "MacOS" folder of the running executable.
void loadApplicationIcon() {
    // Two steps up from the executable lead to the bundle's contents: ".../Contents/MacOS/app"
    // gives ".../Contents/Resources".
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    const std::filesystem::path resources = executable.parent_path().parent_path() / "Resources";
    for (const char* name : {"OstrelIcon.icns", "OstrelIcon.png", "OstrelIcon.svg"}) {
        const std::filesystem::path file = resources / name;
        if (!std::filesystem::is_regular_file(file, error)) continue;
        QIcon icon(QString::fromStdString(file.string()));
        // Asking for a pixmap shows whether Qt can decode the file at all. If it cannot, the next
        // format is tried, and if none works the default icon stays.
        if (icon.pixmap(64).isNull()) continue;
        QApplication::setWindowIcon(icon);
        return;
    }
}

// Keeps windows that never take focus out of the search by title, so they are neither raised nor
// hidden as monitor windows.
bool canBecomeKey(const QWidget& window) {
    return !window.testAttribute(Qt::WA_ShowWithoutActivating) && !(window.windowFlags() & Qt::WindowDoesNotAcceptFocus);
}

} // namespace

// The start time is taken here, so the seconds in the report count from the delegate's
// construction, not from the start of the process.
OstrelAppDelegate::OstrelAppDelegate(std::vector<std::string> arguments, const Clock& clock)
    : arguments_(std::move(arguments)), clock_(clock), startedAt_(clock.uptime()),
      self_(std::make_shared<OstrelAppDelegate*>(this)) {}

OstrelAppDelegate::~OstrelAppDelegate() = default;

bool OstrelAppDelegate::legacyPreview() const {
    return std::find(arguments_.begin(), arguments_.end(), "--legacy-ui-preview") != arguments_.end();
}

// A missing store counts as background. Callers that need to tell the two apart must check the
// store themselves, as the reopen handler does.
bool OstrelAppDelegate::background() const {
    auto live = store.lock();
    return !live || live->settings().value().runMode == AppRunMode::background;
}

void OstrelAppDelegate::applicationDidFinishLaunching() {
    QApplication::setQuitOnLastWindowClosed(false);
    loadApplicationIcon();
    std::weak_ptr<OstrelAppDelegate*> weak = self_;

    if (auto live = store.lock()) {
        OstrelWindowRouter::shared().configure(*live);
        legacyStatus_ = std::make_unique<LegacyStatusItem>(*live);
        // The router's scene flag is exactly "macOS 13 or later without the legacy preview".
        if (!ui::scenePath()) {
            legacyActions_ = std::make_unique<LegacyMenuActions>(live);
            ui::mainAsync([weak] {
                if (auto self = weak.lock(); self && (*self)->legacyActions_) (*self)->legacyActions_->installMenus();
            });
        }
        live->startServices();
    }

    const bool inBackground = background();
    ui::setActivationPolicy(inBackground ? ui::ActivationPolicy::accessory : ui::ActivationPolicy::regular);

    // Windows are hidden only in background mode without the preview argument. Background with
    // "--legacy-ui-preview" shows the monitor window, as regular mode does.
    const bool orderOut = inBackground && !legacyPreview();
    ui::mainAsync([weak, orderOut] {
        auto self = weak.lock();
        if (!self) return;
        if (!orderOut) {
            (*self)->showMonitorWindow();
            return;
        }
        for (QWidget* window : ui::applicationWindows())
            if (window->windowTitle() == QLatin1String(monitorTitle) && canBecomeKey(*window)) window->hide();
    });

    ui::mainAsyncAfter(8, [weak] {
        if (auto self = weak.lock()) (*self)->checkHiddenMenuItem();
    });

    auto flag = std::find(arguments_.begin(), arguments_.end(), "--verify-launch");
    // The argument after the flag is the target directory. A flag in last place has none and is
    // ignored.
    if (flag != arguments_.end() && std::next(flag) != arguments_.end()) {
        const std::filesystem::path directory = *std::next(flag);
        // Each check rewrites the report with those before it, so it holds one entry after 1
        // second, two after 8 and three after 30. Quitting earlier leaves the later ones out.
        for (double delay : {1.0, 8.0, 30.0}) {
            ui::mainAsyncAfter(delay, [weak, directory] {
                if (auto self = weak.lock()) (*self)->recordLaunch(directory);
            });
        }
    }
}

// The visibility passed in plays no part. In background mode the status item is shown; otherwise,
// or when the store is gone, the monitor window is. False tells the caller that nothing more is to
// be done.
bool OstrelAppDelegate::applicationShouldHandleReopen(bool) {
    if (!store.expired() && background()) {
        if (LegacyStatusItem* item = LegacyStatusItem::current()) item->show();
    } else {
        showMonitorWindow();
    }
    return false;
}

void OstrelAppDelegate::applicationWillTerminate() {
    if (auto live = store.lock()) live->fanControl().shutdown();
    if (legacyStatus_) legacyStatus_->stop();
}

// The store decides how its main window is shown. Without one, only a window that already exists
// can be raised.
void OstrelAppDelegate::showMonitorWindow() {
    if (auto live = store.lock()) {
        live->showMainWindow();
        return;
    }
    raiseMonitorWindow();
}

// Brings forward the first match only, and activates the application even if there is none. It
// needs no delegate, so the store's hook can call it directly.
void OstrelAppDelegate::raiseMonitorWindow() {
    for (QWidget* window : ui::applicationWindows()) {
        if (window->windowTitle() == QLatin1String(monitorTitle) && canBecomeKey(*window)) {
            ui::bringForward(*window);
            break;
        }
    }
    ui::activateApplication();
}

void OstrelAppDelegate::checkHiddenMenuItem() {
    auto live = store.lock();
    if (!live || !live->settings().value().alertIfMenuHidden || !legacyStatus_) return;
    // Only a definite hidden state raises the alert; any other visibility value ends the check
    // silently.
    if (legacyStatus_->visibility() != MenuBarItemVisibility::hidden) return;
    ui::activateApplication();
    OstrelPanels::error(hiddenTitle, hiddenMessage);
}

std::vector<LaunchWindowRecord> OstrelAppDelegate::windowRecords() {
    std::vector<LaunchWindowRecord> records;
    for (QWidget* window : ui::applicationWindows()) {
        LaunchWindowRecord record;
        record.title = window->windowTitle().toStdString();
        record.className = ui::windowClassName(*window).toStdString();
        record.visible = window->isVisible();
        record.frame = platform::toBottomLeft(window->frameGeometry());
        if (QScreen* screen = window->screen()) record.screenFrame = platform::toBottomLeft(screen->geometry());
        record.alpha = window->windowOpacity();
        records.push_back(std::move(record));
    }
    return records;
}

void OstrelAppDelegate::recordLaunch(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        std::cerr << "Launch verification: " << error.message() << "\n";
        return;
    }
    auto live = store.lock();
    const bool fresh = live && live->isFresh(clock_.wall());
    // Added before the file is written, so a check whose write fails is still in the report the
    // next time. A failure to create the directory returns earlier and records nothing.
    runtimeChecks_.push_back(LaunchReport::check(clock_.uptime() - startedAt_, fresh, windowRecords()));

    // QSaveFile writes to a temporary file and replaces the report on commit, so a reader finds
    // either the previous report or the complete new one. A short write skips the commit and
    // leaves the old file in place.
    QSaveFile file(QString::fromStdString((directory / LaunchReport::fileName).string()));
    const std::string text = LaunchReport::text(::getpid(), runtimeChecks_);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
        std::cerr << "Launch verification: " << file.errorString().toStdString() << "\n";
    }
}

} // namespace ostrel
