/*
 * Reads the machine's text values by name through one query, sysctlString, on which both the
 * buffer-style call and the version test are built.
 */
#include "Platform/System/System.hpp"

#include <cstdlib>
#include <cstring>

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::sys {

std::optional<std::string> sysctlString(const char* name) {
    if (name == nullptr) return std::nullopt;
    auto reply = machine::query({{"op", "sysctl"}, {"name", name}});
    if (!reply) return std::nullopt;
    auto it = reply->find("value");
    if (it == reply->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int sysctlByName(const char* name, void* buffer, std::size_t* size) {
    if (size == nullptr) return -1;
    auto value = sysctlString(name);
    if (!value) return -1;
    // The terminating zero counts: a five-character value needs 6 bytes.
    std::size_t needed = value->size() + 1;
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    // Too small a buffer fails before anything is written, and *size keeps the caller's value.
    if (*size < needed) return -1;
    std::memcpy(buffer, value->c_str(), needed);
    *size = needed;
    return 0;
}

bool systemVersionAtLeast(int major) {
    std::optional<std::string> version = sysctlString(kProductVersionName);
    if (!version || version->empty()) return false;
    char* end = nullptr;
    // Parsing stops at the first dot, so "14.5" gives 14 and passes for 14 but not for 15. Text
    // without a leading number leaves end at the start and counts as false.
    long found = std::strtol(version->c_str(), &end, 10);
    return end != version->c_str() && found >= major;
}

} // namespace ostrel::sys
