/*
 * Tests the button that records a shortcut by sending it real Qt clicks and key presses offscreen,
 * and the reporting and pressing of the status button. A click puts the record button into its
 * waiting state; the next key either writes a new value through the binding, clears it, cancels,
 * or is refused while the button goes on waiting. The button's title and the bound value are
 * compared after each step. The last test writes a window report to a temporary directory and
 * reads it back as JSON.
 */
#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/Core/ShortcutRecorder.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/HotKeys/KeyCodes.hpp"
#include "Platform/StatusBar/StripWindow.hpp"
#include "Tests/Kaltro/App/OffscreenApplication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFocusEvent>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ostrel;

namespace {

// The recorder is a local that is gone once the constructor ends, while the button lives on and
// still reads and writes the fixture's bound value. The button is declared last so that it is
// destroyed before the value its callbacks reach.
struct Recorder : ::testing::Test {
    Recorder() {
        // Qt needs its application object before the first widget is built.
        ostrel::testing::offscreenApplication();
        ShortcutRecorder recorder({[this] { return bound; },
                                   [this](std::optional<RecordedShortcut> value) {
                                       bound = std::move(value);
                                       ++writes;
                                   }},
                                  true);
        button.reset(recorder.makeView());
        button->show();
    }

    std::string title() const { return button->text().toStdString(); }

    std::optional<RecordedShortcut> bound = RecordedShortcut{40, platform::optionKey, "\xE2\x8C\xA5K"};
    // Counts calls of the setter, so a test can tell an untouched value from one written back
    // unchanged.
    int writes = 0;
    std::unique_ptr<RecordButton> button;
};

} // namespace

TEST_F(Recorder, KeysWhileRecording) {
    const std::string saved = "\xE2\x8C\xA5K";
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::string title;
        std::optional<RecordedShortcut> bound; // after the press
        bool recording;
    };
    const auto all = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier;
    const std::optional<RecordedShortcut> unchanged = RecordedShortcut{40, platform::optionKey, saved};
    // Qt's Meta stands for Command here and Alt for Option. The stored modifiers are a sum of
    // bits: Control 0x1000, Option 0x800, Shift 0x200 and Command 0x100 make the 0x1B00 of the
    // first case. Key codes are the platform's numbers, not Qt's, so Left becomes 123.
    const std::vector<Case> cases{
        {"every modifier", Qt::Key_Left, all, "\xE2\x8C\x83\xE2\x8C\xA5\xE2\x87\xA7\xE2\x8C\x98\xE2\x86\x90",
         RecordedShortcut{123, 0x1B00, "\xE2\x8C\x83\xE2\x8C\xA5\xE2\x87\xA7\xE2\x8C\x98\xE2\x86\x90"}, false},
        {"Command-Space", Qt::Key_Space, Qt::MetaModifier, "\xE2\x8C\x98Space",
         RecordedShortcut{49, 0x100, "\xE2\x8C\x98Space"}, false},
        {"Option-k", Qt::Key_K, Qt::AltModifier, "\xE2\x8C\xA5K", RecordedShortcut{40, 0x800, "\xE2\x8C\xA5K"}, false},
        {"Tab stays with the recorder", Qt::Key_Tab, Qt::ControlModifier, "\xE2\x8C\x83\xE2\x87\xA5",
         RecordedShortcut{48, 0x1000, "\xE2\x8C\x83\xE2\x87\xA5"}, false},
        {"a key with no character", Qt::Key_F1, Qt::ControlModifier, "\xE2\x8C\x83Key 122",
         RecordedShortcut{122, 0x1000, "\xE2\x8C\x83Key 122"}, false},
        {"Shift alone is not enough", Qt::Key_A, Qt::ShiftModifier, std::string(RecordButton::modifierHint), unchanged,
         true},
        {"a modifier key alone is no key", Qt::Key_Control, Qt::ControlModifier, std::string(RecordButton::pressTitle),
         unchanged, true},
        {"Escape cancels", Qt::Key_Escape, Qt::NoModifier, saved, unchanged, false},
        {"Delete removes", Qt::Key_Backspace, Qt::NoModifier, std::string(RecordButton::recordTitle), std::nullopt,
         false},
        {"Forward Delete removes", Qt::Key_Delete, Qt::NoModifier, std::string(RecordButton::recordTitle), std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Delete cases empty the value and others replace it, so each case puts it back and
        // then has the button take it up.
        bound = unchanged;
        ShortcutRecorder({[this] { return bound; }, [this](std::optional<RecordedShortcut> v) { bound = v; }}, true)
            .updateView(*button);
        QTest::mouseClick(button.get(), Qt::LeftButton);
        ASSERT_TRUE(button->recording());
        ASSERT_EQ(title(), RecordButton::pressTitle);
        // A refused key leaves the value alone and keeps the button waiting; an accepted key, a
        // removal or Escape ends recording.
        QTest::keyClick(button.get(), c.key, c.modifiers);
        EXPECT_EQ(title(), c.title);
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(button->recording(), c.recording);
        // The two refused cases are still recording. Escape ends that, so the click of the next
        // case meets an idle button.
        if (button->recording()) QTest::keyClick(button.get(), Qt::Key_Escape);
    }
}

