/*
 * Supplies the choices and texts for editing a fan rule and writes typed limits back to it. Limits
 * are kept in Celsius: thresholdText() converts for display, commitThreshold() converts back, and
 * both use the same number options, so shown text can be read in again.
 */
#include "Kaltro/Settings/RuleEditor.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/FanControl/FanRuleSourceLabels.hpp"
#include "Kaltro/Model/Localization.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

std::vector<RuleEditor::Choice> RuleEditor::fanChoices(const std::vector<FanReading>& fans) {
    std::vector<Choice> choices{{"all", localized("All Fans")}};
    for (const FanReading& fan : fans) choices.emplace_back("fan:" + std::to_string(fan.id), displayName(fan.name));
    return choices;
}

std::vector<int> RuleEditor::percentageChoices(int current) {
    std::vector<int> choices;
    for (int value = 5; value <= 100; value += 5) choices.push_back(value);
    // A value off the steps is slotted in so that it stays selectable: 33 lands between 30 and 35.
    if (std::find(choices.begin(), choices.end(), current) == choices.end())
        choices.insert(std::upper_bound(choices.begin(), choices.end(), current), current);
    return choices;
}

std::string RuleEditor::percentageTitle(int percentage) { return L("%lld%%", percentage); }

// offered_ is built from the other three members, so they must be declared before it.
RuleEditor::SourceChoices::SourceChoices(const MonitorStore& store, const OstrelSettings& settings)
    : rows_(store.sourceRows()), unidentified_(store.showUnmapped()),
      experimental_(settings.showExperimentalThermal.value_or(settings.showUnmapped)),
      // "highest" is always offered, so this list holds no saved entry.
      offered_(FanRuleSourceLabels::choices(rows_, "highest", unidentified_, experimental_)) {}

std::vector<RuleEditor::Choice> RuleEditor::SourceChoices::operator()(const std::string& selected) const {
    for (const Choice& choice : offered_)
        if (choice.first == selected) return offered_;
    // Reached when the selection is not in the prepared list; the choices are then built again
    // around it.
    return FanRuleSourceLabels::choices(rows_, selected, unidentified_, experimental_);
}

std::string RuleEditor::comparisonText(const FanRule& rule) {
    return localized(rule.inclusiveThreshold.value_or(false) ? "is at least" : "is above");
}

// The letter is a separate literal because a hex escape swallows following hex digits, and C and F
// are both hex digits.
std::string RuleEditor::unitSymbol(TemperatureUnit unit) {
    return unit == TemperatureUnit::fahrenheit ? "\xC2\xB0"
                                                 "F"
                                               : "\xC2\xB0"
                                                 "C";
}

double RuleEditor::shownThreshold(double celsius, TemperatureUnit unit) {
    return unit == TemperatureUnit::fahrenheit ? celsius * 9 / 5 + 32 : celsius;
}

namespace {
QLocale withoutGrouping(QLocale locale) {
    // Rejecting separators makes "1,000" in an English locale fail instead of reading as 1000.
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}
} // namespace

QString RuleEditor::thresholdText(double celsius, TemperatureUnit unit, const QLocale& locale) {
    return withoutGrouping(locale).toString(shownThreshold(celsius, unit), 'f', 0);
}

// Unusable text returns false and leaves the rule alone. A number outside the limits is stored at
// the nearest one and still returns true. Typing 212 in Fahrenheit stores 100.
bool RuleEditor::commitThreshold(const QString& text, const QLocale& locale, TemperatureUnit unit,
                                 const RuleBinding& binding) {
    bool ok = false;
    const double typed = withoutGrouping(locale).toDouble(text.trimmed(), &ok);
    if (!ok) return false;
    const double celsius = unit == TemperatureUnit::fahrenheit ? (typed - 32) * 5 / 9 : typed;
    // Must come before the clamp, which would let NaN through.
    if (!std::isfinite(celsius)) return false;
    FanRule rule = binding.get();
    rule.aboveCelsius = std::clamp(celsius, lowestLimit, highestLimit);
    binding.set(rule);
    return true;
}

} // namespace ostrel
