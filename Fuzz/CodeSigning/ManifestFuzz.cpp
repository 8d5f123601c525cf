// The manifest of a bundle, "Contents/_CodeSignature/CodeResources". Whatever parses must re-encode
// to the same text and hold only safe relative paths.
#include "Platform/CodeSigning/SignatureFormat.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::codesigning::format;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto manifest = Manifest::parse(text)) {
        if (manifest->encode() != text) std::abort();
        for (const auto& entry : manifest->entries)
            if (!validRelativePath(entry.path) || !validSealedMode(entry.mode)) std::abort();
    }
    return 0;
}
