/*
 * Checks JSON values strictly on the way in and out, and turns the library's exceptions into this
 * module's two error types. The readers test the stored type before converting, because the
 * library's own get would convert between number types silently.
 */
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw JsonDecodeError(error.what());
    }
}

Json parse(std::span<const std::uint8_t> bytes) {
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        throw JsonDecodeError(error.what());
    }
}

std::string dump(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& error) {
        throw JsonEncodeError(error.what());
    }
}

const Json& expectObject(const Json& value, std::string_view what) {
    if (!value.is_object()) throw JsonDecodeError(std::string(what) + " is not a JSON object");
    return value;
}

namespace {

// Being noreturn, it lets a reader end in this call without returning a value.
[[noreturn]] void wrongType(std::string_view key, const char* expected) {
    throw JsonDecodeError("member \"" + std::string(key) + "\" is not " + expected);
}

} // namespace

bool Reader<bool>::read(const Json& v, std::string_view key) {
    if (!v.is_boolean()) wrongType(key, "a boolean");
    return v.get<bool>();
}

std::string Reader<std::string>::read(const Json& v, std::string_view key) {
    if (!v.is_string()) wrongType(key, "a string");
    return v.get<std::string>();
}

// Whole numbers pass too: 3 reads as 3.0.
double Reader<double>::read(const Json& v, std::string_view key) {
    if (!v.is_number()) wrongType(key, "a number");
    return v.get<double>();
}

std::int64_t Reader<std::int64_t>::read(const Json& v, std::string_view key) {
    if (v.is_number_integer()) {
        // The library keeps non-negative parsed integers as unsigned, and 9223372036854775808
        // would turn negative in the conversion below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            wrongType(key, "a 64-bit integer");
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // A whole number written with a fraction part ("3.0") still is an integer; 3.5 is not.
        double d = v.get<double>();
        // The upper bound is exclusive because 2^63 is exact as a double but does not fit; -2^63
        // does.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    wrongType(key, "an integer");
}

int Reader<int>::read(const Json& v, std::string_view key) {
    std::int64_t value = Reader<std::int64_t>::read(v, key);
    // Going through the 64-bit reader accepts 3.0 here as well, while 3000000000 is refused rather
    // than cut.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        wrongType(key, "a 32-bit integer");
    return static_cast<int>(value);
}

Json number(double value) {
    // The library would write such a number as null, which a required member refuses when read
    // back.
    if (!std::isfinite(value)) throw JsonEncodeError("cannot write a number that is not finite");
    return Json(value);
}

} // namespace ostrel::json
