#pragma once

// A private mount namespace for a root test: fresh tmpfs over the fixed places (/var/run, /Library,
// /Applications, /tmp, /etc/ostrel and /home), so that the programs under test use their real paths with
// real ownership without touching the host. Folders of `keep` (the source and build trees) that lie
// below a masked folder are parked on bind mounts meanwhile and bound back at their own paths.
// Call once per test process, from its only thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostrel::testing {

// Empty on success, otherwise what failed.
std::string enterPrivateNamespace(const std::vector<std::filesystem::path>& keep);

// Inside the namespace: an account `name` with `uid` as its user and group id, added to copies of
// /etc/passwd, /etc/group and /etc/shadow bound over the host's, with its home folder under /home.
std::string addAccount(const std::string& name, unsigned uid);

// Inside the namespace: each program placed at its path (path → program), in a read-only overlay
// whose top layer holds the copies, over the nearest folder that exists on the host.
std::string placeTools(const std::map<std::filesystem::path, std::filesystem::path>& tools);

} // namespace ostrel::testing
