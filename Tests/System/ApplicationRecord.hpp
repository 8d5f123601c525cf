#pragma once

// What the update tests' stand-ins for the application record about themselves when they start:
// who they run as, with which groups, environment and arguments, in /tmp/fake-app/PID.json (written
// whole through a temporary sibling). The update fixture finds, checks and ends them by these records.

#include <cstdio>
#include <fstream>
#include <string>

#include <grp.h>
#include <unistd.h>

#include "Platform/Foundation/JsonCoding.hpp"

extern char** environ;

namespace ostrel::testing {

inline const std::string applicationRecords = "/tmp/fake-app";

inline void recordApplication(int argc, char** argv) {
    json::Json record = {{"uid", ::getuid()}, {"gid", ::getgid()}};
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    record["groups"] = json::Json::array();
    for (int i = 0; i < count; ++i) record["groups"].push_back(groups[i]);
    record["environment"] = json::Json::object();
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        record["environment"][text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    record["arguments"] = json::Json::array();
    for (int i = 0; i < argc; ++i) record["arguments"].push_back(argv[i]);
    const std::string path = applicationRecords + "/" + std::to_string(::getpid()) + ".json";
    std::ofstream(path + ".part") << record.dump();
    std::rename((path + ".part").c_str(), path.c_str());
}

} // namespace ostrel::testing
