#pragma once

// Appends row batches to the current CSV file of a folder, and starts a new file (with its header)
// on the first write, when the folder changed, when the file is gone, and when the next batch would
// take it past `limit` bytes. A batch is never split across files.
//
// Confined to the reading log's serial queue; no locks.

#include "Platform/Clock/Clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class CSVWriter {
public:
    static constexpr std::int64_t defaultLimit = 10'485'760; // 10 MiB

    // `clock` names new files by its wall time.
    explicit CSVWriter(const Clock& clock = Clock::system(), std::int64_t limit = defaultLimit);

    const std::optional<std::string>& destination() const { return destination_; }
    std::int64_t bytes() const { return bytes_; }
    std::int64_t limit() const { return limit_; }

    // Appends `rows` to the current file of `directory` (compared as a standardized path) and returns
    // the file's path. Throws DomainError of the Cocoa domain, code 640, when the disk or the user's
    // quota is full, std::system_error for any other failure of the file system.
    std::string append(std::string_view rows, const std::string& directory);

    // "Ostrel-2024-05-01T12-34-56Z-3F9A0C.csv" for the given time and UUID text.
    static std::string fileName(Clock::WallTime now, std::string_view uuid);

private:
    const Clock& clock_;
    std::optional<std::string> destination_;
    std::int64_t bytes_ = 0;
    std::int64_t limit_;
};

} // namespace ostrel
