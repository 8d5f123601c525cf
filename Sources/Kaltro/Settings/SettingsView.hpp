#pragma once

// The settings window's root view: a strip of eight tab buttons across the top (a horizontal
// scroll area 87 high that centres the selected tab), a divider, and a scroll area on both axes
// that shows the selected tab's panel from its top left. Only the selected panel is built; a tab
// change replaces the scroll area and the panel. The view refreshes the panel on a later turn of the
// main queue after every change of the store (every sample), the settings and the services. It owns
// the two reset confirmations (window-modal, opened with `open()`), and the window sizing in its
// background: the window follows the layout's content size. The wheel anywhere in it scrolls and
// never works a control (ScrollingWheel).
//
// Main thread only.

#include "Kaltro/Settings/SettingsTabs.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QMessageBox;
class QScrollArea;

namespace ostrel {

class MonitorStore;
class SettingsPanel;
struct SettingsPanelContext;
class SettingsWindowLayout;

// Resizes and recentres the window that hosts it whenever its target size is updated or it is shown
// in a window, on the next turn of the main queue.
class SettingsWindowSize : public QWidget {
public:
    explicit SettingsWindowSize(QWidget* parent = nullptr);

    QSize target() const { return target_; }
    // What updating the wrapping view does: takes the size and resizes the window.
    void update(QSize target);

protected:
    bool event(QEvent* event) override;

private:
    void resizeWindow();

    QSize target_{760, 578};
};

class SettingsView : public QWidget {
public:
    SettingsView(MonitorStore& store, SettingsWindowLayout& layout, QWidget* parent = nullptr);
    ~SettingsView() override;

    MonitorStore& store() const { return store_; }
    SettingsWindowLayout& layout() const { return layout_; }

    // Read by tests.
    QScrollArea* tabStrip() const { return strip_; }
    QScrollArea* contentArea() const { return content_; }
    SettingsPanel* panel() const { return panel_; }
    QAbstractButton* tabButton(SettingsTab tab) const;
    // The open confirmation, if any.
    QMessageBox* confirmation() const;
    bool dark() const { return dark_; }

    // Asks for confirmation of a reset; a second request while one is open is ignored.
    void requestReset(ResetTarget target);
    // Refreshes the panel now (normally on a later turn after a change).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildStrip();
    void showTab(SettingsTab tab);
    void scheduleRefresh();
    void applySize();
    void applyScheme(bool dark);
    void styleActions();
    void centreSelectedTab();

    MonitorStore& store_;
    SettingsWindowLayout& layout_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    SettingsWindowSize* size_;
    QScrollArea* strip_ = nullptr;
    QWidget* stripContent_ = nullptr;
    std::vector<QAbstractButton*> tabButtons_;
    QScrollArea* content_ = nullptr;
    SettingsPanel* panel_ = nullptr;
    std::unique_ptr<SettingsPanelContext> context_;
    std::optional<SettingsTab> shownTab_;
    QPointer<QMessageBox> confirmation_;
    bool refreshPending_ = false;
    bool dark_ = false;
    std::vector<std::function<void()>> unsubscribe_;
    int layoutToken_ = 0;
    // The application's store is registered; a test's is not, and outlives the view.
    std::weak_ptr<MonitorStore> storeHandle_;
    bool storeRegistered_ = false;
};

} // namespace ostrel
