// The content of a trust store's key file: an Ed25519 public key or nothing, never a crash.
#include "Platform/CodeSigning/Detail.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view pem(reinterpret_cast<const char*>(data), size);
    (void)ostrel::codesigning::detail::parsePublicKeyPem(pem);
    return 0;
}
