// "status.json" and "active.json" as the storage janitor reads them: any bytes, never a throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OstrelUpdateCore/UpdateStorageJanitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ostrel::UpdateStorageJanitor::updateInProgress(text);
    if (auto stage = ostrel::UpdateStorageJanitor::activeStage(text); stage && (stage->empty() || stage->front() != '/'))
        __builtin_trap();
    return 0;
}
