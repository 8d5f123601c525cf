#pragma once

// Typed XPC values and their wire form.
//
// A value is a Boolean, a 64-bit integer, a string (UTF-8, no NUL), data, an array or a dictionary
// keyed by strings. The decoder is strict because the daemon reads messages from any local user: every
// value carries a type tag, every length is checked against what is left before anything is copied,
// dictionary keys must be unique and ascending, nesting is bounded and no byte may trail the value.
//
// Values are plain data; the functions keep no state and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::xpc {

using Data = std::vector<std::uint8_t>;

class Object;
using Array = std::vector<Object>;
using Dictionary = std::map<std::string, Object, std::less<>>;

class Object {
public:
    using Storage = std::variant<bool, std::int64_t, std::string, Data, Array, Dictionary>;

    Object() : storage_(Dictionary{}) {}
    Object(bool value) : storage_(value) {}                           // NOLINT: values convert freely
    Object(std::int64_t value) : storage_(value) {}                   // NOLINT
    Object(int value) : storage_(static_cast<std::int64_t>(value)) {} // NOLINT
    Object(std::string value) : storage_(std::move(value)) {}         // NOLINT
    Object(const char* value) : storage_(std::string(value)) {}       // NOLINT
    Object(Data value) : storage_(std::move(value)) {}                // NOLINT
    Object(Array value) : storage_(std::move(value)) {}               // NOLINT
    Object(Dictionary value) : storage_(std::move(value)) {}          // NOLINT

    // The value when it is of that type, otherwise null: types never convert into one another.
    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* int64() const { return std::get_if<std::int64_t>(&storage_); }
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const Data* data() const { return std::get_if<Data>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

    const Storage& storage() const { return storage_; }
    bool operator==(const Object&) const = default;

private:
    Storage storage_;
};

// The value under `key`, or null when there is none.
const Object* find(const Dictionary& dictionary, std::string_view key);

// The deepest nesting of arrays and dictionaries the decoder accepts (the outermost counts as 1).
inline constexpr int maxDepth = 16;

Data encode(const Object& value);
// Nothing unless `bytes` is exactly one well-formed value.
std::optional<Object> decode(std::span<const std::uint8_t> bytes);

} // namespace ostrel::xpc
