/*
 * Checks which temperature alerts are due and how the notification service posts them. The policy
 * tests hand snapshots straight to evaluate, with freshness and uptime as plain arguments, so no
 * waiting is needed. The service tests go through accept, setEnabled, refresh and sendTest against
 * a fake center that queues each request with its handler. A test therefore decides when an answer
 * arrives, in what order and with which error, and a manual clock moves the time between the
 * calls. Several tests rely on requests staying queued until they are answered or popped.
 */
#include "FanCore/IndependentProviders.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Model/TemperatureAlerts.hpp"
#include "RecordedFailures.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace ostrel {
namespace {

using platform::FakeNotificationCenter;
using platform::NotificationAuthorization;

// One fixed date for the snapshots and their readings. The repeat interval is tested through
// uptime, so this value never needs to move.
const Date sampleTime = Date(std::chrono::seconds(800000000));

// An empty celsius stands for a sensor without a value. Quality defaults to valid, so a test names
// it only when the reading should be rejected for it.
SensorReading reading(std::string key, std::string name, SensorGroup group, std::optional<double> celsius,
                      ReadingQuality quality = ReadingQuality::valid) {
    SensorReading r;
    r.key = std::move(key);
    r.name = std::move(name);
    r.group = group;
    r.celsius = celsius;
    r.quality = quality;
    r.sampledAt = sampleTime;
    return r;
}

TelemetrySnapshot snapshot(std::vector<SensorReading> sensors) {
    TelemetrySnapshot s;
    s.sampledAt = sampleTime;
    s.model = "MacBookPro18,3";
    s.sensors = std::move(sensors);
    return s;
}

// The GPU default of 50 stays under the limit of 90, so only the CPU value can raise an alert
// unless a test passes a higher GPU value.
TelemetrySnapshot hot(double cpu, double gpu = 50) {
    return snapshot({reading("TC0P", "CPU Proximity", SensorGroup::cpu, cpu),
                     reading("TG0P", "GPU Proximity", SensorGroup::gpu, gpu)});
}

// Both limits are 90, so one CPU value above it makes "any" and "cpu" due together. The CPU alert
// is not switched on here: the tests count on it being on by default.
OstrelSettings alerting() {
    OstrelSettings s;
    s.notificationsEnabled = true;
    s.notifyAnySensor = true;
    s.anySensorLimit = 90;
    s.cpuLimit = 90;
    return s;
}

// Keeps the order of the alerts, which the comparisons depend on: "any" comes before "cpu".
std::vector<std::string> names(const std::vector<TemperatureAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& alert : alerts) out.push_back(alert.name);
    return out;
}

using Names = std::vector<std::string>;

TEST(TemperatureAlertPolicy, LimitsAreExceededOnlyAboveThem) {
    TemperatureAlertPolicy policy;
    OstrelSettings settings = alerting();
    // 90 equals both limits and raises nothing, while 90.1 raises both: the comparison is strict.
    EXPECT_EQ(names(policy.evaluate(hot(90), settings, true, 1000)), Names{});
    EXPECT_EQ(policy.evaluate(hot(90.1), settings, true, 1000),
              (std::vector<TemperatureAlert>{{"any", 90.1}, {"cpu", 90.1}}));
    // The GPU is hottest: "any" reports it, "cpu" the CPU.
    EXPECT_EQ(policy.evaluate(hot(91, 95), settings, true, 1000),
              (std::vector<TemperatureAlert>{{"any", 95}, {"cpu", 91}}));
    // Each alert has its own limit. The GPU's 95 is now under the "any" limit of 96, while the
    // CPU's 91 is still over its own limit of 90.
    settings.anySensorLimit = 96;
    EXPECT_EQ(names(policy.evaluate(hot(91, 95), settings, true, 1000)), Names{"cpu"});
    // With the CPU alert off, 91 over the CPU limit raises nothing by itself. The GPU's 97 is over
    // 96, so "any" remains.
    settings.notifyHighestCPU = false;
    EXPECT_EQ(names(policy.evaluate(hot(91, 97), settings, true, 1000)), Names{"any"});
}

TEST(TemperatureAlertPolicy, NothingIsDueWithoutAFreshUsableSample) {
    TemperatureAlertPolicy policy;
    OstrelSettings settings = alerting();
    // The third argument tells whether the sample is fresh. A stale one raises nothing, even at
    // 99.
    EXPECT_TRUE(policy.evaluate(hot(99), settings, false, 1000).empty());
    TelemetrySnapshot failed = hot(99);
    // An error on the snapshot rules out all its readings, although the values are still there.
    failed.error = "SMC unavailable";
    EXPECT_TRUE(policy.evaluate(failed, settings, true, 1000).empty());
    OstrelSettings off = settings;
    off.notificationsEnabled = false;
    EXPECT_TRUE(policy.evaluate(hot(99), off, true, 1000).empty());
    OstrelSettings infinite = settings;
    // A limit that is not finite never makes its alert due, here tried with infinity for the CPU,
    // NaN for any sensor and a reading of 1e9.
    infinite.cpuLimit = std::numeric_limits<double>::infinity();
    infinite.anySensorLimit = std::nan("");
    EXPECT_TRUE(policy.evaluate(hot(1e9), infinite, true, 1000).empty());
}

