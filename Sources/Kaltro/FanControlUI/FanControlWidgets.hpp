#pragma once

// The preset row and the fan-control notice: thin Qt widgets over their view-models. They keep no
// state of their own beyond the expanded notice's disclosure, and redraw one turn of the event loop
// after the service says a published value will change.
//
// Main thread only.

#include "Kaltro/FanControlUI/FanControlViewModels.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace ostrel {

// Runs `refresh` one turn of the event loop after the service says a published value will change
// (the service is told first, then changes), once however many changes came in between.
class FanControlObservation {
public:
    FanControlObservation(FanControlService& control, QObject* context, std::function<void()> refresh);
    ~FanControlObservation();
    FanControlObservation(const FanControlObservation&) = delete;
    FanControlObservation& operator=(const FanControlObservation&) = delete;

private:
    FanControlService& control_;
    int token_ = 0;
    bool queued_ = false;
};

class FanPresetButtons : public QWidget {
public:
    FanPresetButtons(FanControlService& control, bool menu, bool passive, ColorScheme scheme, QWidget* parent = nullptr);
    ~FanPresetButtons() override;

    void setPassive(bool passive);
    void setColorScheme(ColorScheme scheme);
    // Reads the service again and redraws.
    void refresh();

    const FanPresetButtonsModel& model() const { return model_; }
    QAbstractButton* button(FanControlPreset preset) const;
    const std::vector<QWidget*>& separators() const { return separators_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FanControlService& control_;
    bool menu_;
    bool passive_;
    ColorScheme scheme_;
    FanPresetButtonsModel model_;
    std::vector<QAbstractButton*> buttons_;
    std::vector<QWidget*> separators_;
    std::unique_ptr<FanControlObservation> observation_;
};

class FanControlNotice : public QWidget {
public:
    FanControlNotice(FanControlService& control, bool expanded, ColorScheme scheme, QWidget* parent = nullptr);
    ~FanControlNotice() override;

    void setColorScheme(ColorScheme scheme);
    void refresh();

    const FanControlNoticeModel& model() const { return model_; }
    bool showDetails() const { return showDetails_; }
    QPushButton* disclosure() const { return disclosure_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FanControlService& control_;
    bool expanded_;
    ColorScheme scheme_;
    bool showDetails_ = false;
    FanControlNoticeModel model_;
    QLabel* text_ = nullptr;
    QPushButton* disclosure_ = nullptr;
    QLabel* detail_ = nullptr;
    std::unique_ptr<FanControlObservation> observation_;
};

} // namespace ostrel
