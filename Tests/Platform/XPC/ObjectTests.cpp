/*
 * Checks that objects come back equal after encoding and decoding, and that the decoder refuses
 * input that is not exactly one well-formed object. Malformed cases are spelled out in bytes: a
 * tag, then for strings, data and containers a four-byte length or count, lowest byte first, then
 * the content. Dictionary keys carry a length but no tag.
 */
#include "Platform/XPC/Object.hpp"

#include <gtest/gtest.h>

using namespace ostrel::xpc;

namespace {

Data bytes(std::initializer_list<int> values) {
    Data out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Data concat(Data a, const Data& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts the arrays themselves: nested(1) is an empty array, nested(3) an array in an array in an
// array.
Object nested(int depth) {
    Object value = Array{};
    for (int i = 1; i < depth; ++i) value = Array{value};
    return value;
}

} // namespace

TEST(Object, RoundTripsEveryType) {
    Object value = Dictionary{
        {"action", "apply"},
        {"version", std::int64_t{-9'000'000'000}},
        {"payload", Data{0, 1, 255}},
        {"empty", Data{}},
        {"flag", true},
        {"off", false},
        {"list", Array{1, "two", Dictionary{{"k", "v"}}}},
        {"text", "°C · 温度"},
    };
    auto decoded = decode(encode(value));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, value);
    EXPECT_TRUE(decode(encode(nested(maxDepth))));
}

TEST(Object, TypesAreStrict) {
    Object message = Dictionary{{"version", "2"}};
    const Object* version = find(*message.dictionary(), "version");
    ASSERT_NE(version, nullptr);
    // Asking for the wrong type gives null; nothing is converted.
    EXPECT_EQ(version->int64(), nullptr) << "a version sent as a string is not an integer";
    EXPECT_EQ(Object(Data{1}).string(), nullptr);
    EXPECT_EQ(Object(std::int64_t{1}).boolean(), nullptr);
    EXPECT_EQ(find(*message.dictionary(), "missing"), nullptr);
}

TEST(Object, DecoderRefusesMalformedInput) {
    Data good = encode(Dictionary{{"a", 1}, {"b", "x"}});
    struct Case {
        const char* what;
        Data input;
    };
    // The dictionary count 0, 0, 0, 1 reads as 16777216 with no entry following. C0 AF is a slash
    // in two bytes instead of one, and ED A0 80 would be U+D800. Keys must strictly ascend, which
    // rules out duplicates too.
    std::vector<Case> cases{
        {"empty input", {}},
        {"unknown tag", bytes({9})},
        {"truncated integer", bytes({3, 1, 2, 3})},
        {"trailing byte", concat(good, bytes({0}))},
        {"cut short", Data(good.begin(), good.end() - 1)},
        {"length beyond the input", bytes({5, 0xFF, 0xFF, 0xFF, 0x7F, 1})},
        {"count beyond the input", bytes({6, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"dictionary count beyond the input", bytes({7, 0, 0, 0, 1})},
        {"invalid UTF-8", bytes({4, 2, 0, 0, 0, 0xC3, 0x28})},
        {"overlong UTF-8", bytes({4, 2, 0, 0, 0, 0xC0, 0xAF})},
        {"surrogate", bytes({4, 3, 0, 0, 0, 0xED, 0xA0, 0x80})},
        {"NUL in a string", bytes({4, 1, 0, 0, 0, 0})},
        {"duplicate key", bytes({7, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 1, 0, 0, 0, 'a', 2})},
        {"keys out of order", bytes({7, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 1, 0, 0, 0, 'a', 2})},
        {"nesting too deep", encode(nested(maxDepth + 1))},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.input)) << c.what;
}
