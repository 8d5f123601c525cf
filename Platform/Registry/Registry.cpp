/*
 * Looks up a service by class with one JSON query to the machine and wraps the "properties" object
 * of the answer, so that callers can pick single values by name.
 */
#include "Platform/Registry/Registry.hpp"

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::registry {

const json::Json* RegistryEntry::property(std::string_view name) const {
    auto it = properties.find(name);
    // The pointer reaches into this entry, so it must not outlive it.
    return it == properties.end() ? nullptr : &*it;
}

std::optional<RegistryEntry> firstMatchingService(std::string_view className) {
    auto reply = machine::query({{"op", "registry.service"}, {"class", std::string(className)}});
    if (!reply) return std::nullopt;
    auto it = reply->find("properties");
    if (it == reply->end() || !it->is_object()) return std::nullopt;
    return RegistryEntry{*it};
}

} // namespace ostrel::registry