TEST_F(Recorder, TheHintKeepsWaitingAndLosingTheFocusEndsRecording) {
    QTest::mouseClick(button.get(), Qt::LeftButton);
    QTest::keyClick(button.get(), Qt::Key_A, Qt::ShiftModifier);
    // The hint replaces the prompt but recording goes on, which is why Escape is still needed to
    // bring the saved label back.
    EXPECT_EQ(title(), RecordButton::modifierHint);
    QTest::keyClick(button.get(), Qt::Key_Escape);
    EXPECT_EQ(title(), "\xE2\x8C\xA5K");

    QTest::mouseClick(button.get(), Qt::LeftButton);
    // The event is sent directly and handled before sendEvent returns, so the test does not depend
    // on how the offscreen platform moves the focus.
    QFocusEvent lost(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(button.get(), &lost);
    EXPECT_FALSE(button->recording());
    EXPECT_EQ(title(), "\xE2\x8C\xA5K");
    // Neither way of giving up may call the setter, not even with the old value.
    EXPECT_EQ(writes, 0);
}

TEST_F(Recorder, UpdatingShowsTheBoundLabelAndTheEnabledState) {
    bound.reset();
    // An update has only to read the binding, so the setter is left empty. The false disables the
    // button.
    ShortcutRecorder({[this] { return bound; }, {}}, false).updateView(*button);
    EXPECT_EQ(title(), RecordButton::recordTitle);
    EXPECT_FALSE(button->isEnabled());
    // The accessible texts must follow the visible title, or a screen reader would announce the
    // earlier shortcut.
    EXPECT_EQ(button->accessibleName().toStdString(), RecordButton::recordTitle);
    EXPECT_EQ(button->accessibleDescription().toStdString(), RecordButton::recordTitle);
}

// The menu shortcut's window report and the status-button search, over the strip host's window.
TEST(ShortcutMenuState, TheReportDescribesTheStripWindowAndTheButtonIsFound) {
    ostrel::testing::offscreenApplication();
    // The process id keeps test programs running at the same time apart, and the removal clears
    // what an earlier run may have left.
    const auto base = std::filesystem::temp_directory_path() / ("shortcut-report-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    // Two levels that do not exist yet, so writing the report has to create the whole path.
    const auto directory = base / "not" / "there";

    // No strip window has been made yet, so there is no button to find and the search reports
    // false.
    EXPECT_FALSE(GlobalShortcutService::pressStatusButton());
    auto strip = std::make_unique<NSStatusBarWindow>();
    strip->show();
    int clicks = 0;
    QObject::connect(&strip->button(), &QAbstractButton::clicked, [&] { ++clicks; });

    // The flag without a directory after it writes nothing.
    GlobalShortcutService::recordOwnMenuState({"Kaltro", "--verify-window-actions"});
    EXPECT_FALSE(std::filesystem::exists(base));
    // The directory is the argument right after the flag; the one that follows it must not disturb
    // the report.
    GlobalShortcutService::recordOwnMenuState({"Kaltro", "--verify-window-actions", directory.string(), "-x"});
    std::ifstream file(directory / "shortcut-menu-state.json");
    std::stringstream text;
    text << file.rdbuf();
    const json::Json report = json::parse(text.str());
    // Entries are compared whole, so a field added to the report has to be added here. The outer
    // braces around the button make a list of one subview, and the button's own list is empty.
    const json::Json expected = {{"class", "NSStatusBarWindow"},
                                 {"visible", true},
                                 {"title", ""},
                                 {"content",
                                  {{"class", "NSStatusBarWindow"},
                                   {"subviews", {{{"class", "NSStatusBarButton"}, {"subviews", json::Json::array()}}}}}}};
    ASSERT_TRUE(report.is_array());
    // Searches the list instead of comparing it whole, since the application may have other
    // windows to report.
    EXPECT_NE(std::find(report.begin(), report.end(), expected), report.end()) << report.dump(2);

    // With the strip window present the same call finds its button, and the click has arrived by
    // the time it returns.
    EXPECT_TRUE(GlobalShortcutService::pressStatusButton());
    EXPECT_EQ(clicks, 1);
    std::filesystem::remove_all(base);
}
