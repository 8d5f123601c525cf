#pragma once

// One table per enumeration from case to raw value. A specialisation of RawValues<E> provides
// `static constexpr std::array<std::pair<E, std::string_view>, N> table` in declaration order;
// the helpers below read it. Texts convert to a case only on an exact, case-sensitive match.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace ostrel {

template <typename E>
struct RawValues;

template <typename E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [item, raw] : RawValues<E>::table)
        if (item == value) return raw;
    return {};
}

template <typename E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [item, text] : RawValues<E>::table)
        if (text == raw) return item;
    return std::nullopt;
}

// Every case, in declaration order.
template <typename E>
constexpr auto allCases() {
    std::array<E, RawValues<E>::table.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = RawValues<E>::table[i].first;
    return cases;
}

} // namespace ostrel
