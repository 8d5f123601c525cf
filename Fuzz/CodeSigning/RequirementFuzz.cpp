// Requirement texts: whatever parses has one canonical text that parses to the same requirement.
#include "Platform/CodeSigning/CodeSigning.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ostrel::codesigning::Requirement;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto requirement = Requirement::parse(text)) {
        if (requirement->text() != text) std::abort();
        if (Requirement::parse(requirement->text()) != requirement) std::abort();
    }
    return 0;
}
