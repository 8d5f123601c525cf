/*
 * Checks the sentences and names shown to the user: translated sensor names, filled-in formats,
 * fan states, and the texts for errors and held readings. The localization table is shared by the
 * whole process, so each test that sets one empties it again for the tests after it. The error
 * tests use a fixture that collects the recorded failures, because choosing a sentence for an
 * error also logs the original text.
 */
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/TemperatureReadingPresentation.hpp"
#include "RecordedFailures.hpp"

#include <gtest/gtest.h>
#include <map>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// The returned function owns the table and gives back any text it does not find. `std::less<>`
// allows a lookup by `string_view` without building a string first.
Translate tableTranslate(std::map<std::string, std::string, std::less<>> table) {
    return [table = std::move(table)](std::string_view text) {
        auto it = table.find(text);
        return it == table.end() ? std::string(text) : it->second;
    };
}

TEST(Wording, DisplayNameTranslatesPartsAndNumberedStems) {
    auto translate = tableTranslate({{"Battery Thermistor", "Термистор батареи"},
                                     {"CPU Core", "Ядро ЦП"},
                                     {"GPU Cluster 2", "Кластер ГП 2"},
                                     {"Proximity", "Близость"}});
    // Each part between the dots is translated by itself. The whole part is looked up first, which
    // is how "GPU Cluster 2" finds its own entry, and only then the stem before a trailing
    // integer. That integer is parsed and printed again, so "007" becomes 7 and "+4" becomes 4.
    // The twenty-digit number does not fit into 64 bits, and that name stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"Battery Thermistor 1", "Термистор батареи 1"},
        {"Battery Thermistor 007", "Термистор батареи 7"},
        {"Battery Thermistor -3", "Термистор батареи -3"},
        {"Battery Thermistor +4", "Термистор батареи 4"},
        {"GPU Cluster 2", "Кластер ГП 2"},
        {"Battery Thermistor A1", "Battery Thermistor A1"},
        {"Battery Thermistor ", "Battery Thermistor "},
        {"Battery Thermistor 99999999999999999999", "Battery Thermistor 99999999999999999999"},
        {"Unknown 5", "Unknown 5"},
        {"CPU Core 3 · Proximity", "Ядро ЦП 3 · Близость"},
        {"Tp0A · CPU Core 12", "Tp0A · Ядро ЦП 12"},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(displayName(name, translate), expected) << name;
    EXPECT_EQ(displayName("Battery Thermistor 1"), "Battery Thermistor 1"); // no table: English
}

TEST(Wording, FormatFillsArgumentsAfterLookingUpTheFormat) {
    EXPECT_EQ(L("Last reading · %@ seconds ago", 3), "Last reading · 3 seconds ago");
    EXPECT_EQ(L("%@ (saved)", "Highest CPU"), "Highest CPU (saved)");
    // Numbered placeholders pick arguments by position, and a doubled percent sign prints one.
    EXPECT_EQ(L("%2$@ then %1$@, 100%%", "a", "b"), "b then a, 100%");
    EXPECT_EQ(L("%d fans, %@", 2, std::string("ok")), "2 fans, ok");
    // A percent sign with nothing after it is kept, and a placeholder without an argument becomes
    // empty text; neither is an error.
    EXPECT_EQ(L("trailing %"), "trailing %");
    EXPECT_EQ(L("%@ and %@", "only one"), "only one and ");

    // The key is the format with its placeholder. Looking up the finished text "X (saved)" would
    // find nothing.
    setLocalizationTable({{"%@ (saved)", "%@ (сохранено)"}});
    EXPECT_EQ(L("%@ (saved)", "X"), "X (сохранено)");
    // Without this, later tests would still see the translated format.
    setLocalizationTable({});
    EXPECT_EQ(L("%@ (saved)", "X"), "X (saved)");
}

