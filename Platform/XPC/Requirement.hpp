#pragma once

// Peer checks against a code requirement, through the code-signature stand-in.

#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Platform/XPC/Transport.hpp"

namespace ostrel::xpc {

// Whether the running image of a process meets a requirement text; false when the text does not
// parse. Judged at every call; what a judgement of the same process with the same mappings found
// about its libraries is reused.
bool meetsRequirement(pid_t pid, const std::string& requirement,
                      const codesigning::TrustStore& store = codesigning::TrustStore());

// A peer check that demands the requirement of the peer's running image.
PeerCheck requirementCheck(std::string requirement, codesigning::TrustStore store = codesigning::TrustStore());

// A peer check for a root service. Another user may not read a root process's image, so a client that
// is not root relies on what the kernel attests, a peer of user 0 (only root binds in the closed socket
// folder), and demands the requirement of the program file the service was started from.
PeerCheck rootServiceCheck(std::string requirement, codesigning::TrustStore store = codesigning::TrustStore());

} // namespace ostrel::xpc
