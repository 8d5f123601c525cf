/*
 * Supplies the panel that the settings pages are made of, and the rows, stacks and controls they
 * put in it. A control is built in two halves: a signal connection that writes the user's change,
 * and a callback given to onRefresh that copies the stored value back. The apply functions keep
 * the halves apart by blocking signals while they set a value and by skipping a control the user
 * is working. The callbacks hold plain widget pointers, so those widgets must live as long as the
 * panel does.
 */
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/ShortcutRecorder.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/FanControl/FanHelperRegistration.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <thread>

namespace ostrel {
namespace {} // namespace

// MARK: Environment

SettingsViewEnvironment& SettingsViewEnvironment::current() {
    static SettingsViewEnvironment environment;
    return environment;
}

// Uses the replacement if one is set, and runs it on the calling thread. Otherwise a detached
// thread does the work with its own copy of the path, since the caller's reference may be gone by
// then.
void SettingsViewEnvironment::reveal(const std::filesystem::path& file) const {
    if (revealFile) {
        revealFile(file);
        return;
    }
    // The bus call may wait for a file manager to start: off the main thread.
    std::thread([file] {
        // An exception that leaves a thread's function ends the process, so WorkspaceError has to
        // be caught in here.
        try {
            workspace::revealFile(file);
        } catch (const workspace::WorkspaceError&) {
            // No opener either: nothing opens, as when the user closes the viewer at once.
        }
    }).detach();
}

void SettingsViewEnvironment::approveLoginItem() const {
    if (openLoginItems) {
        openLoginItems();
        return;
    }
    FanHelperPlatform::system().serviceManagement->openSystemSettingsLoginItems();
}

platform::Appearance& SettingsViewEnvironment::appearanceSource() const {
    return appearance ? *appearance : platform::Appearance::system();
}

// Applies a change to a copy and stores the result in one step, so a change to several fields
// reaches the store as a single new value. `change` runs before this returns, which is why callers
// may capture their locals by reference.
void SettingsPanelContext::edit(const std::function<void(OstrelSettings&)>& change) const {
    OstrelSettings copy = settings.value();
    change(copy);
    settings.setValue(std::move(copy));
}

const OstrelSettings& SettingsPanelContext::value() const { return settings.value(); }

// MARK: Panel

SettingsPanel::SettingsPanel(SettingsPanelContext& context, QWidget* parent)
    : QWidget(parent), context_(context), body_(new QVBoxLayout(this)) {
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(19);
}

void SettingsPanel::add(QWidget* widget) { body_->addWidget(widget); }

// The padding adds to the panel's spacing of 19: addDivider(5) leaves 24 above and below the line,
// except at the panel's edge.
void SettingsPanel::addDivider(int padding) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, padding, 0, padding);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(line);
    add(holder);
}

// Runs the callback at once, so a new control shows its stored value without waiting for
// refresh(). The call has to come before the move, which leaves `apply` without a usable target.
void SettingsPanel::onRefresh(std::function<void()> apply) {
    apply();
    refreshers_.push_back(std::move(apply));
}

// Runs the callbacks in the order they were added. A callback must not call onRefresh itself:
// growing the vector would invalidate this loop.
void SettingsPanel::refresh() {
    for (const auto& apply : refreshers_) apply();
}

SettingsPanelBuilder settingsPanelBuilder(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::application: return makeApplicationPanel;
    case SettingsTab::menuBar: return makeMenuBarPanel;
    case SettingsTab::temperatures: return makeTemperaturesPanel;
    case SettingsTab::notifications: return makeNotificationPanel;
    case SettingsTab::log: return makeLogPanel;
    case SettingsTab::fan: return makeFanPanel;
    case SettingsTab::update: return makeUpdatePanel;
    case SettingsTab::appearance: return makeAppearancePanel;
    }
    // A value that matches no case gets the application panel instead of a null builder.
    return makeApplicationPanel;
}

// MARK: Not disturbing the user

bool userIsWorking(const QWidget& control) {
    if (const auto* slider = qobject_cast<const QAbstractSlider*>(&control)) return slider->isSliderDown();
    if (const auto* popup = dynamic_cast<const SettingsPopup*>(&control)) return popup->listOpen();
    if (const auto* recorder = dynamic_cast<const RecordButton*>(&control)) return recorder->recording();
    if (qobject_cast<const QLineEdit*>(&control)) return control.hasFocus();
    return false;
}

