// A telemetry date in both forms: the bytes as ISO 8601 text, and as a JSON number of seconds
// since 2001. A date that decodes must encode and decode to a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FanCore/TelemetryDate.hpp"

namespace {

void check(const ostrel::json::Json& value, ostrel::DateForm form) {
    using namespace ostrel;
    Date date;
    try {
        date = json::decodeDate(value, "date", form);
    } catch (const json::JsonDecodeError&) {
        return;
    }
    const Date once = json::decodeDate(json::encodeDate(date, form), "date", form);
    if (json::decodeDate(json::encodeDate(once, form), "date", form) != once) {
        std::fprintf(stderr, "date changed through a second encode and decode\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(json::Json(text), DateForm::iso8601);
    try {
        check(json::parse(text), DateForm::referenceSeconds);
    } catch (const json::JsonDecodeError&) {
    }
    return 0;
}
