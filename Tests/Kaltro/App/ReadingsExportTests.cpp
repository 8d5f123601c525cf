/*
 * Drives the store's export of readings from request to finished file. exportReadings() proposes a
 * name and leaves a completion for the save panel; the tests call it with a path or with nothing,
 * then wait for the write and examine the file, the alerts and the exporting flag. The completion
 * serves one request and has to be taken before it is answered.
 */
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include "Kaltro/Core/ReadingsExport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ostrel::testing {
namespace {

// Read in binary so the comparison is byte for byte. A file that can't be opened reads as empty.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct ExportTest : StoreFixture {
    ExportTest() { std::filesystem::create_directories(autostart); }

    // Confirms the open save panel with `destination` and waits for the write.
    void save(const std::filesystem::path& destination) {
        ASSERT_TRUE(saveCompletion);
        // Taken out before it is called, so the slot is empty again for the next request.
        auto completion = std::exchange(saveCompletion, nullptr);
        completion(destination);
        // The empty task waits behind the write on the export queue; drain() then runs what the
        // write left for the main thread, such as clearing the exporting flag.
        store->exportQueue().sync([] {});
        drain();
    }
};

// A small sample with every kind of omission: a reading without a temperature, a fan without
// speeds, no storage model and no provider issues.
TelemetrySnapshot fixtureSample(Date at) {
    SensorReading cpu = reading("TC0P", SensorGroup::cpu, 61.5, ReadingQuality::valid, "CPU Proximity");
    cpu.dataType = "sp78";
    SensorReading missing = reading("TB0T", SensorGroup::battery, std::nullopt, ReadingQuality::unavailable, "Battery");
    missing.error = "absent";
    FanReading left = fan(0, 1805);
    left.maximumRPM = 5779;
    left.modeRaw = 0;
    TelemetrySnapshot sample = snapshotAt(at, {cpu, missing}, {left, fan(1, std::nullopt)});
    sample.scanIssueCount = 1;
    sample.sampleDurationMS = 12.5;
    sample.fanCountReported = 2;
    return sample;
}

TEST_F(ExportTest, TheFileMatchesTheGoldenDocumentAndReplacesAnExistingOne) {
    // The sample is two seconds older than the clock, so its time and the export's can't be
    // confused in the document.
    make({fixtureSample(addingSeconds(clock.wall(), -2))});
    store->exportReadings();
    ASSERT_EQ(proposedNames, std::vector<std::string>{"Ostrel-2027-01-15T08-00-00Z.json"});
    EXPECT_TRUE(store->exporting());

    const auto destination = autostart / proposedNames.front();
    // Longer leftovers would show up after the new text if the file were overwritten in place
    // without being cut.
    std::ofstream(destination) << "an older, longer file that must not survive in part";
    save(destination);

    EXPECT_FALSE(store->exporting());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(contents(destination), contents(OSTREL_TEST_FIXTURES "/readings-export.json"));
    for (const auto& entry : std::filesystem::directory_iterator(autostart))
        EXPECT_EQ(entry.path(), destination) << "no temporary file is left";
}

TEST_F(ExportTest, BeforeTheFirstSampleTheExportCarriesThePlaceholder) {
    // No samples are supplied, so the store still holds its initial placeholder.
    make();
    store->exportReadings();
    save(autostart / "early.json");
    const json::Json document = json::parse(contents(autostart / "early.json"));
    EXPECT_FALSE(document.at("measurementsAreFresh").get<bool>());
    EXPECT_TRUE(document.at("monitoring").get<bool>());
    EXPECT_EQ(document.at("latest").at("error"), "Reading temperatures\xE2\x80\xA6");
    EXPECT_EQ(document.at("latest").at("sensors"), json::Json::array());
    EXPECT_EQ(document.at("latest").at("fans"), json::Json::array());
    EXPECT_EQ(document.at("history"), json::Json::array());
    EXPECT_EQ(document.at("peaks"), json::Json::object());
}

TEST_F(ExportTest, AFailedWriteShowsTheAlertAndClearsExporting) {
    make({fixtureSample(clock.wall())});
    store->exportReadings();
    save(autostart / "missing-folder" / "readings.json");
    EXPECT_FALSE(store->exporting());
    EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                          {"Could not save readings", "Choose a folder Ostrel can write to and try again."}}));
    EXPECT_FALSE(std::filesystem::exists(autostart / "missing-folder"));

    // A number that cannot be written as JSON takes the same path.
    TelemetrySnapshot bad = fixtureSample(clock.wall());
    // JSON has no form for infinity, so the failure arises while the document is being written,
    // although the folder itself is usable.
    bad.sampleDurationMS = std::numeric_limits<double>::infinity();
    make({bad});
    // Drops the first failure's alert, so the count below covers only the second.
    errors.clear();
    store->exportReadings();
    save(autostart / "bad.json");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(autostart / "bad.json"));
}

TEST_F(ExportTest, ASecondRequestWhileThePanelIsOpenIsIgnoredAndCancellingIsNoFailure) {
    make();
    store->exportReadings();
    store->exportReadings();
    EXPECT_EQ(proposedNames.size(), 1u);
    // An empty path stands for cancelling. It must release the exporting state, or the next
    // request would be ignored like the second one above.
    std::exchange(saveCompletion, nullptr)(std::nullopt);
    EXPECT_FALSE(store->exporting());
    EXPECT_TRUE(errors.empty());
    store->exportReadings();
    EXPECT_EQ(proposedNames.size(), 2u);
}

} // namespace
} // namespace ostrel::testing
