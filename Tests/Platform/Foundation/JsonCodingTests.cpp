/*
 * Holds the JSON helpers to strict reading and writing: small literals are parsed and read back as
 * typed members, and values are put into an object and dumped. Bad text, a wrong type or a missing
 * required member surfaces as JsonDecodeError, and a number that JSON cannot express as
 * JsonEncodeError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Foundation/JsonCoding.hpp"

using namespace ostrel::json;

TEST(JsonCoding, RequiredMemberMustBePresentAndNotNull) {
    Json doc = parse(R"({"a": 1, "n": null})");
    EXPECT_EQ(required<int>(doc, "a"), 1);
    EXPECT_THROW(required<int>(doc, "missing"), JsonDecodeError);
    EXPECT_THROW(required<int>(doc, "n"), JsonDecodeError);
}

TEST(JsonCoding, OptionalMemberAbsentOrNullIsEmpty) {
    Json doc = parse(R"({"n": null, "s": "x"})");
    EXPECT_FALSE(optional<std::string>(doc, "n").has_value());
    EXPECT_FALSE(optional<std::string>(doc, "absent").has_value());
    EXPECT_EQ(optional<std::string>(doc, "s"), "x");
    // A wrong type is an error, not an absence: the empty result is kept for a missing or null
    // member.
    EXPECT_THROW(optional<bool>(doc, "s"), JsonDecodeError);
}

TEST(JsonCoding, TypesAreStrict) {
    struct Case {
        const char* json;
        bool asInt, asDouble, asBool, asString;
    };
    // A number reads as an integer when its value is whole and fits: 3.0 does, 3.5 does not, and
    // 18446744073709551615 (2^64 - 1) is above the int64 maximum, so it reads only as a double.
    const Case cases[] = {
        {"3", true, true, false, false},      {"3.0", true, true, false, false},
        {"3.5", false, true, false, false},   {"-7", true, true, false, false},
        {"true", false, false, true, false},  {"\"3\"", false, false, false, true},
        {"[3]", false, false, false, false},  {"{}", false, false, false, false},
        {"1e300", false, true, false, false}, {"18446744073709551615", false, true, false, false},
    };
    for (const auto& c : cases) {
        Json doc = parse(std::string(R"({"v": )") + c.json + "}");
        SCOPED_TRACE(c.json);
        // The argument only carries the type to read. Any exception other than JsonDecodeError
        // escapes and fails the test.
        auto reads = [&](auto tag) {
            try {
                required<decltype(tag)>(doc, "v");
                return true;
            } catch (const JsonDecodeError&) {
                return false;
            }
        };
        EXPECT_EQ(reads(std::int64_t{}), c.asInt);
        EXPECT_EQ(reads(double{}), c.asDouble);
        EXPECT_EQ(reads(bool{}), c.asBool);
        EXPECT_EQ(reads(std::string{}), c.asString);
    }
}

TEST(JsonCoding, IntRefusesValuesOutsideItsRange) {
    // 4294967296 is 2^32, which cut to 32 bits would quietly become 0.
    EXPECT_THROW(required<int>(parse(R"({"v": 4294967296})"), "v"), JsonDecodeError);
    EXPECT_EQ(required<std::int64_t>(parse(R"({"v": -9223372036854775808})"), "v"),
              std::numeric_limits<std::int64_t>::min());
}

TEST(JsonCoding, ContainersAreReadStrictly) {
    Json doc = parse(R"({"list": [1, 2], "bad": [1, "2"], "map": {"a": 1.5}})");
    EXPECT_EQ((required<std::vector<int>>(doc, "list")), (std::vector<int>{1, 2}));
    // One element of the wrong type refuses the whole list.
    EXPECT_THROW(required<std::vector<int>>(doc, "bad"), JsonDecodeError);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's own arguments.
    EXPECT_EQ((required<std::map<std::string, double>>(doc, "map")).at("a"), 1.5);
    EXPECT_THROW((required<std::map<std::string, double>>(doc, "list")), JsonDecodeError);
}

TEST(JsonCoding, NonFiniteNumbersCannotBeWritten) {
    Json doc = Json::object();
    EXPECT_THROW(put(doc, "x", std::numeric_limits<double>::quiet_NaN()), JsonEncodeError);
    EXPECT_THROW(put(doc, "x", std::numeric_limits<double>::infinity()), JsonEncodeError);
    EXPECT_THROW(put(doc, "x", std::vector<double>{1.0, -INFINITY}), JsonEncodeError);
    // An empty optional leaves the member out instead of writing null.
    put(doc, "y", std::optional<double>{});
    EXPECT_FALSE(doc.contains("y"));
    put(doc, "z", 2.5);
    // The exact text also shows that the refused puts left no "x" behind.
    EXPECT_EQ(dump(doc), R"({"z":2.5})");
}

TEST(JsonCoding, MalformedTextAndBadUtf8Fail) {
    EXPECT_THROW(parse("{"), JsonDecodeError);
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_THROW(parse("{\"a\":\"\xff\"}"), JsonDecodeError);
    // Sound JSON, but its root is an array where an object is expected.
    EXPECT_THROW(expectObject(parse("[]"), "document"), JsonDecodeError);
}
