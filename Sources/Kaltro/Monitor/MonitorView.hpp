#pragma once

// The root view of the monitor window, for the store. It keeps the window's presentation state: the
// one given, or its own. Its content comes with the monitor window; until then it is empty.
//
// Main thread only.

#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"

#include <QWidget>

#include <memory>

namespace ostrel {

class MonitorStore;

class MonitorView : public QWidget {
public:
    explicit MonitorView(MonitorStore& store, MonitorWindowPresentation* presentation = nullptr,
                         bool renderForVerification = false, QWidget* parent = nullptr);
    ~MonitorView() override;

    MonitorStore& store() const { return store_; }
    MonitorWindowPresentation& presentation() const { return *presentation_; }
    bool renderForVerification() const { return renderForVerification_; }

private:
    MonitorStore& store_;
    std::unique_ptr<MonitorWindowPresentation> ownPresentation_;
    MonitorWindowPresentation* presentation_;
    const bool renderForVerification_;
};

} // namespace ostrel
