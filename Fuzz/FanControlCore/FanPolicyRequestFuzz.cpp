// Apply request bodies come from any local client: decoding must only ever return a valid policy or
// throw one of its two documented errors, and an accepted policy must survive the current form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "FanControlCore/FanControlError.hpp"
#include "FanControlCore/FanPolicy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    FanPolicy policy;
    try {
        policy = FanPolicyRequest::decode(std::span(data, size));
    } catch (const FanControlError&) {
        return 0;
    } catch (const json::JsonDecodeError&) {
        return 0;
    }
    try {
        policy.validate();
    } catch (const FanControlError& error) {
        std::fprintf(stderr, "decoded policy fails validation: %s\n", error.what());
        std::abort();
    }
    if (FanPolicyRequest::decode(FanPolicyRequest(policy).encode()) != policy) {
        std::fprintf(stderr, "policy changed through encode and decode\n");
        std::abort();
    }
    return 0;
}
