/*
 * Turns the four daemon calls into named actions on the legacy connection and splits each outcome
 * in two: data goes to the caller's reply, an error text to the shared error handler.
 */
#include "CLegacyIPC/LegacyFanTransport.hpp"

namespace ostrel {

LegacyFanTransport::LegacyFanTransport(std::function<void(std::string)> onError)
    : LegacyFanTransport(std::move(onError),
                         std::make_unique<OstrelLegacyConnection>(std::string(FanControlIdentity::legacyHelper),
                                                                  FanControlIdentity::legacyHelperRequirement())) {}

LegacyFanTransport::LegacyFanTransport(std::function<void(std::string)> onError,
                                       std::unique_ptr<OstrelLegacyConnection> connection)
    : connection_(std::move(connection)), onError_(std::move(onError)) {}

// Payloads other than that of "apply" must be empty, or the connection refuses the request.
void LegacyFanTransport::status(Reply reply) { send("status", {}, std::move(reply)); }
void LegacyFanTransport::apply(std::vector<std::uint8_t> request, Reply reply) {
    send("apply", request, std::move(reply));
}
void LegacyFanTransport::release(Reply reply) { send("release", {}, std::move(reply)); }
void LegacyFanTransport::restoreSystem(Reply reply) { send("restore", {}, std::move(reply)); }

void LegacyFanTransport::send(const std::string& action, const xpc::Data& payload, Reply reply) {
    // The callback owns its reply and a copy of the handler and does not capture `this`, so it
    // uses no member when it runs.
    connection_->sendAction(action, payload,
                            [onError = onError_, reply = std::move(reply)](std::optional<xpc::Data> result,
                                                                           std::optional<std::string> error) {
                                if (result) return reply(std::move(*result));
                                // The fallback text covers a failure that brings no text. With an
                                // empty handler the failure is dropped.
                                if (onError) onError(error.value_or(std::string(fallbackErrorText)));
                            });
}

} // namespace ostrel
