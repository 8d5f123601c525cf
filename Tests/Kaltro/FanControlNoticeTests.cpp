/*
 * Checks which notice the fan-control service shows for a given daemon status, and whether it
 * counts as informational. Each table row starts from a healthy status, changes it and possibly
 * the settings, and goes through a fresh service: settings first, then start, then the daemon's
 * answer. The service takes its selected preset from the policy in that answer, and the notice
 * follows from preset, status and settings together. A separate test covers the time before any
 * answer, when the text comes from the registration.
 */
#include "FanControlFixture.hpp"

#include "Kaltro/Model/OstrelCopy.hpp"

#include <functional>

namespace ostrel::testing {
namespace {

// Without a control minimum the fan's ordinary minimum counts: 1200 of 4000 is 30%. A control
// minimum of 1000 takes its place and gives 25%.
ControlledFan fan(double minimum, double maximum, std::optional<double> controlMinimum = std::nullopt) {
    ControlledFan f;
    f.minimum = minimum;
    f.maximum = maximum;
    f.controlMinimum = controlMinimum;
    return f;
}

// A sensor key is set only together with a temperature, so an empty observation names no sensor.
ThermalProtectionObservation observation(std::optional<double> hottest) {
    ThermalProtectionObservation o;
    o.hottestCelsius = hottest;
    if (hottest) o.hottestKey = "Tp01";
    return o;
}

struct NoticeCase {
    std::string name;
    FanControlPreset preset;                       // adopted from the daemon's policy
    // An empty function means no change; the loop tests for it before calling, and does the same
    // for the settings.
    std::function<void(FanHelperStatus&)> daemon;  // changes to a healthy status
    std::function<void(OstrelSettings&)> settings; // changes to the default settings
    std::optional<std::string> notice;
    std::optional<std::string> detail; // nothing: the notice itself
    bool informational;
};

// The reverse of what the service does when it adopts a policy. The loop asserts that the preset
// comes back unchanged, so a preset that merely falls to the default, fixed 50%, without being
// half would fail there.
FanPolicy policyOf(FanControlPreset preset) {
    switch (preset) {
    case FanControlPreset::system: return FanPolicy::system;
    case FanControlPreset::quarter: return FanPolicy::fixed(25, 5);
    case FanControlPreset::automaticMaximum: {
        FanPolicy policy;
        policy.mode = FanPolicyMode::rules;
        policy.rules.push_back(FanCurveRule{Uuid(), "all", 60, "highest", 40, false});
        return policy;
    }
    default: return FanPolicy::fixed(50, 5);
    }
}

TEST_F(FanControlFixture, NoticesFollowTheDaemonsStatus) {
    const std::string protection = "Thermal protection \xC2\xB7 Max";
    const std::string quarterNotice = "This Mac\xE2\x80\x99s minimum fan speed is 30% of Max";
    // The notice takes the lowest threshold, wherever it stands in the list: 40 and not 55. In
    // Fahrenheit that is 40 x 1.8 + 32 = 104.
    const auto fahrenheitRules = [](OstrelSettings& s) {
        s.temperatureUnit = TemperatureUnit::fahrenheit;
        s.adapterRules = {rule(55), rule(40)};
    };
    // In the texts below, the unit letter after a degree sign stands in a literal of its own. C
    // and F are hexadecimal digits and would otherwise be read as part of the escape before them.
    const std::vector<NoticeCase> cases{
        {"healthy, System", FanControlPreset::system, {}, {}, std::nullopt, std::nullopt, false},
        {"command error wins",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) {
             s.commandError = "Invalid fan rule count";
             // Set along with the error to show the order: the command error is reported and the
             // thermal protection is not.
             s.safetyBoost = true;
         },
         {},
         OstrelCopy::fanMessage("Invalid fan rule count"),
         {},
         false},
        {"an update holds the fans",
         FanControlPreset::system,
         [](FanHelperStatus& s) {
             // This controller name gets a text of its own, unlike the other program in the next
             // case, and it also comes before thermal protection.
             s.externalController = "Ostrel update";
             s.safetyBoost = true;
         },
         {},
         "Ostrel is updating fan control\xE2\x80\xA6",
         {},
         false},
        {"another program",
         FanControlPreset::half,
         [](FanHelperStatus& s) { s.externalController = "FanDeck"; },
         {},
         "FanDeck is controlling the fans. Switch it to automatic to use Ostrel.",
         {},
         false},
        {"update cooling with 25%",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) { s.updateMaximumPinned = true; },
         {},
         "Update cooling protection \xC2\xB7 Max",
         {},
         true},
        {"thermal protection at 96.4",
         FanControlPreset::system,
         [](FanHelperStatus& s) {
             s.safetyBoost = true;
             // The notice shows 96.4 as a whole 96, while the detail adds the observation's
             // diagnostic text on a second line.
             s.thermalObservation = observation(96.4);
         },
         {},
         protection + " \xC2\xB7 96\xC2\xB0"
                      "C",
         protection +
             " \xC2\xB7 96\xC2\xB0"
             "C\n" +
             observation(96.4).diagnosticText(),
         false},
        {"thermal protection, nothing hottest",
         FanControlPreset::system,
         [](FanHelperStatus& s) { s.safetyBoost = true; },
         {},
         protection,
         {},
         false},
        {"temperatures unknown",
         FanControlPreset::half,
         [](FanHelperStatus& s) {
             s.temperatureUnknown = true;
             // An observation without a temperature still has diagnostic text, so the detail is
             // longer than the notice here too.
             s.thermalObservation = observation(std::nullopt);
         },
         {},
         "Temperatures unavailable \xC2\xB7 macOS controls the fans for now",
         "Temperatures unavailable \xC2\xB7 macOS controls the fans for now\n" +
             observation(std::nullopt).diagnosticText(),
         false},
        {"idle rules, threshold in Fahrenheit", FanControlPreset::automaticMaximum,
         [](FanHelperStatus& s) { s.reason = "rulesIdle"; }, fahrenheitRules,
         "Ostrel \xC2\xB7 macOS below 104\xC2\xB0"
         "F",
         "Ostrel rules start at 104\xC2\xB0"
         "F. Below that, macOS controls the fans; thermal protection stays active.",
         true},
        {"idle rules without rules", FanControlPreset::automaticMaximum,
         [](FanHelperStatus& s) { s.reason = "rulesIdle"; }, [](OstrelSettings& s) { s.adapterRules.clear(); },
         std::nullopt, std::nullopt, true},
        {"25%, minimum 0.30 of max",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) {
             s.controlling = true;
             // The first fan gives 1200 / 4000 = 30%, above the 25% asked for, hence the notice.
             // The second has a maximum of 0 and is left out, as no share can be worked out from
             // it.
             s.fans = {fan(1200, 4000), fan(9000, 0)};
         },
         {},
         quarterNotice,
         {},
         true},
        {"25%, control minimum 0.25",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) {
             s.controlling = true;
             // The control minimum gives 1000 / 4000 = 25%, which is no more than the preset asks
             // for, so there is nothing to report.
             s.fans = {fan(1200, 4000, 1000)};
         },
         {},
         std::nullopt,
         std::nullopt,
         true},
        {"25%, only fans without a maximum",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) {
             s.controlling = true;
             // With the one fan left out for its zero maximum, no share remains to compare and no
             // notice appears.
             s.fans = {fan(1200, 0)};
         },
         {},
         std::nullopt,
         std::nullopt,
         true},
        {"25%, corrupt limits",
         FanControlPreset::quarter,
         [](FanHelperStatus& s) {
             s.controlling = true;
             // The share is 1e300 times 100%, or 1e302, far beyond any integer type. This row's
             // notice holds just the beginning of the text, and the loop compares it separately.
             s.fans = {fan(1e300, 1)};
         },
         {},
         "This Mac\xE2\x80\x99s minimum fan speed is 1" + std::string(),
         {},
         true},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each round, so answer() finds the request of this round's service and not
        // one left by the round before.
        daemon = std::make_shared<FakeDaemon>();
        make();
        OstrelSettings settings;
        if (c.settings) c.settings(settings);
        // The settings go in before the status arrives, since the text for idle rules takes both
        // its threshold and its unit from them.
        settle(settings);
        service->start();
        FanHelperStatus status = daemonStatus(policyOf(c.preset));
        if (c.daemon) c.daemon(status);
        answer("status", status);
        // The notices depend on the preset, so a wrong one would make the checks below
        // meaningless. A failure here ends the whole test, not just this row.
        ASSERT_EQ(service->selected(), c.preset);
        const std::optional<std::string> notice = service->controlNotice();
        if (c.name == "25%, corrupt limits") {
            // 1e302 written out whole: no integer conversion, no crash.
            ASSERT_TRUE(notice);
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(notice->rfind(*c.notice, 0), 0u) << *notice;
            // 1e302 written out has 303 digits, so a shortened or exponent form would fall below
            // this length.
            EXPECT_GT(notice->size(), 300u);
            EXPECT_EQ(notice->substr(notice->size() - 8), "% of Max") << *notice;
        } else {
            EXPECT_EQ(notice, c.notice);
            // A row without a detail expects the notice again, and that covers rows with no
            // notice, where both are empty.
            EXPECT_EQ(service->controlNoticeDetail(), c.detail ? c.detail : c.notice);
        }
        // Checked for rows without a notice as well: idle rules with no rules show no text and
        // still count as informational.
        EXPECT_EQ(service->controlNoticeIsInformational(), c.informational);
    }
}

TEST_F(FanControlFixture, BeforeTheFirstReplyTheNoticeIsTheStatusText) {
    // Read through the fixture when the service asks, so it has to be set before start(). The
    // description then yields "registration 0".
    registration = 0;
    // No transport is passed and nothing is answered, so there is no daemon status for the notice
    // to draw on.
    make(false).start();
    EXPECT_EQ(service->controlNotice(), std::optional<std::string>("registration 0"));
    EXPECT_FALSE(service->controlNoticeIsInformational());
}

} // namespace
} // namespace ostrel::testing