// Signals are blocked because `toggled` is connected to the code that writes the setting; without
// that, showing a stored value would store it again.
void applyChecked(QAbstractButton& button, bool checked) {
    if (button.isChecked() == checked || userIsWorking(button)) return;
    const QSignalBlocker quiet(button);
    button.setChecked(checked);
}

// The slider clamps a value outside its range, and with signals blocked the setting is not
// changed: a stored 30 on a 40 to 105 slider shows 40 and stays 30 until the user moves it.
void applyValue(QAbstractSlider& slider, int value) {
    if (slider.value() == value || userIsWorking(slider)) return;
    const QSignalBlocker quiet(slider);
    slider.setValue(value);
}

void applyText(QLineEdit& field, const QString& value) {
    if (field.text() == value || userIsWorking(field)) return;
    const QSignalBlocker quiet(field);
    field.setText(value);
}

void applyText(QLabel& label, const std::string& value) {
    const QString shown = QString::fromStdString(value);
    if (label.text() != shown) label.setText(shown);
}

// MARK: Rows

QWidget* row(const std::string& title, QWidget* content) {
    // An empty title still takes up the 160 wide column, so the content of an untitled row starts
    // at 178 (160 plus 18 spacing), in line with the row above it.
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    auto* label = new QLabel(title.empty() ? QString() : localizedText(title));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setFixedWidth(160);
    label->setContentsMargins(0, 2, 0, 0);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    layout->addWidget(label, 0, Qt::AlignTop);
    layout->addWidget(content, 1, Qt::AlignTop);
    return line;
}

namespace {

// Puts the widgets in a holder that becomes their parent and so deletes them. Null entries are
// skipped, which lets a caller leave out an optional widget. The size policies decide who gets
// spare width, so set them on a widget before passing it in.
QWidget* stack(QBoxLayout* layout, std::vector<QWidget*> widgets, int spacing, QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    const bool vertical = layout->direction() == QBoxLayout::TopToBottom;
    bool anyGrows = false;
    for (QWidget* widget : widgets) {
        if (!widget) continue;
        const QSizePolicy::Policy policy = widget->sizePolicy().horizontalPolicy();
        const bool grows =
            policy == QSizePolicy::Expanding || policy == QSizePolicy::MinimumExpanding || policy == QSizePolicy::Ignored;
        anyGrows = anyGrows || grows;
        // In a column, text that wraps and nested lines take the column's width; controls keep their own.
        const bool wraps = qobject_cast<QLabel*>(widget) && static_cast<QLabel*>(widget)->wordWrap();
        // Without the left alignment the column would stretch a button or checkbox to its full
        // width.
        if (vertical && !wraps && !grows && !widget->layout()) layout->addWidget(widget, 0, Qt::AlignLeft);
        else layout->addWidget(widget);
    }
    // A line of controls that keep their size starts at the left.
    if (!vertical && !anyGrows) layout->addStretch(1);
    return holder;
}

} // namespace

QWidget* vstack(std::vector<QWidget*> widgets, int spacing, QWidget* parent) {
    auto* layout = new QVBoxLayout;
    // Keeps the children together at the top when the holder is given more height than they need.
    layout->setAlignment(Qt::AlignTop);
    return stack(layout, std::move(widgets), spacing, parent);
}

QWidget* hstack(std::vector<QWidget*> widgets, int spacing, QWidget* parent) {
    return stack(new QHBoxLayout, std::move(widgets), spacing, parent);
}

