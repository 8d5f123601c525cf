#pragma once

// The settings window's root view for the store and the window's layout. Its panels come with the
// settings window; until then it is empty, with the window sizing in its background: the window
// follows the layout's content size.
//
// Main thread only.

#include <QPointer>
#include <QWidget>

namespace ostrel {

class MonitorStore;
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

private:
    MonitorStore& store_;
    SettingsWindowLayout& layout_;
    SettingsWindowSize* size_;
    int layoutToken_;
};

} // namespace ostrel