TEST(TemperatureAlertPolicy, OnlyValidPositiveFiniteMappedReadingsCount) {
    TemperatureAlertPolicy policy;
    OstrelSettings settings = alerting();
    const double notANumber = std::nan("");
    // The first seven readings are each unusable for one reason: cached, missing, NaN, negative,
    // zero, unmapped or invalid. TC5P is told apart by its name alone, as its value and quality
    // would pass. Only the last reading counts, and its 60 is under the limit, so a 99 or 120 that
    // slipped through would show up as an alert.
    TelemetrySnapshot ignored = snapshot({
        reading("TC0P", "CPU Proximity", SensorGroup::cpu, 99, ReadingQuality::cached),
        reading("TC1P", "CPU 2", SensorGroup::cpu, std::nullopt),
        reading("TC2P", "CPU 3", SensorGroup::cpu, notANumber),
        reading("TC3P", "CPU 4", SensorGroup::cpu, -5),
        reading("TC4P", "CPU 5", SensorGroup::cpu, 0),
        reading("TC5P", "Датчик TC5P", SensorGroup::cpu, 99), // unmapped
        reading("TC6P", "CPU 7", SensorGroup::cpu, 120, ReadingQuality::invalid),
        reading("TC7P", "CPU 8", SensorGroup::cpu, 60),
    });
    EXPECT_TRUE(policy.evaluate(ignored, settings, true, 1000).empty());

    // A storage reading counts for "any" but not for "cpu", whose own reading of 60 is under the
    // limit.
    TelemetrySnapshot ssd = snapshot({reading("TC0P", "CPU Proximity", SensorGroup::cpu, 60),
                                      reading(StorageTemperature::key, "SSD", SensorGroup::storage, 95)});
    EXPECT_EQ(policy.evaluate(ssd, settings, true, 1000), (std::vector<TemperatureAlert>{{"any", 95}}));
    // Without SMART temperatures the SSD's 95 is left out, and the CPU's 60 is all that remains.
    settings.smartTemperatures = false;
    EXPECT_TRUE(policy.evaluate(ssd, settings, true, 1000).empty());
}

TEST(TemperatureAlertPolicy, EachAlertRepeatsAtMostEveryTenMinutes) {
    TemperatureAlertPolicy policy;
    OstrelSettings settings = alerting();
    // Only "cpu" is marked, so "any" stays due throughout. That it is due again on each pass also
    // shows that evaluate records nothing itself: the caller must call markSent.
    policy.markSent({"cpu"}, 1000);
    for (double uptime : {1000.0, 1300.0, 1599.0})
        EXPECT_EQ(names(policy.evaluate(hot(95), settings, true, uptime)), Names{"any"});
    // 1600 is exactly 600 seconds after the mark at 1000, and the alert is due again. At 1599 it
    // was still held back.
    EXPECT_EQ(names(policy.evaluate(hot(95), settings, true, 1600)), (Names{"any", "cpu"}));
    policy.markSent({"any", "cpu"}, 1600);
    // A later mark replaces the earlier one, so 1600 takes the place of 1000 for "cpu".
    EXPECT_EQ(policy.lastSent, (std::map<std::string, double>{{"any", 1600}, {"cpu", 1600}}));
}

// Gives each test its own store, fake center, clock and service. The service starts unauthorized,
// so a test that expects a post has to call authorize first.
class NotificationServiceTest : public ::testing::Test {
protected:
    NotificationServiceTest() : store(defaults, false, false), service(center, clock) {}

    // Answers the status request that refresh queues, then removes it so that the queue is empty
    // again for a later call.
    void authorize() {
        service.refresh();
        ASSERT_EQ(center.statusRequests.size(), 1u);
        center.statusRequests.front()(NotificationAuthorization::authorized);
        center.statusRequests.pop_front();
    }
    // Answers the oldest alert request.
    void answerAddition(std::optional<std::string> error = std::nullopt) {
        ASSERT_FALSE(center.additions.empty());
        // The handler is taken out and its entry removed before the call, so the queue already
        // shows the request as answered when the service reacts. No error means that the center
        // accepted it.
        auto handler = center.additions.front().handler;
        center.additions.pop_front();
        handler(std::move(error));
    }

