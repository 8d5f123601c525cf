/*
 * Checks telemetry logging in three layers: how a snapshot becomes CSV rows, how the writer
 * appends batches to files, and how the service decides when to write. The service hands its work
 * to a queue of its own and gets the result back on the main queue, so the tests call settle to
 * carry a batch through both. A manual clock drives the interval, and each test writes into a
 * temporary folder.
 */
#include "FanCore/IndependentProviders.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Updates/CSVWriter.hpp"
#include "Kaltro/Updates/TelemetryCSV.hpp"
#include "Kaltro/Updates/TelemetryLogService.hpp"
#include "Platform/Defaults/Defaults.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/OstrelUpdateCore/ChildProcess.hpp"
#include "Tests/OstrelUpdateCore/TestSupport.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace ostrel;
using ostrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

const Date sampleTime = Date(std::chrono::seconds(1'714'566'896)); // 2024-05-01T12:34:56Z
// The time column as it stands in a row, with its quotes.
constexpr std::string_view stamp = "\"2024-05-01T12:34:56Z\"";

SensorReading sensor(std::string key, std::string name, SensorGroup group, double celsius) {
    SensorReading reading;
    reading.key = std::move(key);
    reading.name = std::move(name);
    reading.group = group;
    reading.celsius = celsius;
    reading.quality = ReadingQuality::valid;
    reading.sampledAt = sampleTime;
    return reading;
}

TelemetrySnapshot snapshot() {
    TelemetrySnapshot s;
    s.sampledAt = sampleTime;
    s.model = "Mac15,3";
    s.sensors = {sensor("TC0P", "CPU Die", SensorGroup::cpu, 45.678)};
    return s;
}

// An empty rpm stands for a fan without a reading.
FanReading fan(int id, std::optional<double> rpm) {
    FanReading reading;
    reading.id = id;
    reading.name = "Fan " + std::to_string(id);
    reading.actualRPM = rpm;
    return reading;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds the time column and the line end, so an expected row lists only key, name, temperature,
// unit and fan speed. A temperature row ends in a comma because its fan speed is empty.
std::string row(std::string_view rest) { return std::string(stamp) + "," + std::string(rest) + "\n"; }

} // namespace

TEST(TelemetryCSV, RowsFollowTheSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::function<void(OstrelSettings&, TelemetrySnapshot&)> change;
        std::string expected;
    };
    // Each case changes fresh settings and a fresh snapshot, so no case sees another's changes.
    // Temperatures get two decimals: 45.678 becomes 45.68, or 45.678 × 1.8 + 32 = 114.22 in
    // Fahrenheit.
    const std::vector<Case> cases{
        {"celsius", [](auto&, auto&) {}, row("\"TC0P\",\"CPU Die\",45.68,\"°C\",")},
        {"fahrenheit", [](auto& settings, auto&) { settings.temperatureUnit = TemperatureUnit::fahrenheit; },
         row("\"TC0P\",\"CPU Die\",114.22,\"°F\",")},
        {"held reading keeps its unit",
         [](auto&, auto& s) { s.sensors[0].quality = ReadingQuality::cached; }, row("\"TC0P\",\"CPU Die\",,\"°C\",")},
        {"quotes doubled", [](auto&, auto& s) { s.sensors[0].name = "Die \"hot\" spot"; },
         row("\"TC0P\",\"Die \"\"hot\"\" spot\",45.68,\"°C\",")},
        {"fan speeds",
         [&](auto& settings, auto& s) {
             settings.logTemperatures = false;
             // Speeds are rounded to whole numbers, halves away from zero: 1234.5 gives 1235 and
             // -2.5 gives -3. A missing speed, NaN and 1e19, which is beyond a 64-bit integer,
             // leave the column empty, but the fan keeps its row.
             s.fans = {fan(0, 1234.5), fan(1, 1234.49), fan(2, std::nullopt), fan(3, nan), fan(4, 1e19),
                       fan(5, -2.5)};
         },
         row("\"fan:0\",\"Fan 0\",,,1235") + row("\"fan:1\",\"Fan 1\",,,1234") + row("\"fan:2\",\"Fan 2\",,,") +
             row("\"fan:3\",\"Fan 3\",,,") + row("\"fan:4\",\"Fan 4\",,,") + row("\"fan:5\",\"Fan 5\",,,-3")},
        {"internal SSD with its SMART readings",
         [](auto&, auto& s) {
             // The model takes the place of the sensor's name, and in lower case with a hyphen it
             // also forms the key in the row.
             s.storageModel = "APPLE SSD";
             s.sensors.push_back(sensor(StorageTemperature::key, "SSD", SensorGroup::storage, 40));
         },
         row("\"TC0P\",\"CPU Die\",45.68,\"°C\",") + row("\"NVMe:internal-apple-ssd\",\"APPLE SSD\",40.00,\"°C\",")},
        {"internal SSD left out without them",
         [](auto& settings, auto& s) {
             settings.smartTemperatures = false;
             s.sensors.push_back(sensor(StorageTemperature::key, "SSD", SensorGroup::storage, 40));
         },
         row("\"TC0P\",\"CPU Die\",45.68,\"°C\",")},
        {"nothing chosen",
         [](auto& settings, auto& s) {
             // With both kinds switched off the result is an empty string, not a header or a bare
             // time stamp.
             settings.logTemperatures = settings.logFanRPM = false;
             s.fans = {fan(0, 1000)};
         },
         ""},
    };
    for (const auto& c : cases) {
        OstrelSettings settings;
        TelemetrySnapshot s = snapshot();
        c.change(settings, s);
        EXPECT_EQ(TelemetryCSV::rows(s, settings), c.expected) << c.name;
    }
}

// The interface sets LC_NUMERIC from the user's locale; the file must not follow it.
TEST(TelemetryCSV, ValuesKeepAPointUnderACommaLocale) {
    TempFolder folder;
    // Builds the locale in the test folder, so the test does not depend on the locales installed.
    // LOCPATH then tells setlocale where to find it.
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8") + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef and the de_DE source are needed";
    ::setenv("LOCPATH", folder.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Read while the locale is active, to prove that the comma was really in force when the rows
    // were made.
    const std::string decimalPoint = std::localeconv()->decimal_point;
    OstrelSettings settings;
    settings.temperatureUnit = TemperatureUnit::fahrenheit;
    const std::string rows = TelemetryCSV::rows(snapshot(), settings);
    // The locale belongs to the whole process, so it is put back before the checks and cannot
    // affect later tests.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(decimalPoint, ",");
    EXPECT_EQ(rows, row("\"TC0P\",\"CPU Die\",114.22,\"°F\","));
}

TEST(CSVWriter, StartsANewFileOnlyWhenItMust) {
    const std::string header(TelemetryCSV::header);
    // The sizes below build on this length: 37 bytes of header and 6 of "first\n" make the 43 that
    // the writer reports.
    ASSERT_EQ(header.size(), 37u);
    // The colons of the time become hyphens, and only the first six characters of the identifier
    // are used.
    EXPECT_EQ(CSVWriter::fileName(sampleTime, "3F9A0C12-0000-4000-8000-000000000000"),
              "Ostrel-2024-05-01T12-34-56Z-3F9A0C.csv");

    struct Case {
        std::string name;
        std::function<void(const fs::path& current)> between;
        std::string directory; // relative to the test folder
        std::size_t batch;
        bool sameFile;
    };
    // The limit is 10 MiB, or 10,485,760 bytes. 10,485,660 plus a batch of 100 lands exactly on it
    // and stays in the file; 10,485,700 plus 100 goes past it and starts a new one. The file is
    // resized behind the writer's back, so the writer must go by the real size and not by its own
    // count.
    const std::vector<Case> cases{
        {"another batch", [](auto&) {}, "a", 100, true},
        {"the folder spelt another way", [](auto&) {}, "a/./", 100, true},
        {"a batch that ends exactly at the limit", [](auto& current) { fs::resize_file(current, 10'485'660); }, "a",
         100, true},
        {"a batch past the limit", [](auto& current) { fs::resize_file(current, 10'485'700); }, "a", 100, false},
        {"the file deleted", [](auto& current) { fs::remove(current); }, "a", 100, false},
        {"another folder", [](auto&) {}, "b", 100, false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        fs::create_directory(folder / "a");
        fs::create_directory(folder / "b");
        CSVWriter writer;
        const std::string first = writer.append("first\n", folder / "a");
        EXPECT_EQ(readFile(first), header + "first\n") << c.name;
        EXPECT_EQ(writer.bytes(), 43) << c.name;

        c.between(first);
        // The line end is part of the batch, so its length is exactly c.batch bytes.
        const std::string batch = std::string(c.batch - 1, 'x') + "\n";
        const std::string second = writer.append(batch, folder / c.directory);
        EXPECT_EQ(second == first, c.sameFile) << c.name;
        // The first letter is the plain folder name, so "a/./" is compared as "a": the spelling
        // must not reach the returned path.
        EXPECT_EQ(fs::path(second).parent_path(), fs::path(folder / c.directory.substr(0, 1))) << c.name;
        const std::string text = readFile(second);
        EXPECT_EQ(text.substr(text.size() - batch.size()), batch) << c.name;
        // A new file starts with the header again, while a continued one only grows at its end.
        if (!c.sameFile) {
            EXPECT_EQ(text, header + batch) << c.name;
        }
        EXPECT_EQ(writer.bytes(), static_cast<std::int64_t>(fs::file_size(second))) << c.name;
    }
}

// Each failure of the file system reaches the user as its own sentence.
TEST(CSVWriter, FailuresBecomeTheirSentences) {
    // Mounting a file system and switching to another user both need root.
    OSTREL_REQUIRE_ROOT();
    struct Case {
        std::string name;
        std::function<int(const std::string& folder)> prepare; // in the child, before the write
        std::string sentence;
    };
    // The first case mounts a 16 KiB tmpfs, too small for the 64 KiB batch. It does so in a
    // private mount namespace, so the mount does not reach the rest of the system. The second case
    // gives up the group before the user, because without root the group could no longer be
    // changed.
    const std::vector<Case> cases{
        {"a full disk",
         [](const std::string& folder) {
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0)
                 return 2;
             return 0;
         },
         "There is not enough free space to save the log. Free some space and try again."},
        {"a folder the user may not write",
         [](const std::string&) { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 ? 0 : 2; },
         "Could not save the log. Choose a folder Ostrel can write to and try again."},
    };
    for (const auto& c : cases) {
        // The mode set below lets the unprivileged user enter the folder but not write to it, so
        // the write is what fails.
        TempFolder folder;
        ::chmod(folder.path().c_str(), 0755);
        // Runs in a child because the mount and the change of user could not be undone for the
        // tests that follow. Exit code 2 means that the preparation failed, 3 that the write did
        // not throw, and 0 that the error was printed.
        auto child = ostrel::testing::runInChild([&] {
            if (int failed = c.prepare(folder.path())) return failed;
            CSVWriter writer;
            try {
                writer.append(std::string(64 * 1024, 'x'), folder.path());
            } catch (const std::exception& error) {
                const auto* domain = dynamic_cast<const DomainError*>(&error);
                // Prints the sentence and the error's code, or a hyphen when the exception is not
                // a DomainError.
                std::printf("%s|%s\n", OstrelCopy::logError(error).c_str(),
                            domain ? std::to_string(domain->code()).c_str() : "-");
                return 0;
            }
            return 3;
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << c.name;
        ASSERT_EQ(WEXITSTATUS(child.status), 0) << c.name;
        const std::string code = c.name == "a full disk" ? "640" : "-";
        EXPECT_EQ(child.output, c.sentence + "|" + code + "\n") << c.name;
    }
}

namespace {

// Drives the service step by step. Nothing reaches the service's state behind the test's back,
// because results wait on the main queue until settle drains it.
struct LogService : ::testing::Test {
    void SetUp() override {
        // The wake-up callback does nothing, so work for the main queue stays there until the test
        // asks for it.
        dispatch::Queue::bindMain([](dispatch::TimePoint) {});
        settings.logEnabled = true;
        settings.logInterval = 0.2;
        settings.logDirectory = folder.path().string();
    }
    void TearDown() override {
        // The service goes first, while the main queue is still bound.
        service.reset();
        dispatch::Queue::bindMain({});
    }

    // Lets a scheduled batch reach the file and its result the service.
    void settle() {
        // The empty block returns once the batches queued before it are done, and only then is
        // their result on the main queue. Draining first would miss it.
        service->queue().sync([] {});
        dispatch::Queue::drainMain();
    }
    // The rows written so far, over every file.
    std::size_t rowsWritten() const {
        std::size_t lines = 0;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string text = readFile(entry.path());
            // One line per file is the header and does not count as a row.
            lines += std::count(text.begin(), text.end(), '\n') - 1;
        }
        return lines;
    }
    // Sends one sample and waits for its result. Tests that need a write still in flight call the
    // service directly.
    void accept(bool fresh = true) {
        service->accept(snapshot(), settings, fresh);
        settle();
    }

    ManualClock clock;
    TempFolder folder;
    OstrelSettings settings;
    // The service keeps using the clock, so the clock is declared first and outlives it.
    std::unique_ptr<TelemetryLogService> service = std::make_unique<TelemetryLogService>(clock);
};

} // namespace

TEST_F(LogService, WritesAtMostOncePerSecondAndAtOnceAfterAChange) {
    EXPECT_EQ(service->status(), "Off");
    accept();
    ASSERT_EQ(rowsWritten(), 1u);
    ASSERT_TRUE(service->fileURL());
    EXPECT_EQ(service->status(), "Recording · " + fs::path(*service->fileURL()).filename().string());

    // The steps add up to 0.99 seconds, still under the one-second minimum that replaces the
    // configured 0.2. Another 0.02 makes 1.01, and the next row is written.
    for (double step : {0.5, 0.49}) {
        clock.advance(step);
        accept();
    }
    EXPECT_EQ(rowsWritten(), 1u) << "0.2 s counts as one second";
    clock.advance(0.02);
    accept();
    EXPECT_EQ(rowsWritten(), 2u);

    // The change forgets the last write, so the next sample is written although the clock has not
    // moved since the previous one.
    service->configurationChanged(settings);
    EXPECT_EQ(service->status(), "Waiting for fresh readings");
    EXPECT_TRUE(service->fileURL()) << "its folder is still the chosen one";
    accept();
    EXPECT_EQ(rowsWritten(), 3u) << "the first sample after a change is written at once";

    // Five seconds are well past the interval, so only the missing freshness holds this sample
    // back.
    clock.advance(5);
    accept(false);
    EXPECT_EQ(rowsWritten(), 3u) << "stale samples are never written";

    // The current file is not in the newly chosen folder, so the service stops reporting it.
    settings.logDirectory = (folder / "elsewhere");
    service->configurationChanged(settings);
    EXPECT_FALSE(service->fileURL());
    settings.logEnabled = false;
    service->configurationChanged(settings);
    EXPECT_EQ(service->status(), "Off");
}

TEST_F(LogService, AWriteThatEndsAfterAChangeOnlyClearsWriting) {
    // Without settle the result stays undelivered, so the service still counts as writing when the
    // next calls arrive.
    service->accept(snapshot(), settings, true);
    EXPECT_TRUE(service->writing());
    service->accept(snapshot(), settings, true); // one batch in flight at most
    // The write in flight began under the old configuration. Its row still reaches the file, but
    // its result must not set the file or the status of the new one.
    service->configurationChanged(settings);
    settle();
    EXPECT_FALSE(service->writing());
    EXPECT_FALSE(service->fileURL());
    EXPECT_EQ(service->status(), "Waiting for fresh readings");
    EXPECT_EQ(rowsWritten(), 1u);
}

TEST_F(LogService, AFailedWriteShowsItsSentenceAndTheNextSampleTriesAgain) {
    // The folder does not exist, and the writer does not create it, so the write fails.
    settings.logDirectory = folder / "missing";
    accept();
    EXPECT_FALSE(service->writing());
    EXPECT_EQ(service->status(), "Could not save the log. Choose a folder Ostrel can write to and try again.");
    fs::create_directory(folder / "missing");
    // Once the folder exists and the interval has passed, an ordinary sample is enough to recover;
    // no change of settings is needed.
    clock.advance(1);
    accept();
    // Tests that the status starts with this text, since the rest of the file name varies.
    EXPECT_EQ(service->status().rfind("Recording · Ostrel-", 0), 0u) << service->status();
}

TEST_F(LogService, NoRowsWritesNoFileButTheIntervalCounts) {
    settings.logTemperatures = settings.logFanRPM = false;
    accept();
    EXPECT_TRUE(fs::is_empty(folder.path()));
    // An empty batch still sets the time of the last write, so the next attempt waits for the full
    // interval.
    EXPECT_EQ(service->lastWrite(), clock.uptime());
    EXPECT_FALSE(service->writing());
}

TEST_F(LogService, ChoosingAFolderStoresItInTheSettings) {
    platform::MemoryDefaults defaults;
    SettingsStore store(defaults, false, false);
    std::vector<OpenPanel> panels;
    TelemetryLogService::PanelCompletion finish;
    // Keeps the completion instead of calling it, which leaves the panel open until the test
    // answers it through finish.
    service->setPanelPresenter([&](const OpenPanel& panel, TelemetryLogService::PanelCompletion completion) {
        panels.push_back(panel);
        finish = std::move(completion);
    });

    service->chooseDirectory(store);
    service->chooseDirectory(store);
    ASSERT_EQ(panels.size(), 1u) << "one panel at a time";
    EXPECT_EQ(panels[0], (OpenPanel{false, true, true, "Choose", "Choose a folder for Ostrel temperature and fan logs."}));
    // Any result other than a confirmation must leave the settings alone, even when a path comes
    // with it.
    finish(0, "/ignored");
    EXPECT_FALSE(service->choosing());
    EXPECT_FALSE(store.value().logDirectory);
    EXPECT_EQ(service->status(), "Off");

    accept(); // sets lastWrite, which the chosen folder clears
    service->chooseDirectory(store);
    // A result of 1 confirms the choice: the folder goes into the store, and the cleared write
    // time lets the next sample be written at once.
    finish(1, folder.path().string());
    EXPECT_EQ(store.value().logDirectory, folder.path().string());
    EXPECT_FALSE(service->lastWrite());
    EXPECT_EQ(service->status(), "Ready to record");
}
