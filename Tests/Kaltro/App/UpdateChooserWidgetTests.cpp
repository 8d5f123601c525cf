// The update archive's open panel, as the running application wires it into the update service.
#include "OffscreenApplication.hpp"

#include "Kaltro/App/InterfacePaths.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Support/Eventually.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace ostrel {
namespace {

using testing::offscreenApplication;

// Runs `answer` on the open panel once it shows (the panel is modal, so its own loop runs this).
void whenPanelShows(std::function<void(QFileDialog&)> answer) {
    QTimer::singleShot(0, [answer = std::move(answer)] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<QFileDialog*>(widget); panel && panel->isVisible()) return answer(*panel);
        ADD_FAILURE() << "no open panel";
    });
}

TEST(UpdateChooser, TheRunningApplicationsServiceAsksForOneZipAndInstallsIt) {
    offscreenApplication();
    char pattern[] = "/tmp/ostrel-update-chooser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string archive = std::string(pattern) + "/Ostrel-91.zip";
    std::ofstream(archive) << "not an archive";

    MonitorStoreEnvironment environment;
    installInterfaceHooks(environment);
    auto services = environment.makeServices();
    UpdateSettingsService& update = services->update();
    // The preparation is not under test here: it refuses at once, so that its thread is done
    // before the test ends.
    std::atomic<bool> prepared{false};
    UpdateSettingsService::InstallHooks hooks;
    hooks.prepare = [&prepared](const UpdateSettingsService::InstallRequest& request) -> std::string {
        prepared = true;
        throw std::runtime_error(request.archive);
    };
    update.setInstallHooks(std::move(hooks));

    // Cancelled: nothing starts.
    whenPanelShows([](QFileDialog& panel) {
        EXPECT_EQ(panel.fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(panel.acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(panel.nameFilters(), QStringList{QStringLiteral("ZIP (*.zip)")});
        EXPECT_EQ(panel.labelText(QFileDialog::Accept), QStringLiteral("Select Update"));
        EXPECT_TRUE(panel.isModal());
        static_cast<QDialog&>(panel).reject();
    });
    update.chooseLocalUpdate();
    EXPECT_FALSE(update.installing());

    // Confirmed with a file: the install of that file starts.
    whenPanelShows([&archive](QFileDialog& panel) {
        panel.selectFile(QString::fromStdString(archive));
        static_cast<QDialog&>(panel).accept();
    });
    update.chooseLocalUpdate();
    EXPECT_TRUE(update.installing());
    EXPECT_EQ(update.message(), UpdateSettingsService::verifyingText);
    EXPECT_TRUE(testing::eventually([&] { return prepared.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the thread hands its outcome on and ends

    services.reset();
    std::filesystem::remove_all(pattern);
}

} // namespace
} // namespace ostrel