    // The order of these members matters: the store is built from the defaults and the service
    // from the center and the clock, so those must be declared first.
    platform::MemoryDefaults defaults;
    SettingsStore store;
    FakeNotificationCenter center;
    ManualClock clock;
    NotificationSettingsService service;
    // Collects the failures recorded during a test, so that the error cases can compare or count
    // the messages.
    testing::RecordedFailures recorded;
};

TEST_F(NotificationServiceTest, RefreshMapsTheAuthorization) {
    EXPECT_EQ(service.status(), "Off");
    const std::pair<NotificationAuthorization, const char*> cases[] = {
        {NotificationAuthorization::authorized, "Allowed in macOS"},
        {NotificationAuthorization::provisional, "Allowed in macOS"},
        {NotificationAuthorization::denied, "Disabled in macOS"},
        {NotificationAuthorization::notDetermined, "Enable notifications to receive temperature alerts."},
    };
    // Provisional permission counts as authorized, just like the full one. The expected flag is
    // derived from the status text, so the two cannot drift apart.
    for (auto [authorization, status] : cases) {
        service.refresh();
        center.statusRequests.front()(authorization);
        center.statusRequests.pop_front();
        EXPECT_EQ(service.status(), status);
        EXPECT_EQ(service.authorized(), std::string(status) == "Allowed in macOS");
    }
}

TEST_F(NotificationServiceTest, OneNotificationCarriesEveryDueAlertAndIsSpacedTenMinutes) {
    authorize();
    OstrelSettings settings = alerting();
    settings.temperatureUnit = TemperatureUnit::fahrenheit;
    settings.notificationSound = true;
    // The CPU is the hottest sensor, so both lines show the same value: 95 × 9 / 5 + 32 = 203. The
    // two due alerts share one request, one line each.
    service.accept(hot(95), settings, true);
    ASSERT_EQ(center.additions.size(), 1u);
    EXPECT_EQ(center.additions[0].request,
              (platform::NotificationRequest{"Ostrel.Temperature", "Ostrel · High Temperature",
                                             "Any identified sensor: 203°F\nHighest CPU: 203°F", true}));
    EXPECT_TRUE(service.inFlightGeneration());

    service.accept(hot(99), settings, true); // one alert in flight at a time
    EXPECT_EQ(center.additions.size(), 1u);

    const double sentAt = clock.uptime();
    answerAddition();
    EXPECT_FALSE(service.inFlightGeneration());
    // The time is stored when the center has accepted the request. The ten minutes then run from
    // this mark.
    EXPECT_EQ(service.policy().lastSent.at("cpu"), sentAt);

    // 599 seconds after the mark both alerts are still held back. One more second makes 600, and a
    // new request goes out.
    clock.advance(599);
    service.accept(hot(99), settings, true);
    EXPECT_TRUE(center.additions.empty());
    clock.advance(1);
    service.accept(hot(99), settings, true);
    EXPECT_EQ(center.additions.size(), 1u);
}

TEST_F(NotificationServiceTest, FailedAlertStaysDue) {
    authorize();
    service.accept(hot(95), alerting(), true);
    answerAddition("server went away");
    EXPECT_EQ(service.status(), "Could not send a notification. Check Ostrel in System Settings → Notifications.");
    // A failed request leaves no mark, so the next sample posts again at once, although the clock
    // has not moved.
    EXPECT_TRUE(service.policy().lastSent.empty());
    service.accept(hot(95), alerting(), true);
    EXPECT_EQ(center.additions.size(), 1u);
}

TEST_F(NotificationServiceTest, UnansweredAlertStopsBlockingAfterThirtySeconds) {
    authorize();
    service.accept(hot(95), alerting(), true);
    // The unanswered request stays in the queue, so a size of 1 means that nothing new was posted.
    // At 30 seconds the service gives up waiting and a second request joins it.
    clock.advance(29.9);
    service.accept(hot(95), alerting(), true);
    EXPECT_EQ(center.additions.size(), 1u);
    clock.advance(0.1);
    service.accept(hot(95), alerting(), true);
    ASSERT_EQ(center.additions.size(), 2u);

    // The first request's late answer leaves the second one in flight.
    answerAddition();
    EXPECT_TRUE(service.inFlightGeneration());
    // The late answer removed the first request and the second is still waiting. If the late
    // answer had ended the wait, this call would post another and the size would be 2.
    service.accept(hot(95), alerting(), true);
    EXPECT_EQ(center.additions.size(), 1u);
    answerAddition();
    EXPECT_FALSE(service.inFlightGeneration());
}

