// The update feed's answer as the application decodes and checks it: any bytes end in a manifest
// or a decoding or validation error, and a manifest that passes keeps every rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/OstrelHTTP.hpp"
#include "Kaltro/Updates/OstrelUpdateManifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const std::string feed = "https://updates.example/feed.json";
    try {
        auto manifest = OstrelUpdateManifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        manifest.validate(feed);
        auto address = URLParts::parse(manifest.downloadURL);
        if (!address || address->scheme != "https" || address->host != "updates.example" || address->port ||
            manifest.build <= 0 || manifest.sha256.size() != 64 || manifest.version.empty())
            __builtin_trap();
    } catch (const json::JsonDecodeError&) {
    } catch (const DomainError& error) {
        if (error.domain() != DomainError::updateDomain || error.code() != 1) __builtin_trap();
    }
    return 0;
}
