#pragma once

// The control with which the settings window records a global shortcut: a push button that, once
// clicked, turns the next key press with Control, Option or Command into a RecordedShortcut.
// Escape cancels, Delete and Forward Delete remove the shortcut, and losing the keyboard focus ends
// recording.
//
// Main thread only.

#include <QPushButton>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// Kept out of this header: the meta-object compiler cannot read the settings' headers.
struct RecordedShortcut;

class RecordButton final : public QPushButton {
    Q_OBJECT

public:
    static constexpr std::string_view recordTitle = "Record Shortcut";
    static constexpr std::string_view pressTitle = "Press shortcut\xE2\x80\xA6";
    static constexpr std::string_view modifierHint = "Use \xE2\x8C\x98, \xE2\x8C\xA5 or \xE2\x8C\x83";

    explicit RecordButton(QWidget* parent = nullptr);

    bool recording() const { return recording_; }
    const std::string& savedLabel() const { return savedLabel_; }
    void setSavedLabel(std::string label) { savedLabel_ = std::move(label); }
    std::function<void(std::optional<RecordedShortcut>)> record;

    void beginRecording();
    // A key press while recording: its stored key code (none for a key outside the key table, which
    // is ignored) and Carbon modifier bits.
    void recordKey(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers);

    // The label of a recorded shortcut: the held modifiers' glyphs, then the key's name.
    static std::string label(std::uint32_t keyCode, std::uint32_t modifiers);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void stopRecording(const std::string& title);

    bool recording_ = false;
    std::string savedLabel_;
};

// Makes and updates the button for one shortcut setting.
class ShortcutRecorder {
public:
    struct Binding {
        std::function<std::optional<RecordedShortcut>()> get;
        std::function<void(std::optional<RecordedShortcut>)> set;
    };

    ShortcutRecorder(Binding shortcut, bool enabled) : shortcut_(std::move(shortcut)), enabled_(enabled) {}

    RecordButton* makeView(QWidget* parent = nullptr) const;
    void updateView(RecordButton& button) const;

private:
    Binding shortcut_;
    bool enabled_;
};

} // namespace ostrel
