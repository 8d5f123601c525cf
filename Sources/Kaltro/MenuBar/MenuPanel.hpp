#pragma once

// The widgets of the menu panel: MenuPanel, the root the status item hosts, redraws its content
// once a second while shown and whenever the store publishes a change; MenuContentView paints one
// redraw's layout (FanMenuContent) over the backdrop, hosts the preset row and the fan-control
// notices, reports the row under the pointer and runs the action rows when clicked. The keyboard
// reaches the same rows: the arrow keys and Tab move the highlight through the temperature and
// action rows, Return runs the highlighted action, Escape closes the panel. To assistive tools each
// painted title, row and action is an element of its own (name, role, place; actions can be
// pressed). Also the About dialog, and the factory the status item opens panels with.
//
// Main thread only.

#include "Kaltro/MenuBar/FanMenuContent.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Clock/Clock.hpp"

#include <QAccessible>
#include <QDialog>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QScrollArea;

namespace ostrel {

class FanControlNotice;
class FanControlService;
class FanPresetButtons;
class MenuEffectView;
class MonitorStore;

class MenuContentView : public QWidget {
public:
    MenuContentView(FanControlService& control, QWidget* parent = nullptr);
    ~MenuContentView() override;

    // Lays out and paints `layout` from now on.
    void setMenuLayout(const MenuLayout& layout);
    const MenuLayout& menuLayout() const { return layout_; }

    // Where each element of the layout lies (its own frame, without padding), in order.
    const std::vector<QRectF>& frames() const { return frames_; }
    // The rounded highlight behind a clickable row.
    static QRectF highlightFrame(const QRectF& frame);
    // The index of the clickable row at `point`, if any.
    std::optional<std::size_t> rowAt(const QPointF& point) const;

    // The rows the keyboard moves through, in order: the elements that highlight.
    std::vector<std::size_t> keyboardRows() const;
    // The row under the pointer or reached by the keyboard, if any.
    const std::optional<std::string>& currentRow() const { return pointerRow_; }
    // Moves the current row to the next (`forward`) or previous keyboard row, wrapping around; from
    // no row, to the first or the last.
    void moveCurrentRow(bool forward);
    // Runs the action row at `index` as a click does; false for any other element.
    bool activate(std::size_t index);
    // Forgets the current row without telling anyone (the panel closed).
    void forgetCurrentRow() { pointerRow_.reset(); }

    FanPresetButtons* presetButtons() const { return presets_; }
    FanControlNotice* compactNotice() const { return compactNotice_; }
    FanControlNotice* expandedNotice() const { return expandedNotice_; }

    // Told when the pointer enters (true) or leaves (false) a clickable row, and when an action row
    // is clicked.
    std::function<void(const std::string& id, bool inside)> onHover;
    std::function<void(const std::string& title)> onAction;
    // Told when the keyboard made the row at `frame` current, to bring it into view.
    std::function<void(const QRectF& frame)> onReveal;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class MenuContentAccessible;

    void place();
    void hoverAt(const QPointF& point);
    void setCurrentRow(std::optional<std::string> row);

    FanControlService& control_;
    MenuLayout layout_;
    std::vector<QRectF> frames_;
    double contentHeight_ = 0;
    std::optional<std::string> pointerRow_;
    std::optional<ColorScheme> appliedScheme_;
    std::optional<bool> appliedPassive_;
    FanPresetButtons* presets_ = nullptr;
    FanControlNotice* compactNotice_ = nullptr;
    FanControlNotice* expandedNotice_ = nullptr;
    // The accessibility elements of the painted elements, by element index (0: none made yet).
    std::vector<QAccessible::Id> accessibleItems_;
};

class MenuPanel : public QWidget {
public:
    // What the panel reads of the world besides the store.
    struct Environment {
        const Clock* clock = &Clock::system();
        std::function<platform::AppearanceSettings()> appearance;
        // The main screen's visible height, when there is a main screen.
        std::function<std::optional<double>()> visibleHeight;
        MenuActions actions;

        static Environment standard();
    };

    MenuPanel(MonitorStore& store, std::shared_ptr<MenuWindowPresentation> presentation,
              std::optional<double> panelHeight, Environment environment = Environment::standard(),
              QWidget* parent = nullptr);
    ~MenuPanel() override;

    // One redraw now: reads the store and lays the content out again.
    void redraw();

    const MenuLayout& menuLayout() const { return layout_; }
    FanMenuContent& content() { return content_; }
    MenuContentView* contentView() const { return view_; }
    MenuEffectView* backdrop() const { return backdrop_; }
    const std::shared_ptr<MenuWindowPresentation>& presentation() const { return presentation_; }
    bool ticking() const { return timer_.isActive(); }

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void queueRedraw();
    void placeFrame();

    MonitorStore& store_;
    std::shared_ptr<MenuWindowPresentation> presentation_;
    std::optional<double> panelHeight_;
    Environment env_;
    FanMenuContent content_;
    MenuLayout layout_;
    MenuEffectView* backdrop_;
    QScrollArea* scroll_;
    MenuContentView* view_;
    QTimer timer_;
    int storeToken_ = 0;
    int settingsToken_ = 0;
    bool redrawQueued_ = false;
};

// "Ostrel", its version and the credits, in a small window of its own.
class AboutDialog : public QDialog {
public:
    explicit AboutDialog(const AboutInfo& about, QWidget* parent = nullptr);
};

// Shows the one About dialog (made again with `about` when it was closed), in front.
void showAboutDialog(const AboutInfo& about);
// The About dialog currently shown, if any.
AboutDialog* currentAboutDialog();

// The status item's panel content: a MenuPanel with a new presentation handle.
std::unique_ptr<QWidget> makeMenuPanel(MonitorStore& store, double panelHeight);

} // namespace ostrel
