#pragma once

// Small pure helpers the update core shares: UUID text, UTF-8 repair and lexical path
// standardization. Stateless; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::update {

// Throws std::system_error for the system call that just failed (errno), naming what failed.
[[noreturn]] void platformError(const char* what);

// Throws the UpdateFailure whose sentence the user sees.
[[noreturn]] void fail(const char* sentence);

// Whether a text holds a NUL byte, which no path, name or environment entry may.
bool hasNul(std::string_view text);

// True for the 36-character 8-4-4-4-12 hexadecimal form (either case) and nothing else.
bool isUUID(std::string_view text);

// A fresh random UUID in its standard upper-case text form.
std::string makeUUID();

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string repairUTF8(std::string_view bytes);

// The path made absolute against the working folder, with "." and ".." resolved lexically,
// doubled separators merged and no trailing separator (except for "/" itself). No file is read.
std::string standardizedPath(std::string_view path);

// The last path component ("ditto" for "/usr/bin/ditto").
std::string lastComponent(std::string_view path);

// The calling user's temporary folder; a root caller never takes it from the environment.
std::string temporaryFolder();

// A base-10 integer with at most one leading sign and nothing else (no blanks), within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

} // namespace ostrel::update
