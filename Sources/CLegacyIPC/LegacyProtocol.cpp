/*
 * Decides whether a legacy message has the right form and comes from an acceptable sender, and
 * extracts its data. Form and sender are separate checks, so a caller that needs both must make
 * both.
 */
#include "CLegacyIPC/LegacyProtocol.hpp"

#include "Platform/XPC/Requirement.hpp"

#include <algorithm>
#include <array>

namespace ostrel {
namespace {

// Names must match exactly, including case.
constexpr std::array<std::string_view, 4> actions{"status", "apply", "release", "restore"};

} // namespace

SenderCheck codeSignatureCheck() {
    return [](const xpc::PeerCredentials& sender, const std::string& requirement) {
        return xpc::meetsRequirement(sender.pid, requirement);
    };
}

SenderCheck rootHelperCheck() {
    return [](const xpc::PeerCredentials& sender, const std::string& requirement) {
        return xpc::rootServiceCheck(requirement)(sender);
    };
}

bool validRequest(const xpc::Object& message) {
    const xpc::Dictionary* dictionary = message.dictionary();
    return dictionary && validRequest(*dictionary);
}

// Each value is tested for presence and for type before it is dereferenced, so a missing or
// wrongly typed key gives false.
bool validRequest(const xpc::Dictionary& message) {
    const xpc::Dictionary* dictionary = &message;
    const xpc::Object* version = xpc::find(*dictionary, "version");
    if (!version || !version->int64() || (*version->int64() != 1 && *version->int64() != 2)) return false;
    const xpc::Object* data = xpc::find(*dictionary, "payload");
    if (!data || !data->data()) return false;
    const xpc::Object* action = xpc::find(*dictionary, "action");
    if (!action || !action->string()) return false;
    const std::string& name = *action->string();
    if (std::find(actions.begin(), actions.end(), name) == actions.end()) return false;
    // The limit is inclusive: 16384 bytes pass, 16385 do not.
    if (data->data()->size() > legacyPayloadLimit) return false;
    // An "apply" with an empty payload also passes.
    return name == "apply" || data->data()->empty();
}

bool validMessage(const xpc::Message& message, const std::string& requirement, const SenderCheck& check) {
    // An empty check function refuses the message instead of being called, which would throw.
    return message.dictionary() && check && check(message.sender, requirement);
}

std::optional<xpc::Data> payload(const xpc::Dictionary& message, std::string_view key) {
    const xpc::Object* value = xpc::find(message, key);
    // Nothing means a bad value, so callers must test the optional itself and not whether the data
    // is empty.
    if (!value || !value->data() || value->data()->size() > legacyPayloadLimit) return std::nullopt;
    return *value->data();
}

} // namespace ostrel
