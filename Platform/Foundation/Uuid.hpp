#pragma once

// A UUID as a 16-byte value. Rule ids travel as the 36-character text form; either letter case is
// read, upper case is written, so ids round-trip unchanged between the application and the daemon.
// A plain value: any thread.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default; // all zeros
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) UUID. Throws std::system_error when no random bytes can be had.
    static Uuid random();

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits of either case; anything else is empty.
    static std::optional<Uuid> parse(std::string_view text);

    // The 36-character form with upper-case digits.
    std::string uuidString() const;

    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

} // namespace ostrel
