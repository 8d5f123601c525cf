#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

// The error of the fan-control core and the daemon. Its message is the sentence the user sees,
// so callers compare and forward `message()` as it is.
class FanControlError : public std::runtime_error {
public:
    explicit FanControlError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

} // namespace ostrel
