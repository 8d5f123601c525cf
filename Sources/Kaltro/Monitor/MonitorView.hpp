#pragma once

// The root view of the monitor window, for the store. It keeps the window's presentation state (the
// one given, or its own) and builds its content only while its window is really on screen, or always
// when asked to render for verification. The views of one store that show content share one count
// that switches the store's detailed sampling. It presents the history sheet while the presentation
// asks for it.
//
// Main thread only.

#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace ostrel {

class Clock;
class MonitorContent;
class MonitorStore;
class MonitorVisibilityAnchor;
class MonitorWindowVisibility;

namespace platform {
class Appearance;
}

// What the monitor views read of the world; the defaults are the application's. Tests replace them.
struct MonitorViewEnvironment {
    const Clock* clock = nullptr;               // none: the system clock
    platform::Appearance* appearance = nullptr; // none: the system appearance
    std::function<bool()> macOS12OrLater;       // none: the machine's reported version
    std::function<bool()> legacyHistoryLook;    // none: not on the scene path
    static MonitorViewEnvironment& shared();
};

class MonitorView : public QWidget {
public:
    explicit MonitorView(MonitorStore& store, MonitorWindowPresentation* presentation = nullptr,
                         bool renderForVerification = false, QWidget* parent = nullptr);
    ~MonitorView() override;

    MonitorStore& store() const { return store_; }
    MonitorWindowPresentation& presentation() const { return *presentation_; }
    bool renderForVerification() const { return renderForVerification_; }

    MonitorWindowVisibility& activity() const { return *activity_; }
    bool rendersContent() const;
    // The content while it is built; none otherwise.
    MonitorContent* content() const { return content_; }
    QDialog* historySheet() const { return sheet_; }

private:
    void updateContent();
    void updateSheet();

    MonitorStore& store_;
    std::unique_ptr<MonitorWindowPresentation> ownPresentation_;
    MonitorWindowPresentation* presentation_;
    const bool renderForVerification_;
    std::unique_ptr<MonitorWindowVisibility> activity_;
    MonitorVisibilityAnchor* anchor_ = nullptr;
    MonitorContent* content_ = nullptr;
    bool counted_ = false;
    QPointer<QDialog> sheet_;
    int presentationToken_ = 0;
    bool sheetQueued_ = false;
    bool closingSheetWithContent_ = false; // the sheet goes with the content and comes back with it
};

} // namespace ostrel
