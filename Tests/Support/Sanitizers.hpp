#pragma once

// What tests must allow for when they run sanitized.

#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::testing {

// GCC names the address sanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_ADDRESS_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(OSTREL_ADDRESS_SANITIZED)
// The address sanitizer keeps freed memory in quarantine, so resident-memory bounds say nothing here.
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif

// LD_PRELOAD for `library` in a child of this process: a sanitizer runtime has to come first in a
// sanitized peer, so the one mapped here leads the list.
inline std::string preloadList(const std::string& library) {
    std::ifstream file("/proc/self/maps");
    std::stringstream text;
    text << file.rdbuf();
    const std::string maps = text.str();
    const std::size_t asan = maps.find("libasan");
    if (asan == std::string::npos) return library;
    const std::size_t start = maps.rfind(' ', asan) + 1;
    return maps.substr(start, maps.find('\n', asan) - start) + ":" + library;
}

} // namespace ostrel::testing
