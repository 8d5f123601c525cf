// A bundle's Contents/Info.plist as validation reads it: whatever the bytes, a plain file name or
// nothing, never a crash.
#include "Platform/CodeSigning/Validation.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto name = ostrel::codesigning::bundleExecutable(text)) {
        if (name->empty() || name->find('/') != std::string::npos || name->find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
