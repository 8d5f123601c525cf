/*
 * Reads typed values out of loosely structured JSON records without throwing for a wrong shape.
 * Each reader looks the key up through member() and passes the value to a strict converter, so a
 * missing key and a value of the wrong kind give the same empty result. The callers' checks rest
 * on this: a bad record fails a comparison.
 */
#include "OstrelUpdateCore/UpdateRecord.hpp"

#include <cmath>

namespace ostrel::update {

namespace {

// The pointer refers into `object` and is good only while that object lives unchanged.
const json::Json* member(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> asNumber(const json::Json& value) {
    if (!value.is_number()) return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::int64_t> asInteger(const json::Json& value) {
    if (!value.is_number()) return std::nullopt;
    try {
        // The reader signals a number it cannot take as this integer type by throwing; that
        // becomes nothing here.
        return json::Reader<std::int64_t>::read(value, "");
    } catch (const json::JsonDecodeError&) {
        return std::nullopt;
    }
}

template <typename T, typename Convert>
std::optional<std::vector<T>> list(const json::Json& object, std::string_view key, Convert convert) {
    const auto* value = member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        auto converted = convert(element);
        // One bad element voids the whole list; skipping it would shift later values to the wrong
        // fan. An empty array still gives an empty list, which differs from nothing.
        if (!converted) return std::nullopt;
        out.push_back(*converted);
    }
    return out;
}

} // namespace

std::optional<double> number(const json::Json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value ? asNumber(*value) : std::nullopt;
}

std::optional<std::int64_t> integer(const json::Json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value ? asInteger(*value) : std::nullopt;
}

std::optional<bool> boolean(const json::Json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::vector<double>> numbers(const json::Json& object, std::string_view key) {
    return list<double>(object, key, asNumber);
}

std::optional<std::vector<std::int64_t>> integers(const json::Json& object, std::string_view key) {
    return list<std::int64_t>(object, key, asInteger);
}

bool fresh(const json::Json& record, double now) {
    auto at = number(record, "at");
    // With "at" 100, a `now` of 100.5 passes; 101 is too late and 99.9 puts the record in the
    // future.
    return at && std::isfinite(now) && *at <= now && now - *at < 1;
}

} // namespace ostrel::update
