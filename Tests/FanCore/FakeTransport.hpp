/*
 * Answers the reader's open, read and key calls from tables that a test fills and may change
 * mid-run, and counts those calls so that a discovery can be told from an ordinary sample. add()
 * puts a key both in the value table and in the ordered list that key() walks by index. A closed
 * link, a dropped link and an unknown key each answer a read with a different error code.
 */
#pragma once

// An SMC transport over a table of keys, for driving the reader through its failure paths.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FanCore/SMCTelemetryTransport.hpp"

namespace ostrel::testing {

class FakeTransport final : public SMCTelemetryReadTransport {
public:
    struct Key {
        std::string type;
        std::optional<double> value;
        std::optional<std::string> error;
    };

    std::map<std::string, Key> keys;
    std::vector<std::optional<std::string>> list; // the key list; an absent entry fails to name
    std::optional<std::string> openFailure;
    bool dropped = false; // every read fails, as after the machine went away
    int opens = 0;
    int enumerations = 0;
    std::map<std::string, int> reads;

    void add(const std::string& key, const std::string& type, std::optional<double> value,
             std::optional<std::string> error = {}) {
        keys[key] = Key{type, value, std::move(error)};
        // Adding the same key twice replaces its value but lists it twice.
        list.push_back(key);
    }

    bool isOpen() const override { return open_; }
    std::optional<std::string> open() override {
        if (open_) return std::nullopt;
        // Counted before the failure check, so refused attempts show too; a call while already
        // open does not.
        ++opens;
        if (openFailure) return openFailure;
        open_ = true;
        return std::nullopt;
    }
    void close() override { open_ = false; }
    SMCKeyRead read(const std::string& key) override {
        // Counted first, so reads refused on a closed or dropped link show as well.
        ++reads[key];
        if (!open_) return {std::nullopt, std::nullopt, "SMC " + key + ": 0xE00002C2"};
        if (dropped) return {std::nullopt, std::nullopt, "SMC " + key + ": 0xE00002ED"};
        auto it = keys.find(key);
        if (it == keys.end()) {
            // An entry for "#KEY" in keys takes precedence, which lets a test report a count that
            // disagrees with the list.
            if (key == "#KEY") return {static_cast<double>(list.size()), std::string("ui32"), std::nullopt};
            return {std::nullopt, std::nullopt, "SMC " + key + ": 0xE00002F0"};
        }
        return {it->second.error ? std::nullopt : it->second.value, it->second.type, it->second.error};
    }
    std::optional<std::string> key(std::uint32_t index) override {
        if (!open_ || dropped || index >= list.size()) return std::nullopt;
        // A walk starts at index 0, so one pass over the list adds one.
        if (index == 0) ++enumerations;
        return list[index];
    }
    // Leaves the keys, dropped and the open state alone, so counting can restart in the middle of
    // a test.
    void resetCounts() {
        reads.clear();
        opens = 0;
        enumerations = 0;
    }

private:
    bool open_ = false;
};

} // namespace ostrel::testing
