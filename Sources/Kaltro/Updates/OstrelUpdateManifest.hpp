#pragma once

// The release that the update feed announces: its version name, build number, archive address and
// the archive's SHA-256. Decoded from the feed's JSON object (all four keys required, others
// ignored) and then checked against the feed's own address. A value; any thread.

#include "Platform/Foundation/JsonCoding.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

struct OstrelUpdateManifest {
    static constexpr int invalidReleaseCode = 1;
    static constexpr std::string_view invalidRelease = "The update feed contains invalid release information.";

    std::string version;
    std::int64_t build = 0;
    std::string downloadURL; // an absolute URL
    std::string sha256;

    bool operator==(const OstrelUpdateManifest&) const = default;

    // Throws json::JsonDecodeError for a document that is not such an object.
    static OstrelUpdateManifest fromJson(const json::Json& value);
    static OstrelUpdateManifest decode(std::string_view bytes);
    json::Json toJson() const;

    // Throws DomainError "Ostrel.Update" code 1 when a rule fails.
    void validate(const std::string& feed) const;

    // User-perceived characters (grapheme clusters) of UTF-8 text.
    static std::size_t characterCount(std::string_view text);
};

} // namespace ostrel
