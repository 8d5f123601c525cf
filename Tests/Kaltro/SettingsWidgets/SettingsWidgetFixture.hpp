#pragma once

// The settings window's widgets on a store over fakes (see StoreFixture) whose settings are saved in
// a temporary defaults folder, offscreen, with a fake appearance and a file revealer that records.
// The store is registered, so the window's deferred steps see it alive. Main thread.

#include "Tests/Kaltro/App/ManualMainQueue.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include "Kaltro/Core/ShortcutRecorder.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsView.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Defaults/Defaults.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::testing {

struct SettingsWidgetTest : StoreFixture {
    SettingsWidgetTest() {
        offscreenApplication();
        std::filesystem::create_directories(folder);
        fileDefaults = std::make_unique<platform::FileDefaults>(domain(), folder);
        remake({});
        SettingsViewEnvironment& environment = SettingsViewEnvironment::current();
        environment.revealFile = [this](const std::filesystem::path& file) { revealed.push_back(file); };
        environment.openLoginItems = [this] { ++loginItemsOpened; };
        environment.appearance = &appearance;
    }
    ~SettingsWidgetTest() override {
        close();
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
        deliverEvents();
        drain();
        SettingsViewEnvironment::current() = {};
        shared.reset();
        drain();
        std::filesystem::remove_all(folder);
    }

    // A new store that starts with `samples` accepted, as after launch: its services started.
    void remake(std::vector<TelemetrySnapshot> samples) {
        close();
        shared.reset();
        drain();
        shared = std::make_shared<MonitorStore>(
            std::move(samples), false, [] { return TelemetrySnapshot::failed("Mac", "no reader"); },
            MonitorStore::Action{}, MonitorStore::Action{}, *fileDefaults, [this] { return uptime; }, storeEnvironment());
        registerStore(shared);
        shared->startServices();
        drain();
    }

    // Each test its own defaults file: the file's values are shared by the whole process.
    static std::string domain() { return "com.morvatek.kaltro.settings-test-" + std::to_string(++counter()); }

    SettingsView& open(QSize size = {900, 708}) {
        close();
        layout.setContentSize(size);
        shown = std::make_unique<SettingsView>(*shared, layout);
        shown->show();
        deliverEvents();
        drain();
        return *shown;
    }
    void close() {
        shown.reset();
        drain();
    }

    // Lets the shortcut service's debounced registration run.
    void settle() {
        drain(); // the store applies the settings, which starts the debounce
        QTest::qWait(250);
        drain();
    }

    // One change of the settings through the store, applied.
    void edit(const std::function<void(OstrelSettings&)>& change) {
        OstrelSettings value = shared->settings().value();
        change(value);
        shared->settings().setValue(value);
        drain();
    }

    // The settings document as saved under "Ostrel.Settings.v1".
    OstrelSettings savedSettings() const {
        const auto stored = fileDefaults->object(SettingsStore::settingsKey);
        if (!stored) return {};
        const auto* data = std::get_if<platform::DefaultsData>(&*stored);
        if (!data) return {};
        return OstrelSettings::fromJson(json::parse(std::string(data->begin(), data->end())));
    }

    // The first widget of type W whose text is `text` (localized English).
    template <typename W>
    W* find(QWidget& root, const std::string& text) const {
        for (W* widget : root.findChildren<W*>())
            if (widget->text().toStdString() == text) return widget;
        throw std::runtime_error("no control titled " + text);
    }
    std::vector<RecordButton*> recorders(QWidget& root) const {
        std::vector<RecordButton*> list;
        for (auto* button : root.findChildren<RecordButton*>()) list.push_back(button);
        return list;
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("settings-widgets-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    std::unique_ptr<platform::FileDefaults> fileDefaults;
    std::shared_ptr<MonitorStore> shared;
    SettingsWindowLayout layout;
    platform::FakeAppearance appearance;
    std::vector<std::filesystem::path> revealed;
    int loginItemsOpened = 0;
    std::unique_ptr<SettingsView> shown;
};

} // namespace ostrel::testing
