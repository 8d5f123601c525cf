/*
 * Implements a button that records a shortcut, and the helper that ties it to a setting. A click
 * starts recording; key events then pass through event and keyPressEvent to recordKey, which
 * cancels, clears, asks for a modifier or reports the new shortcut through the record callback.
 * savedLabel_ is the text restored on cancel or focus loss, and it changes only through
 * setSavedLabel, which updateView calls with the setting's current value.
 */
#include "Kaltro/Core/ShortcutRecorder.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/HotKeys/KeyCodes.hpp"

#include <QFocusEvent>
#include <QKeyEvent>

#include <cctype>

namespace ostrel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string keyName(std::uint32_t keyCode) {
    switch (keyCode) {
    case platform::kVK_Return: return "\xE2\x86\xA9";
    case platform::kVK_Tab: return "\xE2\x87\xA5";
    case platform::kVK_Space: return localized("Space");
    case platform::kVK_LeftArrow: return "\xE2\x86\x90";
    case platform::kVK_RightArrow: return "\xE2\x86\x92";
    case platform::kVK_DownArrow: return "\xE2\x86\x93";
    case platform::kVK_UpArrow: return "\xE2\x86\x91";
    default: break;
    }
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    if (const std::optional<char> character = platform::keyCharacter(keyCode))
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(*character))));
    // A code with no character still gets a readable name: 200 would give "Key 200".
    return "Key " + std::to_string(keyCode);
}

} // namespace

RecordButton::RecordButton(QWidget* parent) : QPushButton(parent), savedLabel_(localized(recordTitle)) {
    setFocusPolicy(Qt::StrongFocus);
    setText(qs(savedLabel_));
}

void RecordButton::beginRecording() {
    recording_ = true;
    setText(qs(localized(pressTitle)));
    // Key events go to the focused widget, and losing that focus is what ends an abandoned
    // recording.
    setFocus(Qt::OtherFocusReason);
}

std::string RecordButton::label(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::string label;
    // The order of the tests fixes the order of the glyphs, whatever order the keys were pressed
    // in: Control, Option, Shift, Command.
    if (modifiers & platform::controlKey) label += "\xE2\x8C\x83";
    if (modifiers & platform::optionKey) label += "\xE2\x8C\xA5";
    if (modifiers & platform::shiftKey) label += "\xE2\x87\xA7";
    if (modifiers & platform::cmdKey) label += "\xE2\x8C\x98";
    return label + keyName(keyCode);
}

void RecordButton::recordKey(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers) {
    // A modifier key alone, or a key the stored form cannot name.
    if (!keyCode) return;
    // Escape and the delete keys are tested before the modifiers, so they keep their meaning with
    // modifiers held and cannot be recorded themselves.
    if (*keyCode == platform::kVK_Escape) {
        stopRecording(savedLabel_);
        return;
    }
    if (*keyCode == platform::kVK_Delete || *keyCode == platform::kVK_ForwardDelete) {
        if (record) record(std::nullopt);
        stopRecording(localized(recordTitle));
        return;
    }
    // Shift alone is not enough. The hint replaces the prompt and recording goes on, so the next
    // key press gets another try.
    if (!(modifiers & (platform::controlKey | platform::optionKey | platform::cmdKey))) {
        setText(qs(localized(modifierHint)));
        return;
    }
    const std::string shortcutLabel = label(*keyCode, modifiers);
    // Recording ends before the callback runs, so an updateView made from the callback finds the
    // button idle and may set its text.
    stopRecording(shortcutLabel);
    if (record) record(RecordedShortcut{*keyCode, modifiers, shortcutLabel});
}

void RecordButton::stopRecording(const std::string& title) {
    recording_ = false;
    setText(qs(title));
}

bool RecordButton::event(QEvent* event) {
    // While recording, every key is for the recorder: not for the window's shortcuts, and Tab does
    // not move the focus.
    if (recording_ && event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key as an ordinary KeyPress instead of
        // triggering a shortcut.
        event->accept();
        return true;
    }
    if (recording_ && event->type() == QEvent::KeyPress) {
        // Called directly because the base class's event would use Tab to move the focus before
        // the key handler saw it.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QPushButton::event(event);
}

void RecordButton::keyPressEvent(QKeyEvent* event) {
    if (!recording_) {
        QPushButton::keyPressEvent(event);
        return;
    }
    const platform::KeyPress press = platform::keyPress(*event);
    recordKey(press.keyCode, press.modifiers);
    event->accept();
}

void RecordButton::focusOutEvent(QFocusEvent* event) {
    if (recording_) stopRecording(savedLabel_);
    QPushButton::focusOutEvent(event);
}

RecordButton* ShortcutRecorder::makeView(QWidget* parent) const {
    auto* button = new RecordButton(parent);
    // The button is both sender and receiver, so the connection ends with it and does not depend
    // on this recorder.
    QObject::connect(button, &QPushButton::clicked, button, &RecordButton::beginRecording);
    updateView(*button);
    return button;
}

void ShortcutRecorder::updateView(RecordButton& button) const {
    const std::optional<RecordedShortcut> shortcut = shortcut_.get ? shortcut_.get() : std::nullopt;
    button.setSavedLabel(shortcut ? shortcut->label : localized(RecordButton::recordTitle));
    // While recording, the prompt or hint stays; the new saved label shows once recording is
    // cancelled.
    if (!button.recording()) button.setText(qs(button.savedLabel()));
    button.setEnabled(enabled_);
    // The setter is copied into the button, which can therefore outlive this recorder.
    button.record = shortcut_.set;
    button.setAccessibleName(qs(localized(RecordButton::recordTitle)));
    button.setAccessibleDescription(qs(button.savedLabel()));
}

} // namespace ostrel
