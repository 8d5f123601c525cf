/*
 * Finds translated wording and fills arguments into it. Installing a language swaps one shared
 * pointer to an immutable table, so a lookup keeps the table it loaded even when a swap happens
 * meanwhile. The L template looks up the text first and then hands it to the format function. The
 * name lookup takes its translator as a parameter and tries smaller keys when the whole name has
 * no translation.
 */
#include "Kaltro/Model/Localization.hpp"

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

namespace ostrel {

namespace {

// Created on first use and filled with an empty table, so a lookup made before any language is
// installed finds a valid pointer.
std::atomic<std::shared_ptr<const LocalizationTable>>& currentTable() {
    static std::atomic<std::shared_ptr<const LocalizationTable>> table{std::make_shared<const LocalizationTable>()};
    return table;
}

constexpr std::string_view separator = " \xC2\xB7 ";

} // namespace

void setLocalizationTable(LocalizationTable table) {
    currentTable().store(std::make_shared<const LocalizationTable>(std::move(table)));
}

std::string localized(std::string_view english) {
    auto table = currentTable().load();
    if (!table->empty()) {
        auto it = table->find(std::string(english));
        if (it != table->end()) return it->second;
    }
    return std::string(english);
}

namespace detail {

std::string format(std::string_view text, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign at the very end has nothing after it to read, so it is copied as text.
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        std::size_t j = i + 1;
        if (text[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // Optional position "n$".
        std::size_t position = 0;
        std::size_t k = j;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') position = position * 10 + (text[k++] - '0');
        bool positional = k > j && k < text.size() && text[k] == '$';
        if (positional) j = k + 1;
        std::size_t end = j;
        while (end < text.size() && text[end] == 'l') ++end;
        // Copying just the percent sign lets the loop copy the rest as plain text, and no argument
        // is used up: "50% off" stays as it is.
        if (end >= text.size() || (text[end] != '@' && text[end] != 'd' && text[end] != 'i' && text[end] != 'u')) {
            out += text[i]; // not a directive we fill: keep it as it stands
            continue;
        }
        // Positions count from one and leave the running counter alone: "%2$@ %1$@" with A and B
        // gives "B A". Position 0 wraps to a huge index, so like a missing argument it adds
        // nothing.
        std::size_t index = positional ? position - 1 : next++;
        if (index < arguments.size()) out += arguments[index];
        i = end;
    }
    return out;
}

} // namespace detail

namespace {

// A decimal integer with an optional sign that fits 64 bits.
std::optional<long long> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    // from_chars takes no leading '+'.
    std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    auto [ptr, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (ec != std::errc() || ptr != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

} // namespace

std::string displayName(std::string_view name, const Translate& translate) {
    if (name.find(separator) != std::string_view::npos) {
        std::string out;
        std::size_t start = 0;
        while (true) {
            std::size_t at = name.find(separator, start);
            out += displayName(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start),
                               translate);
            if (at == std::string_view::npos) break;
            out += separator;
            start = at + separator.size();
        }
        return out;
    }
    // "Fan 2" is tried whole first. If that comes back unchanged, "Fan" is translated and the
    // number put back after it.
    std::string whole = translate(name);
    if (whole != name) return whole;
    std::size_t space = name.rfind(' ');
    if (space != std::string_view::npos) {
        if (auto number = decimalInteger(name.substr(space + 1))) {
            std::string_view stem = name.substr(0, space);
            std::string translated = translate(stem);
            if (translated != stem) return translated + " " + std::to_string(*number);
        }
    }
    return std::string(name);
}

} // namespace ostrel
