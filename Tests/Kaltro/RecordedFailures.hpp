/*
 * Replaces the log sink for the lifetime of one object, collects the error messages of a single
 * category, and puts the earlier sink back on destruction.
 */
#pragma once

// Captures what the diagnostic recorder logs during one test.

#include "Platform/Log/Log.hpp"

#include <string>
#include <vector>

namespace ostrel::testing {

class RecordedFailures {
public:
    RecordedFailures() {
        log::setPrivateLoggingEnabled(true);
        previous_ = log::setSink([this](const log::Record& record) {
            if (record.subsystem == "com.morvatek.ostrel" && record.category == "Support" &&
                record.level == log::Level::error)
                messages.push_back(record.message);
        });
    }
    ~RecordedFailures() {
        log::setSink(previous_);
        log::setPrivateLoggingEnabled(false);
    }
    // The installed sink holds this object's address, so a copy would not receive the messages.
    RecordedFailures(const RecordedFailures&) = delete;
    RecordedFailures& operator=(const RecordedFailures&) = delete;

    std::vector<std::string> messages;

private:
    log::Sink previous_;
};

} // namespace ostrel::testing
