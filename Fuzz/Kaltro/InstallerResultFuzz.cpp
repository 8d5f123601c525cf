// "last-result.json" as the application reads it at start-up: any bytes, never a throw; a notice
// only for an object with a numeric "at" and a text "message".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Kaltro/Updates/UpdateSettingsService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    auto notice = ostrel::UpdateSettingsService::installerNotice(record, 1'800'000'000);
    if (notice && record.find("\"message\"") == std::string_view::npos) __builtin_trap();
    return 0;
}
