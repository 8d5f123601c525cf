#pragma once

// What every panel of the settings window gets and uses.
//
// - SettingsPanelContext: the store, its settings store and services, the fan-control client, the
//   window's layout, the way to ask for a reset confirmation, the platform hooks, and the colour scheme.
// - SettingsPanel: the panel's vertical stack of rows, and its refresh. A panel registers, for every
//   control, how the control takes the current state (`onRefresh`); the settings view runs all of
//   them once when the panel is built and again after every change of the store, the settings or a
//   service (every sample included), on a later turn of the main queue.
// - The refresh never disturbs a control the user is working: `userIsWorking` (a field with the
//   keyboard focus, a slider being dragged, an open pop-up, a shortcut being recorded), and the
//   `apply…` helpers skip such a control and set the others without sending their change signals,
//   so that only the user's own input writes into the settings.
// - The row helpers: `row` (a bold title column 160 wide, then the content), `note` (small secondary
//   text that wraps), `check` (a checkbox on a getter and a setter), and the controls made of them.
//
// Texts from outside (sensor and fan names, folder paths, status sentences) are shown as plain text.
//
// Main thread only. A panel lives inside the settings view; the store, the services and the layout
// outlive it.

#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Settings/SettingsTabs.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QAbstractSlider;
class QLineEdit;
class QVBoxLayout;

namespace ostrel {

class FanControlService;
class MonitorStore;
class MonitoringServices;
class SettingsStore;
class SettingsWindowLayout;

namespace platform {
class Appearance;
}

// The platform operations of the settings window, replaceable for tests. Empty members take the
// system's: the file manager's reveal, the login-items approval, the desktop's appearance.
struct SettingsViewEnvironment {
    std::function<void(const std::filesystem::path& file)> revealFile;
    std::function<void()> openLoginItems;
    platform::Appearance* appearance = nullptr;

    // The process's one environment; tests set its members and clear them again.
    static SettingsViewEnvironment& current();
    void reveal(const std::filesystem::path& file) const;
    void approveLoginItem() const;
    platform::Appearance& appearanceSource() const;
};

struct SettingsPanelContext {
    MonitorStore& store;
    SettingsStore& settings;
    MonitoringServices& services;
    FanControlService& fanControl;
    SettingsWindowLayout& layout;
    // Shows the confirmation for a reset; the settings view performs it when confirmed.
    std::function<void(ResetTarget)> requestReset;
    // The widget the panels are built for (the settings view).
    QWidget* parent = nullptr;
    // The window's colour scheme at the time the panel was built; panels rebuild on a change.
    bool dark = false;
    const SettingsViewEnvironment& environment = SettingsViewEnvironment::current();

    // One change of the settings: a copy edited and assigned, normalized and saved by the store.
    void edit(const std::function<void(OstrelSettings&)>& change) const;
    const OstrelSettings& value() const;
};

class SettingsPanel : public QWidget {
public:
    explicit SettingsPanel(SettingsPanelContext& context, QWidget* parent = nullptr);

    SettingsPanelContext& context() const { return context_; }
    QVBoxLayout* body() const { return body_; }

    // Adds to the panel's vertical stack, top to bottom.
    void add(QWidget* widget);
    // A horizontal line with `padding` points above and below.
    void addDivider(int padding = 5);

    // `apply` runs now and after every change; it sets controls from the current state.
    void onRefresh(std::function<void()> apply);
    void refresh();

private:
    SettingsPanelContext& context_;
    QVBoxLayout* body_;
    std::vector<std::function<void()>> refreshers_;
};

using SettingsPanelBuilder = SettingsPanel* (*)(SettingsPanelContext&);
SettingsPanel* makeApplicationPanel(SettingsPanelContext& context);
SettingsPanel* makeMenuBarPanel(SettingsPanelContext& context);
SettingsPanel* makeTemperaturesPanel(SettingsPanelContext& context);
SettingsPanel* makeNotificationPanel(SettingsPanelContext& context);
SettingsPanel* makeLogPanel(SettingsPanelContext& context);
SettingsPanel* makeFanPanel(SettingsPanelContext& context);
SettingsPanel* makeUpdatePanel(SettingsPanelContext& context);
SettingsPanel* makeAppearancePanel(SettingsPanelContext& context);
// The builder of a tab's panel.
SettingsPanelBuilder settingsPanelBuilder(SettingsTab tab);

// MARK: Not disturbing the user

// Whether the user is working the control now: a text field or recorder with the keyboard focus, a
// slider held down, a pop-up whose list is open.
bool userIsWorking(const QWidget& control);
// Each sets the control unless the user is working it, without emitting its change signals.
void applyChecked(QAbstractButton& button, bool checked);
void applyValue(QAbstractSlider& slider, int value);
void applyText(QLineEdit& field, const QString& text);
// Plain text, changed only when it differs (a label that changes every sample keeps its layout).
void applyText(QLabel& label, const std::string& text);

// MARK: Rows

// A bold title (localized; empty leaves the column empty) in a column 160 wide, then the content.
QWidget* row(const std::string& title, QWidget* content);
// Several controls stacked in one row content.
QWidget* vstack(std::vector<QWidget*> widgets, int spacing, QWidget* parent = nullptr);
QWidget* hstack(std::vector<QWidget*> widgets, int spacing, QWidget* parent = nullptr);
// Small secondary text (size 11) that wraps; `text` is localized unless `verbatim` (outside text).
QLabel* note(const std::string& text, bool verbatim = false);
// A checkbox titled `title` (localized) showing `get()`; the user's click calls `set`.
QCheckBox* check(SettingsPanel& panel, const std::string& title, std::function<bool()> get,
                 std::function<void(bool)> set);
// A checkbox on one Bool field of the settings.
QCheckBox* check(SettingsPanel& panel, const std::string& title, bool OstrelSettings::*field);
// A centred push button with the action look.
QPushButton* actionButton(const std::string& title, std::function<void()> action, int minimumWidth = 0);
QWidget* centred(QWidget* widget);

// A picker of exclusive options, as a segmented control (checkable buttons side by side) or a radio
// group (one option a line). `options` are (identifier, English title).
QWidget* segmentedPicker(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                         std::function<std::string()> get, std::function<void(const std::string&)> set);
QWidget* radioGroup(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                    std::function<std::string()> get, std::function<void(const std::string&)> set);
// A slider in whole steps from `minimum` to `maximum`; the user's moves call `set`.
QSlider* wholeSlider(SettingsPanel& panel, const std::string& accessibleLabel, int minimum, int maximum,
                     std::function<double()> get, std::function<void(double)> set);

} // namespace ostrel
