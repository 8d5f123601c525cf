/*
 * Builds peer checks that validate a process or its program file against a requirement text. The
 * returned closures own their copies of the text and the trust store, so they may outlive the
 * caller's, and they parse the text anew at every call.
 */
#include "Platform/XPC/Requirement.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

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

namespace {

// The program a process was started with: the first word of its command line, which anyone may read.
std::string startedProgram(pid_t pid) {
    // Arguments are separated by NUL. An unreadable or empty file leaves the string empty, which
    // the test for a leading slash refuses.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string program;
    std::getline(cmdline, program, '\0');
    return program;
}

} // namespace

PeerCheck rootServiceCheck(std::string requirement, codesigning::TrustStore store) {
    return [requirement = std::move(requirement), store = std::move(store)](const PeerCredentials& peer) {
        if (peer.uid != 0 || peer.pid <= 0) return false;
        if (::geteuid() == 0) return meetsRequirement(peer.pid, requirement, store);
        auto parsed = codesigning::Requirement::parse(requirement);
        const std::string program = startedProgram(peer.pid);
        // A relative path would be looked up from this process's own working directory, not the
        // service's.
        return parsed && program.starts_with('/') && codesigning::validateStatic(program, *parsed, store).valid();
    };
}

} // namespace ostrel::xpc
