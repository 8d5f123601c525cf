#pragma once

// The legacy helper's dictionary protocol, shared by the application, the updater and the daemon.
//
// Request: "version" int64 (2 from every sender; 1 or 2 accepted), "action" string ("status", "apply",
// "release", "restore"), "payload" data (0 to 16384 bytes; empty for every action but "apply").
// Reply: "version" int64 exactly 2, "result" data (0 to 16384 bytes, the JSON status).
// Other keys are ignored on both sides.
//
// The checks keep no state and may be called from any thread.

#include "Platform/XPC/Transport.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The largest payload or result, in bytes.
inline constexpr std::size_t legacyPayloadLimit = 16384;

// Whether the sender of a message meets a code requirement text. The default judges the running image
// of the sending process with the code-signature stand-in; tests inject their own.
using SenderCheck = std::function<bool(const xpc::PeerCredentials& sender, const std::string& requirement)>;
SenderCheck codeSignatureCheck();
// The check of the root helper's messages: as the newer line judges its root daemon, since a client that
// is not root may not read a root process's image (xpc::rootServiceCheck).
SenderCheck rootHelperCheck();

// Whether `message` is a well-formed request.
bool validRequest(const xpc::Object& message);
bool validRequest(const xpc::Dictionary& message);
// Whether `message` is a dictionary (an error is not) whose sender meets `requirement`. Each message is
// judged by its own sender; nothing is cached.
bool validMessage(const xpc::Message& message, const std::string& requirement,
                  const SenderCheck& check = codeSignatureCheck());
// A copy of the data under `key` when it is present, data, and at most 16384 bytes long; otherwise
// nothing. An empty value gives empty data.
std::optional<xpc::Data> payload(const xpc::Dictionary& message, std::string_view key);

} // namespace ostrel