// `verbatim` is for text that is ready to show; otherwise `value` is looked up as a localized
// string. Plain text format keeps characters such as < from being read as markup.
QLabel* note(const std::string& value, bool verbatim) {
    auto* label = new QLabel(verbatim ? QString::fromStdString(value) : localizedText(value));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont small = label->font();
    small.setPixelSize(11);
    label->setFont(small);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// Nothing is written while the box is being built: onRefresh sets the first state through
// applyChecked, which blocks the `toggled` signal connected just before.
QCheckBox* check(SettingsPanel& panel, const std::string& title, std::function<bool()> get,
                 std::function<void(bool)> set) {
    auto* box = new QCheckBox(localizedText(title));
    QObject::connect(box, &QCheckBox::toggled, box, [set = std::move(set)](bool on) { set(on); });
    panel.onRefresh([box, get = std::move(get)] { applyChecked(*box, get()); });
    return box;
}

QCheckBox* check(SettingsPanel& panel, const std::string& title, bool OstrelSettings::*field) {
    SettingsPanelContext& context = panel.context();
    return check(
        panel, title, [&context, field] { return context.value().*field; },
        [&context, field](bool on) { context.edit([&](OstrelSettings& s) { s.*field = on; }); });
}

// A minimumWidth of 0 or less leaves the button at its natural width.
QPushButton* actionButton(const std::string& title, std::function<void()> action, int minimumWidth) {
    auto* button = new QPushButton(localizedText(title));
    button->setProperty("settingsAction", true);
    if (minimumWidth > 0) button->setMinimumWidth(minimumWidth);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QWidget* centred(QWidget* widget) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(widget);
    layout->addStretch(1);
    return holder;
}

namespace {

// Builds both the segmented picker and the radio group, which differ in button type, direction and
// spacing. If the stored identifier matches no option, a button checked earlier stays checked,
// because Qt does not let the checked button of an exclusive group be unchecked directly.
QWidget* exclusivePicker(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                         std::function<std::string()> get, std::function<void(const std::string&)> set, bool segmented) {
    auto* holder = new QWidget;
    holder->setAccessibleName(localizedText(label));
    QBoxLayout* layout = segmented ? static_cast<QBoxLayout*>(new QHBoxLayout(holder)) : new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(segmented ? 0 : 6);
    auto* group = new QButtonGroup(holder);
    group->setExclusive(true);
    std::vector<std::pair<QAbstractButton*, std::string>> buttons;
    for (const auto& [identifier, title] : options) {
        QAbstractButton* button = segmented ? static_cast<QAbstractButton*>(new QPushButton(localizedText(title)))
                                            : new QRadioButton(localizedText(title));
        button->setCheckable(true);
        if (segmented) button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        layout->addWidget(button);
        // A switch from one option to another makes the old button emit toggled(false), even
        // during a refresh, when only the newly checked button is blocked. Without the test on
        // `on`, a refresh from "a" to "b" would write "a" back.
        QObject::connect(button, &QAbstractButton::toggled, button, [set, id = identifier](bool on) {
            if (on) set(id);
        });
        buttons.emplace_back(button, identifier);
    }
    if (!segmented) layout->addStretch(1);
    panel.onRefresh([buttons, get = std::move(get)] {
        const std::string current = get();
        for (const auto& [button, identifier] : buttons) applyChecked(*button, identifier == current);
    });
    return holder;
}

} // namespace

QWidget* segmentedPicker(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                         std::function<std::string()> get, std::function<void(const std::string&)> set) {
    return exclusivePicker(panel, label, std::move(options), std::move(get), std::move(set), true);
}

QWidget* radioGroup(SettingsPanel& panel, const std::string& label, std::vector<PopupChoice> options,
                    std::function<std::string()> get, std::function<void(const std::string&)> set) {
    return exclusivePicker(panel, label, std::move(options), std::move(get), std::move(set), false);
}

// Connects a slider with whole steps to a setting held as a double. The value is rounded for
// display only: a stored 79.6 shows as 80 and stays 79.6 until the user moves the slider.
QSlider* wholeSlider(SettingsPanel& panel, const std::string& accessibleLabel, int minimum, int maximum,
                     std::function<double()> get, std::function<void(double)> set) {
    auto* slider = new QSlider(Qt::Horizontal);
    // Must come before the connection below. A new slider stands at 0, so a range of 40 to 105
    // moves it to 40 and emits valueChanged, which would otherwise overwrite the setting.
    slider->setRange(minimum, maximum);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setAccessibleName(localizedText(accessibleLabel));
    QObject::connect(slider, &QSlider::valueChanged, slider, [set = std::move(set)](int value) { set(value); });
    panel.onRefresh([slider, get = std::move(get)] {
        const double value = get();
        // A NaN or infinite value has no whole number to round to, so the slider keeps its
        // position.
        if (std::isfinite(value)) applyValue(*slider, static_cast<int>(std::lround(value)));
    });
    return slider;
}

} // namespace ostrel
