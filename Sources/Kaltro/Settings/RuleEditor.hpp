#pragma once

// What one line of the rule list offers and how its threshold field reads and writes: the fan,
// percentage and source choices, the comparison text, and the limit in the display unit. The field's
// text is read with the locale's number format without grouping; text that does not read as a finite
// number leaves the rule alone, and a value outside 40…105 °C is stored clamped.
//
// Main thread only.

#include "FanCore/MenuSensorProfile.hpp"
#include "FanCore/Telemetry.hpp"
#include "Kaltro/Model/OstrelSettings.hpp"
#include "Kaltro/Settings/RuleList.hpp"

#include <QLocale>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace ostrel {

class MonitorStore;

struct RuleEditor {
    RuleEditor() = delete;

    using Choice = std::pair<std::string, std::string>; // identifier, title

    static constexpr double lowestLimit = 40;
    static constexpr double highestLimit = 105;

    // "All Fans", then one choice per fan of the snapshot in its order.
    static std::vector<Choice> fanChoices(const std::vector<FanReading>& fans);
    // Every multiple of 5 up to 100, and the current value where it falls.
    static std::vector<int> percentageChoices(int current);
    static std::string percentageTitle(int percentage);
    // The source choices of every line of a list, from one reading of the store: the offered sources
    // are worked out once, and again only for a line whose source they no longer hold.
    class SourceChoices {
    public:
        SourceChoices(const MonitorStore& store, const OstrelSettings& settings);
        std::vector<Choice> operator()(const std::string& selected) const;

    private:
        std::vector<MenuTemperatureRow> rows_;
        bool unidentified_;
        bool experimental_;
        std::vector<Choice> offered_;
    };
    static std::string comparisonText(const FanRule& rule);
    static std::string unitSymbol(TemperatureUnit unit);

    static double shownThreshold(double celsius, TemperatureUnit unit);
    // The locale's number format with no grouping and no fraction digits.
    static QString thresholdText(double celsius, TemperatureUnit unit, const QLocale& locale);
    // Stores the typed limit through the binding; false when the text left the rule unchanged.
    static bool commitThreshold(const QString& text, const QLocale& locale, TemperatureUnit unit,
                                const RuleBinding& binding);
};

} // namespace ostrel
