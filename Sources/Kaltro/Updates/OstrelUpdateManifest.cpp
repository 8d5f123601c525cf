/*
 * Turns the update feed's JSON into a release description and back, and decides whether its
 * contents are acceptable. Decoding checks only that the members exist, have the right types and
 * hold an absolute address. The stricter rules are in validate, which decoding does not call: a
 * build of 0 decodes without complaint and is refused only there.
 */
#include "Kaltro/Updates/OstrelUpdateManifest.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/OstrelHTTP.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace ostrel {

OstrelUpdateManifest OstrelUpdateManifest::fromJson(const json::Json& value) {
    const json::Json& object = json::expectObject(value, "update manifest");
    OstrelUpdateManifest manifest;
    manifest.version = json::required<std::string>(object, "version");
    manifest.build = json::required<std::int64_t>(object, "build");
    manifest.downloadURL = json::required<std::string>(object, "downloadURL");
    if (!URLParts::parse(manifest.downloadURL))
        throw json::JsonDecodeError("member \"downloadURL\" is not an absolute URL");
    manifest.sha256 = json::required<std::string>(object, "sha256");
    return manifest;
}

OstrelUpdateManifest OstrelUpdateManifest::decode(std::string_view bytes) { return fromJson(json::parse(bytes)); }

json::Json OstrelUpdateManifest::toJson() const {
    json::Json out = json::Json::object();
    json::put(out, "version", version);
    json::put(out, "build", build);
    json::put(out, "downloadURL", downloadURL);
    json::put(out, "sha256", sha256);
    return out;
}

std::size_t OstrelUpdateManifest::characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Without a break iterator the count falls back to code points. An "e" followed by a combining
    // accent then counts as 2 instead of 1.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
    breaks->setText(unicode);
    std::size_t count = 0;
    // Each step moves to the next character boundary, so the number of steps is the number of
    // characters.
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    return count;
}

void OstrelUpdateManifest::validate(const std::string& feed) const {
    // All rules fail with the same error, so the caller cannot tell which one was broken.
    auto invalid = [] {
        return DomainError(std::string(DomainError::updateDomain), invalidReleaseCode, localized(invalidRelease));
    };
    const std::size_t characters = version.empty() ? 0 : characterCount(version);
    if (characters == 0 || characters > 64) throw invalid();
    if (build <= 0) throw invalid();
    auto download = URLParts::parse(downloadURL);
    if (!download || download->scheme != "https") throw invalid();
    auto feedParts = URLParts::parse(feed);
    std::optional<std::string> feedHost, feedPort;
    if (feedParts) feedHost = feedParts->host, feedPort = feedParts->port;
    if (download->host != feedHost) throw invalid();
    if (download->port != feedPort) throw invalid();
    if (download->user || download->password) throw invalid();
    // A SHA-256 digest has 256 bits, which makes 64 hexadecimal digits; either letter case is
    // accepted.
    if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) throw invalid();
}

} // namespace ostrel
