#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "OstrelUpdateCore/ProtectedFile.hpp"

namespace ostrel {

// The file layer of an installation. For now only the record writer every record, heartbeat and
// copy goes through. Stateless; blocks the calling thread; any thread.
struct UpdateTransaction {
    UpdateTransaction() = delete;

    static void write(std::string_view content, const std::string& path, mode_t mode) {
        ProtectedFile::write(content, path, mode);
    }
};

} // namespace ostrel
