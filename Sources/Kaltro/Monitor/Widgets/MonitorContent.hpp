#pragma once

// The monitor window's content: the temperature header with the summary and the Actions menu, the
// sidebar of categories beside the (optionally searched) temperature list, the fan section and the
// diagnostics. It exists only while its view shows content; a 1-s clock and the store's, the
// settings' and the presentation's changes rebuild it, all changes of one turn of the event loop
// in one rebuild. Every rebuild makes a new state (MonitorContentState) and applies it in place.
//
// Main thread only.

#include "Kaltro/Monitor/MonitorContentState.hpp"

#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace ostrel {

class Clock;
class FanControlNotice;
class FanPresetButtons;
class MonitorStore;
class MonitorWindowPresentation;
class ReferenceFanRow;
class TemperatureListModel;
class ReferenceTemperatureRow;

namespace platform {
class Appearance;
}

// Whether the Actions menu shows the platform's arrow: only before macOS 12.
bool showsMenuIndicator(bool macOS12OrLater);

class MonitorContent : public QWidget {
public:
    MonitorContent(MonitorStore& store, MonitorWindowPresentation& presentation, const Clock& clock,
                   platform::Appearance& appearance, bool macOS12OrLater, QWidget* parent = nullptr);
    ~MonitorContent() override;

    // Builds the state for the clock's date and applies it now.
    void rebuild();
    // What the 1-s clock does.
    void tick() { rebuild(); }
    const MonitorContentState& state() const { return state_; }
    ColorScheme colorScheme() const { return scheme_; }
    int rebuilds() const { return rebuilds_; }

    // The parts, for tests.
    QToolButton* actionsButton() const { return actions_; }
    QMenu* actionsMenu() const { return menu_; }
    QAbstractButton* sidebarButton(MonitorCategory category) const;
    QWidget* searchBar() const { return searchBar_; }
    QLineEdit* searchField() const { return searchField_; }
    QToolButton* searchClose() const { return searchClose_; }
    QListView* list() const { return list_; }
    const TemperatureListModel& model() const { return *model_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* averageLabel() const { return average_; }
    QLabel* cpuLabel() const { return cpu_; }
    const std::vector<ReferenceFanRow*>& fanRows() const { return fanRows_; }
    QLabel* fanMessage() const { return fanMessage_; }
    QToolButton* batteryToggle() const { return batteryToggle_; }
    const QTimer& clockTimer() const { return clock_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Panel;
    struct DiagnosticWidgets;

    void scheduleRebuild();
    void apply(const MonitorContentState& state);
    void applyColors();
    QWidget* temperatureHeader();
    QWidget* sidebar();
    QWidget* makeMainColumn();
    QWidget* makeFanSection();
    QWidget* diagnostics();
    QWidget* sectionHeader(const char* title, const char* symbol);
    // The blue symbol and the semibold title that start every header.
    void addTitle(QHBoxLayout& row, QWidget* parent, const char* symbol, double points, const char* title);
    void applyFans(const FanSectionState& fans);
    void applyDiagnostics(const DiagnosticsState& diagnostics);

    MonitorStore& store_;
    MonitorWindowPresentation& presentation_;
    const Clock& clockSource_;
    platform::Appearance& appearance_;
    ColorScheme scheme_ = ColorScheme::light;
    MonitorContentState state_;
    bool rebuildQueued_ = false;
    int rebuilds_ = 0;
    QTimer clock_;

    int storeToken_ = 0;
    int settingsToken_ = 0;
    int presentationToken_ = 0;
    std::uint64_t appearanceToken_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::vector<Panel*> headers_;
    Panel* sidebarPanel_ = nullptr;
    std::vector<QLabel*> icons_;
    QLabel* average_ = nullptr;
    QLabel* cpu_ = nullptr;
    QToolButton* actions_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* pauseAction_ = nullptr;
    QButtonGroup* sidebarGroup_ = nullptr;
    std::array<QAbstractButton*, 10> sidebarButtons_{};
    QWidget* searchBar_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QToolButton* searchClose_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QListView* list_ = nullptr;
    TemperatureListModel* model_ = nullptr;
    ReferenceTemperatureRow* delegate_ = nullptr;
    QLabel* empty_ = nullptr;
    FanControlNotice* compactNotice_ = nullptr;
    FanControlNotice* fullNotice_ = nullptr;
    FanPresetButtons* presets_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    QWidget* fanBody_ = nullptr;
    QLabel* fanMessage_ = nullptr;
    std::vector<ReferenceFanRow*> fanRows_;
    std::unique_ptr<DiagnosticWidgets> diagnostics_;
    QToolButton* batteryToggle_ = nullptr;
};

} // namespace ostrel
