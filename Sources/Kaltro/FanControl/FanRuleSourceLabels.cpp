/*
 * Builds the list a fan rule's source picker offers, as pairs of stored identifier and visible
 * title. `choices` filters the sensor rows, orders the remaining ones with `naturalCompare`,
 * numbers equal titles and appends them to the six aggregates. The selected identifier matters
 * twice: it keeps a switched-off sensor on offer, and it gets a substitute entry when no choice
 * matches it.
 */
#include "Kaltro/FanControl/FanRuleSourceLabels.hpp"

#include "Kaltro/Model/Localization.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace ostrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Keeps one index per string, because equal numbers can differ in length: "07" and "7" are equal
// here, so a result of 0 does not mean identical strings. A digit against a non-digit is compared
// as a character.
int naturalCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            // Compare by value without converting: strip leading zeros, then length, then digits.
            std::size_t startA = i, startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            // At least one digit survives the stripping, so "000" becomes "0". "9" sorts before
            // "10" because 1 digit is fewer than 2; "12" before "15" by text. A run of any length
            // works, as nothing is converted to an integer.
            const std::size_t lengthA = endA - startA, lengthB = endB - startB;
            if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
            if (int c = a.substr(startA, lengthA).compare(b.substr(startB, lengthB)); c != 0) return c < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // `tolower` is undefined for a negative `char`, hence the cast for bytes above 127.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<FanRuleSourceLabels::Choice> FanRuleSourceLabels::choices(const std::vector<MenuTemperatureRow>& rows,
                                                                      std::string_view selected, bool includeUnidentified,
                                                                      std::optional<bool> includeExperimental) {
    std::vector<Choice> result{
        {"highestCPUGPU", localized("Highest CPU/GPU")}, {"highest", localized("Any identified sensor")},
        {"highestCPU", localized("Highest CPU")},        {"averageCPU", localized("Average CPU")},
        {"highestGPU", localized("Highest GPU")},        {"averageGPU", localized("Average GPU")},
    };
    // Left unset, the experimental switch follows the unidentified one.
    const bool experimental = includeExperimental.value_or(includeUnidentified);

    std::vector<const MenuTemperatureRow*> offered;
    for (const MenuTemperatureRow& row : rows) {
        const SensorReading& sensor = row.sensor;
        // The battery gauge repeats the battery's own temperature: never a source, not even a saved one.
        if (sensor.isDiagnosticOnly()) continue;
        bool offer = true;
        // Tested before `isUnmapped`, so a sensor that is both obeys the experimental switch.
        if (sensor.isExperimentalThermal()) offer = experimental;
        else if (sensor.isUnmapped()) offer = includeUnidentified;
        if (!offer && "sensor:" + row.id == selected) offer = true;
        if (offer) offered.push_back(&row);
    }

    // Identified sensors come first, then by group, name and finally id, so names that compare
    // equal still get a fixed order and keep their numbers.
    std::stable_sort(offered.begin(), offered.end(), [](const MenuTemperatureRow* a, const MenuTemperatureRow* b) {
        if (a->sensor.isUnmapped() != b->sensor.isUnmapped()) return !a->sensor.isUnmapped();
        if (a->sensor.group != b->sensor.group) return a->sensor.group < b->sensor.group;
        if (int c = naturalCompare(a->sensor.name, b->sensor.name); c != 0) return c < 0;
        return a->id < b->id;
    });

    std::vector<std::string> titles;
    titles.reserve(offered.size());
    std::map<std::string, int> counts;
    for (const MenuTemperatureRow* row : offered) {
        const bool named = row->sensor.isExperimentalThermal() || !row->sensor.isUnmapped();
        titles.push_back(named ? displayName(row->sensor.name) : localized("Unidentified sensor"));
        ++counts[titles.back()];
    }
    std::map<std::string, int> running;
    for (std::size_t index = 0; index < offered.size(); ++index) {
        std::string title = titles[index];
        // Two sensors titled "Fan" become "Fan 1" and "Fan 2"; a title that occurs once stays
        // bare.
        if (counts[title] > 1) title += " " + std::to_string(++running[title]);
        result.emplace_back("sensor:" + offered[index]->id, std::move(title));
    }

    // A saved sensor left out above, such as a diagnostic one, also ends here. An unknown
    // identifier without the prefix gets no entry.
    const bool present = std::any_of(result.begin(), result.end(), [&](const Choice& c) { return c.first == selected; });
    if (!present && selected.substr(0, 7) == "sensor:")
        result.emplace_back(std::string(selected), localized("Saved sensor (unavailable)"));
    return result;
}

} // namespace ostrel
