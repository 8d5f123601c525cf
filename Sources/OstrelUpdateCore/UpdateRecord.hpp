#pragma once

// Readers of the values in update records (heartbeats, read-back samples, the journal). A key that
// is missing or holds another kind of value reads as nothing; Booleans are never numbers. Pure;
// safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::update {

// A finite number that is not a Boolean.
std::optional<double> number(const json::Json& object, std::string_view key);
// A whole number that is not a Boolean.
std::optional<std::int64_t> integer(const json::Json& object, std::string_view key);
std::optional<bool> boolean(const json::Json& object, std::string_view key);
// An array whose every element is a finite number (respectively a whole number).
std::optional<std::vector<double>> numbers(const json::Json& object, std::string_view key);
std::optional<std::vector<std::int64_t>> integers(const json::Json& object, std::string_view key);

// "at" is a finite number not later than `now` and less than one second before it.
bool fresh(const json::Json& record, double now);

} // namespace ostrel::update