TEST_F(NotificationServiceTest, NothingIsPostedWhileUnauthorizedOrPending) {
    // No status has been read yet, so the service counts as unauthorized and drops the sample.
    service.accept(hot(95), alerting(), true);
    EXPECT_TRUE(center.additions.empty());
    authorize();
    // This opens a permission request that the test leaves unanswered. While it is pending nothing
    // is posted, even though the status read before was authorized.
    service.setEnabled(true, store);
    service.accept(hot(95), alerting(), true);
    EXPECT_TRUE(center.additions.empty());
}

TEST_F(NotificationServiceTest, SwitchingOnAsksForPermission) {
    service.setEnabled(true, store);
    EXPECT_TRUE(store.value().notificationsEnabled);
    EXPECT_TRUE(service.pending());
    // The handler takes whether permission was granted and an optional error. The setting was
    // already stored before this answer.
    center.authorizationRequests.front()(true, std::nullopt);
    EXPECT_TRUE(service.authorized());
    EXPECT_FALSE(service.pending());
    EXPECT_EQ(service.status(), "Allowed in macOS");

    // Switching on asks again even when permission was granted before. Answered requests are not
    // popped here, so back() picks the newest.
    service.setEnabled(true, store);
    center.authorizationRequests.back()(false, std::nullopt);
    EXPECT_FALSE(service.authorized());
    // A refusal also takes the stored setting back, so the switch does not stay on without
    // permission.
    EXPECT_FALSE(store.value().notificationsEnabled);
    EXPECT_EQ(service.status(), "Notifications were not allowed in macOS");

    service.setEnabled(true, store);
    // An error gets a different status from a plain refusal and is recorded as a failure. The
    // refusal above is not, which is why exactly one message is expected.
    center.authorizationRequests.back()(false, std::string("no server"));
    EXPECT_FALSE(store.value().notificationsEnabled);
    EXPECT_FALSE(service.pending());
    EXPECT_EQ(service.status(),
              "Could not enable notifications. Check Ostrel in System Settings → Notifications and try again.");
    EXPECT_EQ(recorded.messages, std::vector<std::string>{"Operation failed: no server"});
}

TEST_F(NotificationServiceTest, AnswerToASupersededSwitchChangesNothing) {
    service.setEnabled(true, store);
    service.setEnabled(false, store);
    // Two switches bring the generation to 2. The grant below answers the first one, so it must
    // not authorize the service or turn the setting back on.
    EXPECT_EQ(service.generation(), 2);
    EXPECT_FALSE(service.pending());
    center.authorizationRequests.front()(true, std::nullopt);
    EXPECT_FALSE(service.authorized());
    EXPECT_FALSE(store.value().notificationsEnabled);
    EXPECT_EQ(service.status(), "Off");
}

TEST_F(NotificationServiceTest, TestNotification) {
    OstrelSettings settings = alerting();
    // A test notification needs both the permission and the enabled setting. First the permission
    // is missing, then the setting is off.
    service.sendTest(settings);
    EXPECT_EQ(service.status(), "Enable Notification Center first");
    EXPECT_TRUE(center.additions.empty());

    authorize();
    settings.notificationsEnabled = false;
    service.sendTest(settings);
    EXPECT_TRUE(center.additions.empty());

    settings.notificationsEnabled = true;
    // The test uses its own identifier, apart from the temperature alerts, and has no sound
    // because the settings here do not ask for it.
    service.sendTest(settings);
    ASSERT_EQ(center.additions.size(), 1u);
    EXPECT_EQ(center.additions[0].request,
              (platform::NotificationRequest{"Ostrel.Test", "Ostrel", "Temperature notifications are ready.", false}));
    answerAddition();
    EXPECT_EQ(service.status(), "Test sent to Notification Center");

    service.sendTest(settings);
    answerAddition("refused");
    EXPECT_EQ(service.status(),
              "Could not enable notifications. Check Ostrel in System Settings → Notifications and try again.");
    // Only the refused test is recorded as a failure; the attempts made without permission or with
    // the setting off are not.
    EXPECT_EQ(recorded.messages.size(), 1u);
}

TEST_F(NotificationServiceTest, AnswersAfterTheServiceIsGoneAreDropped) {
    // Leaves a status request and a permission request open and then destroys the service. The
    // handlers outlive it in the fake center and must do nothing when they run.
    auto shortLived = std::make_unique<NotificationSettingsService>(center, clock);
    shortLived->refresh();
    shortLived->setEnabled(true, store);
    shortLived.reset();
    center.statusRequests.front()(NotificationAuthorization::authorized);
    center.authorizationRequests.front()(true, std::nullopt);
    EXPECT_TRUE(store.value().notificationsEnabled); // untouched by the dropped answer
}

} // namespace
} // namespace ostrel
