#pragma once

// The SMC connection of the application's reader. SMCReader uses its transport only under its
// own lock, so a transport needs no lock of its own.

#include <cstdint>
#include <optional>
#include <string>

#include "CSMC/CSMC.hpp"

namespace ostrel {

struct SMCKeyRead {
    std::optional<double> value;
    std::optional<std::string> type;
    std::optional<std::string> error;
};

class SMCTelemetryReadTransport {
public:
    virtual ~SMCTelemetryReadTransport() = default;

    virtual bool isOpen() const = 0;
    // Opens a connection when none is open; a failure sentence, or nothing.
    virtual std::optional<std::string> open() = 0;
    // Closes the connection (if any) and forgets all cached key metadata.
    virtual void close() = 0;
    // Reads and decodes one key.
    virtual SMCKeyRead read(const std::string& key) = 0;
    // The key at an index of the SMC's key list; nothing on failure.
    virtual std::optional<std::string> key(std::uint32_t index) = 0;
};

// Over the tq_smc_ routines. Remembers each key's size and type after its first read, so every
// later read is one SMC call.
class LiveSMCTelemetryTransport final : public SMCTelemetryReadTransport {
public:
    bool isOpen() const override { return connection_ != 0; }
    std::optional<std::string> open() override;
    void close() override;
    SMCKeyRead read(const std::string& key) override;
    std::optional<std::string> key(std::uint32_t index) override;

private:
    std::uint32_t connection_ = 0;
    TQSMCKeyCache metadata_;
};

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string repairedUTF8(std::string_view bytes);

} // namespace ostrel
