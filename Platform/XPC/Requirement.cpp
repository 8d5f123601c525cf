#include "Platform/XPC/Requirement.hpp"

namespace ostrel::xpc {

bool meetsRequirement(pid_t pid, const std::string& requirement, const codesigning::TrustStore& store) {
    auto parsed = codesigning::Requirement::parse(requirement);
    return parsed && pid > 0 && codesigning::validateProcess(pid, *parsed, store).valid();
}

PeerCheck requirementCheck(std::string requirement, codesigning::TrustStore store) {
    return [requirement = std::move(requirement), store = std::move(store)](const PeerCredentials& peer) {
        return meetsRequirement(peer.pid, requirement, store);
    };
}

} // namespace ostrel::xpc
