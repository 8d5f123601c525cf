#pragma once

// A private mount namespace for a root test: fresh tmpfs over the fixed places (/var/run, /Library,
// /Applications, /tmp and /etc/ostrel), so that the programs under test use their real paths with
// real ownership without touching the host. Folders of `keep` (the source and build trees) that lie
// below a masked folder are parked on bind mounts meanwhile and bound back at their own paths.
// Call once per test process, from its only thread.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

// Empty on success, otherwise what failed.
std::string enterPrivateNamespace(const std::vector<std::filesystem::path>& keep);

} // namespace ostrel::testing
