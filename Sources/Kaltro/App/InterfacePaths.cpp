/*
 * Starts the interface on either of two paths and gives the store the panels, alerts and window
 * actions it asks for through hooks. Both paths prepare an environment, install the hooks, create
 * the store and the delegate, and then go through one shared function that runs the event loop and
 * closes the windows afterwards. While that function is in the loop, a process-wide pointer leads
 * to the delegate, which is how a reopen request finds it. Panels that report through a completion
 * share one helper that takes over the dialog, while the update archive chooser blocks until it is
 * answered.
 */
#include "Kaltro/App/InterfacePaths.hpp"

#include "Kaltro/App/KaltroApplication.hpp"
#include "Kaltro/App/OstrelAppDelegate.hpp"
#include "Kaltro/App/OstrelPanels.hpp"
#include "Kaltro/App/OstrelWindowRouter.hpp"
#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QWidget>

namespace ostrel {
namespace {

// Returned by reference so that run can set and clear it. The pointer owns nothing and is null
// before run starts and after its loop has ended.
OstrelAppDelegate*& runningDelegate() {
    static OstrelAppDelegate* delegate = nullptr;
    return delegate;
}

std::vector<std::string> arguments(const QApplication&) {
    std::vector<std::string> list;
    for (const QString& argument : QCoreApplication::arguments()) list.push_back(argument.toStdString());
    return list;
}

// Runs the application until it quits, then ends it in one order on both paths: the main queue
// delivers no more work to the interface, the delegate hands the fans back and removes the status
// item, and the windows and their views go while the store and the services they refer to still
// exist. The caller then ends the delegate and the store, and main the application object.
int run(QApplication& application, OstrelAppDelegate& delegate, const std::function<void()>& launch) {
    runningDelegate() = &delegate;
    // The handler holds the delegate by reference and the delegate belongs to the caller, so the
    // connection is cut as soon as the loop returns. A later emission would otherwise reach a
    // destroyed object.
    const QMetaObject::Connection quitting =
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, [&delegate] {
            dispatch::Queue::closeMain();
            delegate.applicationWillTerminate();
        });
    // Launching comes after the pointer and the connection are in place, so a reopen or a quit
    // that follows from it already finds the delegate.
    launch();
    const int status = QApplication::exec();
    QObject::disconnect(quitting);
    runningDelegate() = nullptr;
    OstrelWindowRouter::shared().closeWindows();
    SettingsWindowCoordinator::shared().closeWindow();
    return status;
}

// Shows `panel` (which it then owns) and hands the response and the first chosen path on.
void presentFilePanel(QFileDialog* panel, std::function<void(int response, std::optional<std::string> path)> completion) {
    // The dialog is on the heap and the callback holds it by plain pointer, so this callback is
    // the one place that releases it. The path is copied out first, and deleteLater keeps the
    // dialog alive until control is back in the event loop, which allows a call from one of the
    // dialog's own signals.
    OstrelPanels::present(*panel, [panel, completion = std::move(completion)](int response) {
        std::optional<std::string> chosen;
        // A confirmed response with an empty selection still passes no path, so completions must
        // test the path and not only the response.
        if (response == OstrelPanels::confirmed && !panel->selectedFiles().isEmpty())
            chosen = panel->selectedFiles().front().toStdString();
        panel->deleteLater();
        completion(response, std::move(chosen));
    });
}

} // namespace

void presentOpenPanel(const OpenPanel& request, TelemetryLogService::PanelCompletion completion) {
    auto* panel = new QFileDialog;
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Only a request for folders without files gets the folder chooser. With both flags set, the
    // dialog picks one existing file.
    if (request.canChooseDirectories && !request.canChooseFiles) {
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        panel->setFileMode(QFileDialog::ExistingFile);
    }
    // Folder creation is tied to Qt's ReadOnly option, hence the negation: canCreateDirectories =
    // false gives ReadOnly = true.
    panel->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
    if (!request.prompt.empty()) panel->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    if (!request.message.empty()) panel->setWindowTitle(QString::fromStdString(request.message));
    presentFilePanel(panel, std::move(completion));
}

