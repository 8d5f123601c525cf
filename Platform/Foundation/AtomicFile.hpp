#pragma once

// Whole-file replacement that readers never see half done. Stateless; any thread.

#include <filesystem>
#include <string_view>

namespace ostrel::platform {

// Writes `contents` to `path` so that readers see the old file or the new one, never a mix:
// an exclusive temporary sibling (mode 0600), fsync, rename over the file, fsync of the folder.
// False when any step before the rename failed; the temporary file is then gone.
bool writeAtomically(const std::filesystem::path& path, std::string_view contents);

} // namespace ostrel::platform
