/*
 * Reads and edits the two rule lists kept in the settings value, one for battery and one for the
 * adapter, with a flag choosing between them. Readers look straight into the store's value.
 * Writers copy the whole value, change one list in the copy and pass it to setValue, so a change
 * reaches the store in one step. A row works through a RuleBinding, which searches its list again
 * on each get or set and keeps no pointer into it.
 */
#include "Kaltro/Settings/RuleList.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"

#include <algorithm>

namespace ostrel {

FanRule RuleBinding::get() const {
    for (const FanRule& rule : RuleList::rules(settings_->value(), battery_))
        if (rule.id == id_) return rule;
    return RuleList::newRule(id_);
}

void RuleBinding::set(const FanRule& rule) const {
    const auto& current = RuleList::rules(settings_->value(), battery_);
    const auto found = std::find_if(current.begin(), current.end(), [&](const FanRule& r) { return r.id == id_; });
    if (found == current.end()) return;
    // The position is carried over as an index because the iterator belongs to the stored list,
    // not to the copy made next, which has the same order.
    const auto index = static_cast<std::size_t>(found - current.begin());
    OstrelSettings value = settings_->value();
    RuleList::rules(value, battery_)[index] = rule;
    settings_->setValue(std::move(value));
}

const std::vector<FanRule>& RuleList::rules(const OstrelSettings& settings, bool battery) {
    return battery ? settings.batteryRules : settings.adapterRules;
}

std::vector<FanRule>& RuleList::rules(OstrelSettings& settings, bool battery) {
    return battery ? settings.batteryRules : settings.adapterRules;
}

FanRule RuleList::newRule(Uuid id) {
    FanRule rule;
    rule.id = id;
    return rule;
}

RuleBinding RuleList::bindingForRule(SettingsStore& settings, const SettingsWindowLayout& layout, Uuid id) {
    return RuleBinding(settings, id, layout.batteryRules());
}

// True with 127 rules, false with 128. add does not test this itself.
bool RuleList::canAdd(const SettingsStore& settings, const SettingsWindowLayout& layout) {
    return rules(settings.value(), layout.batteryRules()).size() < capacity;
}

void RuleList::add(SettingsStore& settings, const SettingsWindowLayout& layout) {
    OstrelSettings value = settings.value();
    rules(value, layout.batteryRules()).push_back(newRule());
    settings.setValue(std::move(value));
}

void RuleList::copyToOther(SettingsStore& settings, const SettingsWindowLayout& layout) {
    const bool battery = layout.batteryRules();
    std::vector<FanRule> copies = rules(settings.value(), battery);
    for (FanRule& rule : copies) rule.id = newRuleId();
    OstrelSettings value = settings.value();
    // The other list is overwritten, not extended, so it ends up as long as the shown one.
    rules(value, !battery) = std::move(copies);
    settings.setValue(std::move(value));
}

std::string RuleList::copyTitle(bool battery) { return localized(battery ? "Copy to Power Adapter" : "Copy to Battery"); }

void RuleList::remove(SettingsStore& settings, const SettingsWindowLayout& layout, Uuid id) {
    OstrelSettings value = settings.value();
    std::erase_if(rules(value, layout.batteryRules()), [&](const FanRule& rule) { return rule.id == id; });
    settings.setValue(std::move(value));
}

} // namespace ostrel
