/*
 * Pins down the text that Requirement::parse accepts: one fixed sentence with a quoted team and a
 * quoted identifier, which may end in " and notarized". Accepted text must come back from text()
 * unchanged, and each listed variant must give no requirement at all. Both tests build on the
 * plain sentence in base.
 */
#include "Platform/CodeSigning/CodeSigning.hpp"

#include <gtest/gtest.h>

namespace ostrel::codesigning {
namespace {

constexpr std::string_view base =
    R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "com.morvatek.kaltro.development")";

TEST(Requirement, ParsesTheOneFormWithAndWithoutNotarization) {
    auto plain = Requirement::parse(base);
    ASSERT_TRUE(plain);
    // Leaving out the last clause is not an error: it gives false for notarized.
    EXPECT_EQ(*plain, (Requirement{"9XW4KTQ2ZN", "com.morvatek.kaltro.development", false}));
    EXPECT_EQ(plain->text(), base);

    std::string withClause = std::string(base) + " and notarized";
    auto notarized = Requirement::parse(withClause);
    ASSERT_TRUE(notarized);
    EXPECT_TRUE(notarized->notarized);
    EXPECT_EQ(notarized->text(), withClause);
}

TEST(Requirement, RefusesEveryOtherText) {
    const std::string text(base);
    // The braces need one element type, so bare literals are wrapped in std::string. The variants
    // add text around the sentence, repeat or drop a clause, change a word or its case, or spoil a
    // quoted value. Two spaces instead of one are enough to be refused.
    for (const std::string& refused : {
             std::string(),
             "=" + text, // the tool's marker belongs to the tool
             " " + text,
             text + " ",
             text + " and notarized ",
             text + " or notarized",
             text + " and notarized and notarized",
             text + " and identifier \"x\"",
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN")"),
             std::string(R"(anchor apple and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "a")"),
             std::string(R"(Anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "a")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "" and identifier "a")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4 KTQ2ZN" and identifier "a")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "a b")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = 9XW4KTQ2ZN and identifier "a")"),
             std::string(R"(anchor apple generic and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "a"")"),
             std::string(R"(anchor apple generic  and certificate leaf[subject.OU] = "9XW4KTQ2ZN" and identifier "a")"),
         }) {
        EXPECT_FALSE(Requirement::parse(refused)) << refused;
    }
}

} // namespace
} // namespace ostrel::codesigning
