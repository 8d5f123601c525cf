#pragma once

// The Fan panel's two rule lists as the panel edits them. A rule is always addressed by its id, never
// by its place in the list, so a row that outlives its rule cannot write into another one. Every
// change is made on a copy of the whole settings value and assigned to the store, which normalizes
// and saves it.
//
// Main thread only.

#include "Kaltro/Model/OstrelSettings.hpp"
#include "Platform/Foundation/Uuid.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {

class SettingsStore;
class SettingsWindowLayout;

// One row's view of its rule: the list is the one shown when the binding was made.
class RuleBinding {
public:
    RuleBinding(SettingsStore& settings, Uuid id, bool battery) : settings_(&settings), id_(id), battery_(battery) {}

    // The stored rule, or the placeholder when the id is gone.
    FanRule get() const;
    // Replaces the rule with the bound id; dropped when there is none.
    void set(const FanRule& rule) const;

    Uuid id() const { return id_; }
    bool battery() const { return battery_; }

private:
    SettingsStore* settings_;
    Uuid id_;
    bool battery_;
};

struct RuleList {
    RuleList() = delete;

    static constexpr std::size_t capacity = 128;

    static const std::vector<FanRule>& rules(const OstrelSettings& settings, bool battery);
    static std::vector<FanRule>& rules(OstrelSettings& settings, bool battery);
    // A new rule: all fans at 100 % when the highest temperature is above 80 °C.
    static FanRule newRule(Uuid id = newRuleId());

    static RuleBinding bindingForRule(SettingsStore& settings, const SettingsWindowLayout& layout, Uuid id);
    static bool canAdd(const SettingsStore& settings, const SettingsWindowLayout& layout);
    // Appends a new rule to the shown list.
    static void add(SettingsStore& settings, const SettingsWindowLayout& layout);
    // Replaces the other list with copies of the shown one under fresh ids.
    static void copyToOther(SettingsStore& settings, const SettingsWindowLayout& layout);
    static std::string copyTitle(bool battery);
    // Removes every rule with `id` from the shown list.
    static void remove(SettingsStore& settings, const SettingsWindowLayout& layout, Uuid id);
};

} // namespace ostrel
