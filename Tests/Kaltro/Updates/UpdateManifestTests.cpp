/*
 * Checks which release manifests pass validation against a feed address, and which JSON documents
 * decode into a manifest at all. Both tests start from one well-formed manifest and change a
 * single thing in it, so a failure points at the rule that was touched. Decoding settles the shape
 * of the document, while `validate` applies the rules that depend on the feed, such as a matching
 * host.
 */
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/OstrelUpdateManifest.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ostrel {
namespace {

const std::string feed = "https://updates.example/feed.json";
// Only the shape counts here, 64 hex digits; no archive is hashed in these tests.
const std::string digest(64, 'a');

OstrelUpdateManifest valid() { return {"2.3", 207, "https://updates.example/Ostrel-207.zip", digest}; }

TEST(OstrelUpdateManifest, ValidationTable) {
    struct Case {
        std::string name;
        std::function<void(OstrelUpdateManifest&)> change;
        bool passes;
    };
    // Lengths are tried on both sides of their limits: 63 and 65 digest digits fail, and so does a
    // version of 65 characters where 64 pass.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'F'); }, true},
        {"63 digits", [](auto& m) { m.sha256.pop_back(); }, false},
        {"65 digits", [](auto& m) { m.sha256 += "a"; }, false},
        {"not a hex digit", [](auto& m) { m.sha256[10] = 'g'; }, false},
        {"64 characters", [](auto& m) { m.version = std::string(64, 'v'); }, true},
        {"65 characters", [](auto& m) { m.version = std::string(65, 'v'); }, false},
        // 64 flags of two code points each: 64 characters although 512 bytes.
        {"64 flags",
         [](auto& m) {
             m.version.clear();
             for (int i = 0; i < 64; ++i) m.version += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
         },
         true},
        {"empty version", [](auto& m) { m.version.clear(); }, false},
        {"build 0", [](auto& m) { m.build = 0; }, false},
        {"http", [](auto& m) { m.downloadURL = "http://updates.example/a.zip"; }, false},
        {"upper-case scheme", [](auto& m) { m.downloadURL = "HTTPS://updates.example/a.zip"; }, false},
        {"other host", [](auto& m) { m.downloadURL = "https://cdn.example/a.zip"; }, false},
        {"explicit port the feed lacks", [](auto& m) { m.downloadURL = "https://updates.example:443/a.zip"; }, false},
        {"user name", [](auto& m) { m.downloadURL = "https://someone@updates.example/a.zip"; }, false},
        {"password", [](auto& m) { m.downloadURL = "https://:secret@updates.example/a.zip"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so one row's change cannot leak into the next.
        OstrelUpdateManifest manifest = valid();
        c.change(manifest);
        try {
            manifest.validate(feed);
            // Reached only when `validate` returned, so a row that should be refused fails here.
            EXPECT_TRUE(c.passes) << c.name;
        } catch (const DomainError& error) {
            EXPECT_FALSE(c.passes) << c.name;
            EXPECT_EQ(error.domain(), "Ostrel.Update");
            EXPECT_EQ(error.code(), 1);
            EXPECT_STREQ(error.what(), "The update feed contains invalid release information.");
        }
    }
}

TEST(OstrelUpdateManifest, DecodesFourRequiredKeysAndIgnoresOthers) {
    const std::string document = valid().toJson().dump();
    EXPECT_EQ(OstrelUpdateManifest::decode(document), valid());

    json::Json extra = valid().toJson();
    extra["notes"] = "ignored";
    EXPECT_EQ(OstrelUpdateManifest::decode(extra.dump()), valid());

    for (const char* key : {"version", "build", "downloadURL", "sha256"}) {
        // Starting again from the full document leaves just this one key absent.
        json::Json missing = valid().toJson();
        missing.erase(key);
        EXPECT_THROW(OstrelUpdateManifest::decode(missing.dump()), json::JsonDecodeError) << key;
    }
    json::Json fraction = valid().toJson();
    // A fractional build is an error and is not cut down to 207.
    fraction["build"] = 207.5;
    EXPECT_THROW(OstrelUpdateManifest::decode(fraction.dump()), json::JsonDecodeError);
    json::Json relative = valid().toJson();
    // An address without scheme and host is already refused by decoding, before any feed is
    // compared.
    relative["downloadURL"] = "Ostrel-207.zip";
    EXPECT_THROW(OstrelUpdateManifest::decode(relative.dump()), json::JsonDecodeError);
    EXPECT_THROW(OstrelUpdateManifest::decode("[]"), json::JsonDecodeError);
}

} // namespace
} // namespace ostrel