TEST(Wording, FanMessageTable) {
    // The first three messages are already fit to show and pass through unchanged. Others are
    // matched as a whole: "System" has its own sentence, while "Systems" falls back to the general
    // one, as does an empty message.
    const std::pair<const char*, const char*> cases[] = {
        {"Ostrel controls fans", "Ostrel controls fans"},
        {"macOS controls the fans · temperature unavailable", "macOS controls the fans · temperature unavailable"},
        {"External fan control · switch TG Pro to automatic", "External fan control · switch TG Pro to automatic"},
        {"Cooling protection is active", "Thermal protection is active. Fan speed can change after your Mac cools down."},
        {"Another application holds the fans", "The fans are in manual mode, but Ostrel cannot confirm "
                                               "ownership. Choose System to recover control."},
        {"Fans: External controller", "The fans are in manual mode, but Ostrel cannot confirm ownership. "
                                      "Choose System to recover control."},
        {"Another Ostrel instance", "Another copy of Ostrel controls the fans. Quit that copy and refresh fan control."},
        {"Safety boost engaged", "Thermal protection is running the fans at maximum speed."},
        {"System", "macOS controls the fans."},
        {"System control · temperature unavailable", "Temperature readings are unavailable. macOS controls the fans."},
        {"Systems", "Could not update fan control. Refresh it in Settings → Fan; if the problem continues, "
                    "contact support."},
        {"Invalid fan limits", "Could not read the fan speed limits. Refresh fan control in Settings → Fan."},
        {"No fans", "Fan readings are unavailable. Refresh fan control in Settings → Fan."},
        {"", "Could not update fan control. Refresh it in Settings → Fan; if the problem continues, contact "
             "support."},
    };
    for (auto [message, expected] : cases) EXPECT_EQ(OstrelCopy::fanMessage(message), expected) << message;
}

TEST(Wording, HelperMessageFillsTheProgramIntoItsTranslation) {
    // The key has a placeholder where the message names a program. The name is taken out of the
    // message, the format is translated, and the name is put back, so one entry serves whatever
    // program is named.
    setLocalizationTable({{"External fan control · switch %@ to automatic", "Внешнее управление · переключите %@"},
                          {"Ostrel controls fans", "Ostrel управляет"}});
    EXPECT_EQ(OstrelCopy::fanMessage("External fan control · switch TG Pro to automatic"),
              "Внешнее управление · переключите TG Pro");
    EXPECT_EQ(OstrelCopy::fanMessage("Ostrel controls fans"), "Ostrel управляет");
    setLocalizationTable({});
}

TEST(Wording, FanModes) {
    setLocalizationTable({{"macOS control", "управление macOS"}, {"Manual control", "Ручное"}});
    // Modes 0 and 3 give the English text although the table has an entry for it; only the manual
    // mode is translated here.
    EXPECT_EQ(OstrelCopy::fanMode(3), "macOS control");
    EXPECT_EQ(OstrelCopy::fanMode(0), "macOS control");
    EXPECT_EQ(OstrelCopy::fanMode(1), "Ручное");
    setLocalizationTable({});
    // Any other number is treated like a missing mode.
    EXPECT_EQ(OstrelCopy::fanMode(2), "Fan mode unavailable");
    EXPECT_EQ(OstrelCopy::fanMode(std::nullopt), "Fan mode unavailable");
}

class RecordingTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the list starts empty every time.
    testing::RecordedFailures recorded;
};

