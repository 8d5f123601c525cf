#pragma once

// The one strict JSON helper set every module codes its documents with:
//  - required members must be present and not null, of the right JSON type;
//  - optional members may be absent or null (both read as empty) and are left out when empty;
//  - members a type does not name are ignored;
//  - integer members accept whole numbers only (a fraction fails);
//  - numbers that are not finite cannot be written.
// Decoding failures throw JsonDecodeError, encoding failures JsonEncodeError.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::json {

using Json = nlohmann::json;

class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a whole document; malformed text and invalid UTF-8 throw JsonDecodeError.
Json parse(std::string_view text);
Json parse(std::span<const std::uint8_t> bytes);

// Compact output. Throws JsonEncodeError on text that is not valid UTF-8.
std::string dump(const Json& value);

// Fails unless `value` is a JSON object; `what` names the document in the error.
const Json& expectObject(const Json& value, std::string_view what);

// Types a member can be read as. A type T with `static T fromJson(const Json&)` reads itself.
template <typename T>
struct Reader;

template <>
struct Reader<bool> {
    static bool read(const Json& v, std::string_view key);
};
template <>
struct Reader<std::string> {
    static std::string read(const Json& v, std::string_view key);
};
template <>
struct Reader<double> {
    static double read(const Json& v, std::string_view key);
};
template <>
struct Reader<std::int64_t> {
    static std::int64_t read(const Json& v, std::string_view key);
};
template <>
struct Reader<int> {
    static int read(const Json& v, std::string_view key);
};

template <typename T>
concept SelfDecoding = requires(const Json& j) {
    { T::fromJson(j) } -> std::same_as<T>;
};

template <typename T>
T readValue(const Json& v, std::string_view key);

template <typename T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& v, std::string_view key) {
        if (!v.is_array()) throw JsonDecodeError("member \"" + std::string(key) + "\" is not an array");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) out.push_back(readValue<T>(element, key));
        return out;
    }
};

// Dictionaries keyed by strings.
template <typename T, typename Compare>
struct Reader<std::map<std::string, T, Compare>> {
    static std::map<std::string, T, Compare> read(const Json& v, std::string_view key) {
        if (!v.is_object()) throw JsonDecodeError("member \"" + std::string(key) + "\" is not an object");
        std::map<std::string, T, Compare> out;
        for (const auto& [name, element] : v.items()) out.emplace(name, readValue<T>(element, key));
        return out;
    }
};

template <typename T>
T readValue(const Json& v, std::string_view key) {
    if (v.is_null()) throw JsonDecodeError("member \"" + std::string(key) + "\" is null");
    if constexpr (SelfDecoding<T>) {
        return T::fromJson(v);
    } else {
        return Reader<T>::read(v, key);
    }
}

// A required member: absent or null fails.
template <typename T>
T required(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) throw JsonDecodeError("missing member \"" + std::string(key) + "\"");
    return readValue<T>(*it, key);
}

// An optional member: absent or null is empty.
template <typename T>
std::optional<T> optional(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return readValue<T>(*it, key);
}

// Writing. Doubles must be finite; empty optionals are left out.
Json number(double value);

template <typename T>
Json writeValue(const T& value);

template <typename T>
concept SelfEncoding = requires(const T& t) {
    { t.toJson() } -> std::same_as<Json>;
};

template <typename T>
Json writeValue(const T& value) {
    if constexpr (SelfEncoding<T>) {
        return value.toJson();
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        return number(value);
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
        return Json(value);
    } else if constexpr (
        requires {
            typename T::value_type;
            value.begin();
        } &&
        !requires { typename T::mapped_type; }) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(writeValue(element));
        return out;
    } else {
        Json out = Json::object();
        for (const auto& [name, element] : value) out[name] = writeValue(element);
        return out;
    }
}

template <typename T>
void put(Json& object, std::string_view key, const T& value) {
    object[std::string(key)] = writeValue(value);
}

template <typename T>
void put(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = writeValue(*value);
}

} // namespace ostrel::json