// Blocks in the dialog's own nested event loop, which is why this dialog can live on the stack.
// Timers and queued calls keep running meanwhile, so state read before the call may have changed
// after it.
std::optional<std::string> chooseUpdateArchive() {
    QFileDialog panel;
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilter(QStringLiteral("ZIP (*.zip)"));
    panel.setLabelText(QFileDialog::Accept, QString::fromStdString(localized(UpdateSettingsService::selectUpdate)));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return panel.selectedFiles().front().toStdString();
}

// Only stores closures, and none of them captures anything from this call, so the environment can
// be moved into a store and outlive this function. Call it before that move.
void installInterfaceHooks(MonitorStoreEnvironment& environment) {
    environment.makeServices = [] {
        MonitoringServices::Environment services;
        services.logPanel = presentOpenPanel;
        // Each service set builds its own update service, with the archive chooser installed
        // before the service is handed over.
        services.makeUpdate = [] {
            auto update = std::make_unique<UpdateSettingsService>();
            UpdateSettingsService::InstallHooks hooks;
            hooks.chooseArchive = chooseUpdateArchive;
            update->setInstallHooks(std::move(hooks));
            return update;
        };
        return std::make_unique<MonitoringServices>(std::move(services));
    };
    environment.setActivationPolicy = [](AppRunMode mode) {
        ui::setActivationPolicy(mode == AppRunMode::background ? ui::ActivationPolicy::accessory
                                                               : ui::ActivationPolicy::regular);
    };
    environment.raiseMonitorWindow = [] { OstrelAppDelegate::raiseMonitorWindow(); };
    environment.presentSavePanel = [](const std::string& fileName, MonitorStoreEnvironment::SaveCompletion completion) {
        auto* panel = new QFileDialog;
        panel->setAcceptMode(QFileDialog::AcceptSave);
        panel->setFileMode(QFileDialog::AnyFile);
        panel->setNameFilter(QString::fromStdString(localized("JSON")) + QStringLiteral(" (*.json)"));
        // Applies when the typed name has no suffix: "readings" is returned as "readings.json".
        panel->setDefaultSuffix(QStringLiteral("json"));
        panel->selectFile(QString::fromStdString(fileName));
        // The response is dropped here, so cancelling and confirming without a file look the same
        // to the store: no path.
        presentFilePanel(panel, [completion = std::move(completion)](int, std::optional<std::string> path) {
            completion(path ? std::optional<std::filesystem::path>(*path) : std::nullopt);
        });
    };
    environment.showError = [](const std::string& title, const std::string& message) {
        OstrelPanels::error(title, message);
    };
}

int runScenePath(QApplication& application) {
    MonitorStoreEnvironment environment = MonitorStoreEnvironment::standard();
    installInterfaceHooks(environment);
    KaltroApplication scenes(arguments(application), std::move(environment));
    return run(application, scenes.delegate(), [&scenes] { scenes.launch(); });
}

int runAppKitPath(QApplication& application) {
    MonitorStoreEnvironment environment = MonitorStoreEnvironment::standard();
    installInterfaceHooks(environment);
    // The only strong reference to the store, for the life of the loop.
    auto store =
        std::make_shared<MonitorStore>(std::vector<TelemetrySnapshot>{}, true, MonitorStore::Sample{},
                                       MonitorStore::Action{}, MonitorStore::Action{}, MonitorStore::standardDefaults(),
                                       MonitorStore::StatusClock{}, std::move(environment));
    registerStore(store);
    OstrelAppDelegate delegate(arguments(application));
    // Must be set before launching. applicationDidFinishLaunching locks this reference, and
    // without a store it would create no status item and start no services.
    delegate.store = store;
    return run(application, delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
}

// True means that a delegate was running, not that a window came up. The delegate's own result is
// ignored.
bool handleReopen() {
    OstrelAppDelegate* delegate = runningDelegate();
    if (!delegate) return false;
    bool visible = false;
    for (QWidget* window : ui::applicationWindows()) visible = visible || window->isVisible();
    delegate->applicationShouldHandleReopen(visible);
    return true;
}

} // namespace ostrel
