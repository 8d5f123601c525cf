/*
 * Checks the binary signature blob and the text manifest by encoding a value, parsing it back and
 * comparing the two. Damaged or differently written input must then be refused, so that the same
 * content cannot be accepted in a second spelling.
 */
#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <gtest/gtest.h>

namespace ostrel::codesigning::format {
namespace {

// The fixed-size fields are filled with different bytes, 1 to 6, so that two swapped fields would
// not compare equal.
SignatureBlob sample() {
    SignatureBlob blob;
    blob.identifier = "com.example.app";
    blob.team = "TEAM4TESTS";
    blob.infoPlist = "<plist/>";
    blob.codeDigest.fill(1);
    blob.resourcesSeal.emplace().fill(2);
    blob.makerKey.fill(3);
    blob.makerSignature.fill(4);
    blob.notarization = Notarization{};
    blob.notarization->key.fill(5);
    blob.notarization->signature.fill(6);
    return blob;
}

TEST(SignatureBlob, RoundTripsAndRefusesEveryTruncationOrExtension) {
    std::vector<std::uint8_t> bytes = sample().encode();
    auto parsed = SignatureBlob::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, sample());

    for (std::size_t length = 0; length < bytes.size(); ++length) {
        auto cut = std::span<const std::uint8_t>(bytes).first(length);
        // A cut at a field boundary may still be well formed only if what is left is complete; the
        // notary pair is the last thing and is not optional once begun.
        if (auto shorter = SignatureBlob::parse(cut)) {
            // The sample has a notary pair, so a shorter text that still parses must have lost it
            // whole.
            EXPECT_FALSE(shorter->notarization) << length;
            EXPECT_NE(*shorter, sample()) << length;
        }
    }
    bytes.push_back(0);
    EXPECT_FALSE(SignatureBlob::parse(bytes));
}

TEST(SignatureBlob, RefusesFieldsOutOfOrderTwiceOrMissing) {
    SignatureBlob blob = sample();
    blob.notarization.reset();
    std::vector<std::uint8_t> bytes = blob.encode();
    // Field 1 (identifier) starts right after the 5-byte header; renumber it as field 2.
    std::vector<std::uint8_t> renumbered = bytes;
    renumbered[5] = 2;
    EXPECT_FALSE(SignatureBlob::parse(renumbered));

    // encode is handed the bad value and its bytes go on to parse, which has to refuse them.
    blob.identifier = "bad identifier";
    EXPECT_FALSE(SignatureBlob::parse(blob.encode()));
    // Put right again, so that the hyphen in the team is the one thing left to refuse.
    blob.identifier = "ok";
    blob.team = "TEAM-1";
    EXPECT_FALSE(SignatureBlob::parse(blob.encode()));
}

TEST(Manifest, AcceptsOnlyTheCanonicalForm) {
    Manifest manifest;
    Digest digest{};
    digest.fill(0xab);
    // Given out of order on purpose, as encode has to sort by path. A path may hold a space, being
    // the last thing on its line.
    manifest.entries = {{"Contents/b file", 0100644, digest},
                        {"Contents/a", 0100755, std::nullopt},
                        {"Contents", 040755, std::nullopt}};
    std::string text = manifest.encode();
    // The header takes 24 characters with its line feed and "040755 - Contents" takes 17, which
    // makes 41. The mode is padded to six digits, and a dash stands for no digest.
    EXPECT_EQ(text.substr(0, 41), "ostrel-code-resources 2\n040755 - Contents");
    auto parsed = Manifest::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries.front().path, "Contents");
    EXPECT_EQ(parsed->entries[2], (ManifestEntry{"Contents/b file", 0100644, digest}));
    EXPECT_EQ(parsed->encode(), text);

    // A well-formed line up to its path, so that each case below fails for the reason given beside
    // it.
    std::string line = "100644 " + std::string(64, 'a') + " ";
    const std::string header = "ostrel-code-resources 2\n";
    for (const std::string& refused : {
             header + line + "b\n" + line + "a\n",               // unsorted
             header + line + "a\n" + line + "a\n",               // twice
             header + "100644 " + std::string(64, 'A') + " a\n", // upper-case digits
             header + line + "a",                                // no final line feed
             header + line + "../a\n", header + line + "a//b\n", header + line + "/a\n", header + line + "a\tb\n",
             header + "040755 " + std::string(64, 'a') + " a\n",                       // a folder with a digest
             header + "120777 - a\n",                                                  // a link
             header + "10644 - a\n",                                                   // five digits
             header + "100844 - a\n",                                                  // not octal
             std::string("ostrel-code-resources 1\n") + std::string(64, 'a') + " a\n", // modes not sealed
         }) {
        EXPECT_FALSE(Manifest::parse(refused)) << refused;
    }
}

} // namespace
} // namespace ostrel::codesigning::format
