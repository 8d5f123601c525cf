// The Fan panel's rule lists, its transition time and daemon buttons, and one line of the rule editor.

#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Settings/FanPanelState.hpp"
#include "Kaltro/Settings/RuleEditor.hpp"
#include "Kaltro/Settings/RuleList.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Tests/Kaltro/App/StoreFixture.hpp"

#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

// The store is built in the constructor, so each test starts with one in place. The accessors
// return references into its current value; a test that compares across a change has to copy
// first.
struct FanPanelTest : StoreFixture {
    FanPanelTest() { make(); }

    SettingsStore& settings() { return store->settings(); }
    const std::vector<FanRule>& adapter() { return settings().value().adapterRules; }
    const std::vector<FanRule>& battery() { return settings().value().batteryRules; }
    // Both lists are replaced within a single edit, so the store is not handed a state with one
    // new and one old list.
    void setLists(std::vector<FanRule> adapterRules, std::vector<FanRule> batteryRules) {
        change([&](OstrelSettings& value) {
            value.adapterRules = std::move(adapterRules);
            value.batteryRules = std::move(batteryRules);
        });
    }
    // Gives a rule another id, so that == then compares the remaining fields only.
    static FanRule sameValues(FanRule rule, Uuid id) {
        rule.id = id;
        return rule;
    }

    // Starts on the adapter list; setBatteryRules(true) makes RuleList act on the battery list.
    SettingsWindowLayout layout;
};

TEST_F(FanPanelTest, AddingAppendsANewRuleToTheShownListOnly) {
    setLists({rule(60)}, {rule(70)});
    RuleList::add(settings(), layout);
    ASSERT_EQ(adapter().size(), 2u);
    // The id is drawn at random, so the expected rule borrows it from the one that was added.
    EXPECT_EQ(adapter().back(), RuleList::newRule(adapter().back().id));
    EXPECT_EQ(adapter().back().fan, "all");
    EXPECT_EQ(adapter().back().percentage, 100);
    EXPECT_EQ(adapter().back().source, "highest");
    EXPECT_EQ(adapter().back().aboveCelsius, 80);
    EXPECT_EQ(adapter().back().inclusiveThreshold, std::nullopt);
    EXPECT_EQ(battery().size(), 1u);

    layout.setBatteryRules(true);
    RuleList::add(settings(), layout);
    EXPECT_EQ(adapter().size(), 2u);
    EXPECT_EQ(battery().size(), 2u);
}

// The limit of 128 is the one normalized() cuts lists to, and it counts per list: a full adapter
// list leaves the battery list open.
TEST_F(FanPanelTest, AddingStopsAtTheListsCapacity) {
    // This vector constructor default-constructs each element, so the 127 rules have ids of their
    // own.
    setLists(std::vector<FanRule>(127), {});
    EXPECT_TRUE(RuleList::canAdd(settings(), layout));
    RuleList::add(settings(), layout);
    EXPECT_EQ(adapter().size(), 128u);
    EXPECT_FALSE(RuleList::canAdd(settings(), layout));
    layout.setBatteryRules(true);
    EXPECT_TRUE(RuleList::canAdd(settings(), layout));
}

// The copy replaces and does not append: two battery rules become the three shown ones. Order,
// fan, source and inclusiveThreshold carry over.
TEST_F(FanPanelTest, CopyingReplacesTheOtherListWithFreshIds) {
    FanRule inclusive = rule(45, 33);
    inclusive.inclusiveThreshold = true;
    inclusive.fan = "fan:1";
    inclusive.source = "sensor:TC0P";
    const std::vector<FanRule> shown{rule(60), inclusive, rule(90, 100)};
    setLists(shown, {rule(50), rule(55)});

    // The title names the destination, which is the list not on show.
    EXPECT_EQ(RuleList::copyTitle(layout.batteryRules()), "Copy to Battery");
    RuleList::copyToOther(settings(), layout);
    EXPECT_EQ(adapter(), shown);
    ASSERT_EQ(battery().size(), 3u);
    // The first check demands a new id; the second puts that id on the original, so the remaining
    // fields must match.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_NE(battery()[i].id, shown[i].id);
        EXPECT_EQ(battery()[i], sameValues(shown[i], battery()[i].id));
    }

    // From an empty list the other one empties too.
    setLists({}, shown);
    RuleList::copyToOther(settings(), layout);
    EXPECT_TRUE(battery().empty());
    layout.setBatteryRules(true);
    EXPECT_EQ(RuleList::copyTitle(layout.batteryRules()), "Copy to Power Adapter");
}

