#pragma once

// The one place that shows an error alert or a file panel. Both attach to the window the user is
// working in when they can (a window-modal box on the key window) and otherwise stand on their own:
// a free-standing alert is not modal, is centred on the screen and raised, and stays in the registry
// until it is closed ("OK", Escape or the window manager), so any number can be open at once.
//
// File panels are Qt's own file dialog (not the desktop's), so that tests can drive them. The
// completion receives 1 when the user confirmed and 0 otherwise.
//
// Main thread only; the registry is touched only there.

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class QFileDialog;
class QMessageBox;

namespace ostrel {

class OstrelPanels {
public:
    OstrelPanels() = delete;

    static constexpr int confirmed = 1;
    static constexpr int cancelled = 0;

    // Title and message are English texts, localized here. Returns at once.
    static void error(std::string_view title, std::string_view message);

    // Starts the panel and returns at once; the completion runs when the user closes it. The caller
    // keeps the dialog alive until then.
    static void present(QFileDialog& panel, std::function<void(int response)> completion);

    // The free-standing alerts on screen, by UUID.
    static const std::map<std::string, std::unique_ptr<class StandaloneAlert>>& alerts();

private:
    friend class StandaloneAlert;
    static std::map<std::string, std::unique_ptr<StandaloneAlert>>& registry();
};

// A free-standing alert; lives in the registry from `error` until it is closed.
class StandaloneAlert {
public:
    StandaloneAlert(std::string id, std::unique_ptr<QMessageBox> alert);
    ~StandaloneAlert();
    StandaloneAlert(const StandaloneAlert&) = delete;
    StandaloneAlert& operator=(const StandaloneAlert&) = delete;

    void show();
    // Closes the window and removes the entry, which ends this object.
    void dismiss();

    const std::string& id() const { return id_; }
    QMessageBox& alert() const { return *alert_; }

private:
    const std::string id_;
    const std::unique_ptr<QMessageBox> alert_;
};

} // namespace ostrel
