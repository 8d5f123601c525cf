#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

// The failure of an update step. `reason()` is the whole sentence the user sees and is also what();
// it carries no code or further detail. Immutable; safe to copy between threads.
class UpdateFailure : public std::runtime_error {
public:
    explicit UpdateFailure(const std::string& sentence) : std::runtime_error(sentence) {}

    std::string reason() const { return what(); }
};

// A tool that ran to the end and exited with a non-zero status. The fields are for records; what()
// is always the same fixed sentence, whatever the tool said, so no tool output reaches the user.
class UpdateProcessFailure : public std::runtime_error {
public:
    static constexpr const char* sentence = "An update verification step could not be completed.";

    UpdateProcessFailure(std::string toolName, int exitStatus, std::string tail)
        : std::runtime_error(sentence), tool_(std::move(toolName)), status_(exitStatus),
          diagnosticTail_(std::move(tail)) {}

    // Last path component of the executable.
    const std::string& tool() const { return tool_; }
    // Termination status.
    int status() const { return status_; }
    // Last 2048 bytes at most of the combined output, ill-formed UTF-8 replaced.
    const std::string& diagnosticTail() const { return diagnosticTail_; }

private:
    std::string tool_;
    int status_;
    std::string diagnosticTail_;
};

} // namespace ostrel