TEST_F(RecordingTest, UpdateErrorsRecordFirstAndPickTheirSentence) {
    struct Case {
        DomainError error;
        bool downloading;
        const char* expected;
    };
    // Domain and code decide, not the text. Code 2 of "Ostrel.Update" means a failed verification.
    // The listed connection errors give the same sentence for checks and downloads, while -1011 is
    // no connection problem and gets the general one, which depends on `downloading`.
    const Case cases[] = {
        {{"Ostrel.Update", 2, "bad signature"},
         true,
         "The update could not be verified. Download it again or contact support."},
        {{"NSURLErrorDomain", DomainError::timedOut, "timed out"},
         true,
         "Could not connect to the update server. Check your internet connection and try again."},
        {{"NSURLErrorDomain", DomainError::dnsLookupFailed, "dns"},
         false,
         "Could not connect to the update server. Check your internet connection and try again."},
        {{"NSURLErrorDomain", -1011, "bad response"},
         true,
         "Could not download the update. Try again or download Ostrel from the website."},
        {{"Ostrel.Update", 3, "other"}, false, "Could not check for updates. Try again or contact support."},
    };
    for (const auto& c : cases) EXPECT_EQ(OstrelCopy::updateError(c.error, c.downloading), c.expected) << c.error.what();
    // One entry for each call, in table order, with the original error text that the user's
    // sentence leaves out.
    EXPECT_EQ(recorded.messages, (std::vector<std::string>{"Operation failed: bad signature",
                                                           "Operation failed: timed out", "Operation failed: dns",
                                                           "Operation failed: bad response", "Operation failed: other"}));
    // A plain exception has neither domain nor code, so its wording alone does not make it a
    // connection error.
    EXPECT_FALSE(OstrelCopy::isConnectivity(std::runtime_error("timed out")));
}

TEST_F(RecordingTest, LogErrors) {
    // Code 640 in the Cocoa domain is the error for a full volume; other errors get the advice
    // about choosing a folder.
    EXPECT_EQ(OstrelCopy::logError(DomainError("NSCocoaErrorDomain", 640, "disk full")),
              "There is not enough free space to save the log. Free some space and try again.");
    EXPECT_EQ(OstrelCopy::logError(std::runtime_error("denied")),
              "Could not save the log. Choose a folder Ostrel can write to and try again.");
    EXPECT_EQ(recorded.messages.size(), 2u);
    // From here the error's own text, which may hold paths with user names, is replaced in the
    // record and only the fixed prefix stays readable.
    log::setPrivateLoggingEnabled(false);
    OstrelCopy::record(std::runtime_error("/Users/someone/Logs"));
    EXPECT_EQ(recorded.messages.back(), "Operation failed: <private>");
}

TEST(Wording, SensorDetailAndHeldNotice) {
    // A fixed moment passed to each call keeps the ages exact, however long the test takes.
    const Date now = Date(std::chrono::seconds(800000000));
    SensorReading reading;
    reading.key = "TC0P";
    reading.group = SensorGroup::cpu;
    reading.celsius = 55.0;
    reading.quality = ReadingQuality::cached;
    // 3.7 seconds is shown as 3: the age is cut to whole seconds and not rounded.
    reading.sampledAt = now - 3700ms;
    EXPECT_EQ(TemperatureReadingPresentation::heldNotice(reading, now), "Last reading · 3 seconds ago");
    EXPECT_EQ(OstrelCopy::sensorDetail(reading, now), "Last reading · 3 seconds ago");

    reading.sampledAt = now - 10500ms; // no longer shown
    EXPECT_EQ(TemperatureReadingPresentation::heldNotice(reading, now), std::nullopt);
    EXPECT_EQ(OstrelCopy::sensorDetail(reading, now), "No current reading. Use Rescan Sensors to check again.");

    reading.sampledAt = now;
    EXPECT_EQ(TemperatureReadingPresentation::heldNotice(reading, now), "Last reading · 0 seconds ago");

    // Only a cached reading carries the notice; a valid one of the same age has none.
    reading.quality = ReadingQuality::valid;
    EXPECT_EQ(TemperatureReadingPresentation::heldNotice(reading, now), std::nullopt);
    EXPECT_EQ(OstrelCopy::sensorDetail(reading, now), "Current temperature reading.");
    // The quality outweighs the rest: the reading still holds 55 degrees and a current time, yet
    // it counts as missing.
    reading.quality = ReadingQuality::invalid;
    EXPECT_EQ(OstrelCopy::sensorDetail(reading, now), "No current reading. Use Rescan Sensors to check again.");
}

} // namespace
} // namespace ostrel