TEST_F(FanPanelTest, ABindingFollowsItsIdInTheListItWasMadeFor) {
    const FanRule first = rule(60), second = rule(70);
    setLists({first, second}, {second});
    // The binding keeps the list and the rule's id, not its index.
    const RuleBinding binding = RuleList::bindingForRule(settings(), layout, second.id);
    layout.setBatteryRules(true); // the row keeps editing the list it was built for

    // A rule inserted before it moves it; the binding still finds it by id.
    setLists({rule(40), first, second}, {second});
    FanRule edited = binding.get();
    EXPECT_EQ(edited, second);
    edited.percentage = 85;
    // The rule has moved from index 1 to 2. A write by the old index would hit first, and a write
    // to the shown list would hit the battery rule with the same id; the checks below rule out
    // both.
    binding.set(edited);
    EXPECT_EQ(adapter()[2].percentage, 85);
    EXPECT_EQ(battery().front(), second);
    EXPECT_EQ(adapter()[1], first);
}

// A row can outlive its rule for a moment. Reading then yields a new rule's default values under
// the old id, and writing must not bring the rule back.
TEST_F(FanPanelTest, ABindingWhoseRuleWasRemovedReadsThePlaceholderAndDropsWrites) {
    const FanRule kept = rule(60), removed = rule(70);
    setLists({kept, removed}, {rule(50)});
    layout.setBatteryRules(false);
    const RuleBinding binding = RuleList::bindingForRule(settings(), layout, removed.id);
    RuleList::remove(settings(), layout, removed.id);
    ASSERT_EQ(adapter(), std::vector<FanRule>{kept});

    // A copy, not a reference: it has to keep the state from before the write. Comparing the whole
    // value also covers the battery list.
    const OstrelSettings before = settings().value();
    EXPECT_EQ(binding.get(), RuleList::newRule(removed.id));
    FanRule write = binding.get();
    write.percentage = 5;
    binding.set(write);
    EXPECT_EQ(settings().value(), before);
}

// The same id may appear in both lists, so removal has to go by the shown list as well as by id.
TEST_F(FanPanelTest, RemovingOnTheBatterySegmentLeavesTheAdapterList) {
    const FanRule shared = rule(60);
    setLists({shared, rule(70)}, {shared, rule(80)});
    layout.setBatteryRules(true);
    RuleList::remove(settings(), layout, shared.id);
    EXPECT_EQ(adapter().size(), 2u);
    EXPECT_EQ(battery().size(), 1u);
}

