#pragma once

// Localized wording. English texts are the keys; with no translation installed (or none for a
// text) the English text itself is shown. The table is process-wide and may be swapped from any
// thread: readers take a reference-counted snapshot, so a lookup never sees a half-built table.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace ostrel {

using LocalizationTable = std::unordered_map<std::string, std::string>;

// Installs the translations of the user's language; an empty table restores English.
void setLocalizationTable(LocalizationTable table);

// The translation of `english`, or `english` when there is none.
std::string localized(std::string_view english);

namespace detail {
// Fills "%@" (and "%d", "%ld", "%lld", "%i", "%u", "%lu") in order, "%n$@" by position, "%%" as "%".
std::string format(std::string_view format, const std::vector<std::string>& arguments);

inline std::string argumentText(std::string_view text) { return std::string(text); }
inline std::string argumentText(const std::string& text) { return text; }
inline std::string argumentText(const char* text) { return text; }
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string argumentText(T value) {
    return std::to_string(value);
}
} // namespace detail

// Localizes the format, then fills in the arguments (texts and whole numbers).
template <typename... Args>
std::string L(std::string_view format, const Args&... arguments) {
    return detail::format(localized(format), {detail::argumentText(arguments)...});
}

using Translate = std::function<std::string(std::string_view)>;

// The name of a sensor or fan as shown: parts joined by " · " are translated one by one, and a
// name ending in a number is translated without it when only its stem has a translation.
std::string displayName(std::string_view name, const Translate& translate = localized);

} // namespace ostrel