// Values are rounded and then held within 1-120: 7.6 gives 8, 0 gives 1 and 500 gives 120. Each
// case stores something other than the one before it, so a setter that did nothing would fail. The
// text has no singular form.
TEST_F(FanPanelTest, TheTransitionTimeIsStoredWholeWithinItsRange) {
    const struct {
        double moved;
        double stored;
        std::string text;
    } cases[] = {{1, 1, "1 secs"}, {120, 120, "120 secs"}, {7.6, 8, "8 secs"}, {0, 1, "1 secs"}, {500, 120, "120 secs"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        FanPanelState::setRamp(settings(), c.moved);
        EXPECT_EQ(settings().value().fanRampSeconds, c.stored);
        EXPECT_EQ(FanPanelState::rampText(settings().value().fanRampSeconds), c.text);
    }
}

TEST_F(FanPanelTest, TheEnableButtonApprovesWhileTheDaemonAwaitsApproval) {
    int approved = 0, installed = 0;
    FanControlEnvironment env = environment();
    // The callback must be replaced before the service is built, since the service is constructed
    // from this environment.
    env.installRegistration = [&] { ++installed; };
    FanControlService client(nullptr, env);
    const auto approve = [&] { ++approved; };

    // Set after the client exists, so registrationStatus() has to pick up the current value. With
    // 2 the button runs the approve callback alone; with 3 it installs and leaves approve
    // untouched.
    registration = 2;
    EXPECT_EQ(FanPanelState::enableTitle(client.registrationStatus()), "Approve in macOS\xE2\x80\xA6");
    FanPanelState::enable(client, approve);
    EXPECT_EQ(approved, 1);
    EXPECT_EQ(installed, 0);

    registration = 3;
    EXPECT_EQ(FanPanelState::enableTitle(client.registrationStatus()), "Enable Fan Control\xE2\x80\xA6");
    FanPanelState::enable(client, approve);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(approved, 1);
}

// Before start(), refresh() leaves the status text as it was, even though the registration can be
// read. Afterwards the same call reports the registration and the service is not ready.
TEST_F(FanPanelTest, RefreshWaitsForTheServiceAndShowsAnUnreachableRegistration) {
    registration = 3;
    FanControlService client(nullptr, environment());
    const std::string before = client.status();
    client.refresh();
    EXPECT_EQ(client.status(), before);

    client.start();
    registration = 4;
    client.refresh();
    EXPECT_FALSE(client.ready());
    EXPECT_EQ(client.status(), "registration 4");
}

// Lists longer than the daemon takes stay in the settings and are sent whole; the daemon's refusal
// is what the user sees.
TEST_F(FanPanelTest, ThirtyThreeRulesAreSentAndTheDaemonsRefusalShowsAsTheCommandError) {
    // 32 rules are still accepted, so the policy running before the addition is a valid one to
    // fall back on.
    setLists(std::vector<FanRule>(32), {});
    store->startServices();
    answer("status", daemonStatus());
    store->fanControl().select(FanControlPreset::automaticMaximum, true);
    // The reply echoes the policy just sent, which makes it the one the daemon reports as running.
    answer("apply", daemonStatus(store->fanControl().sentPolicy()));
    // Copied now, because adding a rule sends another policy and sentPolicy() would then return
    // that one.
    const FanPolicy running = *store->fanControl().sentPolicy();

    RuleList::add(settings(), layout);
    // Lets the pending work run, so that the changed list has gone out as a new apply request
    // before the body is read.
    drain();
    EXPECT_EQ(adapter().size(), 33u);
    // Sent whole: the request holds all 33 (it no longer passes the daemon's check).
    const auto& body = daemon->last("apply").body;
    EXPECT_EQ(json::parse(std::string(body.begin(), body.end())).at("policy").at("rules").size(), 33u);
    // A refusal reports the old policy together with an error text. Afterwards the settings hold
    // 33 rules while the daemon keeps running 32.
    FanHelperStatus refused = daemonStatus(running);
    refused.commandError = "Invalid Ostrel rules";
    answer("apply", refused);
    EXPECT_EQ(store->fanControl().commandError(), OstrelCopy::fanMessage("Invalid Ostrel rules"));
    EXPECT_EQ(store->fanControl().helperStatus()->policy, running);
}

// Reuses the fixture under a second suite name, so the editor tests can be filtered on their own.
struct RuleEditorTest : FanPanelTest {};

// Text is read in the given locale and unit, converted to Celsius and clamped to 40-105: 100 in
// Fahrenheit is about 37.8, is stored as 40 and shows as 104. A group separator, infinity, NaN,
// overflow or empty text writes nothing. Rounding affects the display only: 72.5 is stored as
// typed and shown as 73.
TEST_F(RuleEditorTest, TheThresholdIsTypedInTheDisplayUnitAndStoredClampedInCelsius) {
    // Fixed locales keep the decimal sign independent of the machine the test runs on.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const struct {
        TemperatureUnit unit;
        QLocale locale;
        QString typed;
        double stored; // 80 is the rule's limit before: unchanged
        QString shown;
    } cases[] = {
        {TemperatureUnit::fahrenheit, english, "200", (200.0 - 32) * 5 / 9, "200"},
        {TemperatureUnit::fahrenheit, english, "100", 40, "104"},
        {TemperatureUnit::celsius, english, "30", 40, "40"},
        {TemperatureUnit::celsius, english, "120", 105, "105"},
        {TemperatureUnit::celsius, english, " 72.5 ", 72.5, "73"},
        {TemperatureUnit::celsius, german, "72,5", 72.5, "73"},
        {TemperatureUnit::celsius, english, "1,000", 80, "80"},
        {TemperatureUnit::celsius, english, "abc", 80, "80"},
        {TemperatureUnit::celsius, english, "inf", 80, "80"},
        {TemperatureUnit::celsius, english, "nan", 80, "80"},
        {TemperatureUnit::celsius, english, "", 80, "80"},
        {TemperatureUnit::fahrenheit, english, "1e400", 80, "176"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // A fresh rule starts at 80, so an unchanged 80 after the commit means the text was
        // rejected.
        const FanRule original = RuleList::newRule();
        setLists({original}, {});
        change([&](OstrelSettings& value) { value.temperatureUnit = c.unit; });
        const RuleBinding binding = RuleList::bindingForRule(settings(), layout, original.id);
        const bool wrote = RuleEditor::commitThreshold(c.typed, c.locale, c.unit, binding);
        EXPECT_EQ(wrote, c.stored != 80);
        // The conversion from Fahrenheit divides by 9, so the result is compared with a small
        // tolerance.
        EXPECT_NEAR(adapter().front().aboveCelsius, c.stored, 1e-9);
        // The text is made from the stored value, not from what was typed, so a clamped entry
        // shows its corrected number.
        EXPECT_EQ(RuleEditor::thresholdText(adapter().front().aboveCelsius, c.unit, c.locale), c.shown);
        // The literals are split because a hex escape takes in every hex digit that follows, and C
        // and F are hex digits.
        EXPECT_EQ(RuleEditor::unitSymbol(c.unit), c.unit == TemperatureUnit::celsius ? "\xC2\xB0"
                                                                                       "C"
                                                                                     : "\xC2\xB0"
                                                                                       "F");
    }
}

TEST_F(RuleEditorTest, ThePercentageChoicesKeepTheCurrentValueInItsPlace) {
    std::vector<int> multiples;
    for (int p = 5; p <= 100; p += 5) multiples.push_back(p);
    EXPECT_EQ(RuleEditor::percentageChoices(50), multiples);

    std::vector<int> with33 = multiples;
    // 5 to 30 fill indexes 0 to 5, so 33 belongs at index 6, just before 35. A multiple of five
    // such as 50 adds no second entry, and 3 goes in front of 5.
    with33.insert(with33.begin() + 6, 33);
    EXPECT_EQ(RuleEditor::percentageChoices(33), with33);
    EXPECT_EQ(RuleEditor::percentageChoices(3).front(), 3);
    EXPECT_EQ(RuleEditor::percentageTitle(35), "35%");
}

TEST_F(RuleEditorTest, TheFanChoicesFollowTheSnapshotAndTheComparisonFollowsTheRule) {
    EXPECT_EQ(RuleEditor::fanChoices({}), (std::vector<RuleEditor::Choice>{{"all", "All Fans"}}));
    FanReading left = fan(0, 2000), right = fan(1, 2100);
    left.name = "Left Side";
    EXPECT_EQ(RuleEditor::fanChoices({left, right}),
              (std::vector<RuleEditor::Choice>{{"all", "All Fans"}, {"fan:0", "Left Side"}, {"fan:1", "Fan 1"}}));

    FanRule r = RuleList::newRule();
    EXPECT_EQ(RuleEditor::comparisonText(r), "is above");
    // Unset and false read the same; only an explicit true changes the wording.
    r.inclusiveThreshold = false;
    EXPECT_EQ(RuleEditor::comparisonText(r), "is above");
    r.inclusiveThreshold = true;
    EXPECT_EQ(RuleEditor::comparisonText(r), "is at least");
    EXPECT_EQ(RuleEditor::thresholdText(80, TemperatureUnit::fahrenheit, QLocale::c()), "176");
}

// A rule may name a sensor that is not offered. Its id is then appended, so that opening the
// editor does not silently change the rule's source.
TEST_F(RuleEditorTest, ASourceThatIsNoLongerOfferedStaysAsASavedChoice) {
    const RuleEditor::SourceChoices sources(*store, settings().value());
    const auto offered = sources("highestCPU");
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front().first, "highestCPUGPU");
    const auto saved = sources("sensor:GONE");
    // One more entry than for "highestCPU" also shows that this id was itself on offer and needed
    // no extra row.
    EXPECT_EQ(saved.size(), offered.size() + 1);
    EXPECT_EQ(saved.back().first, "sensor:GONE");
}

} // namespace
} // namespace ostrel::testing
