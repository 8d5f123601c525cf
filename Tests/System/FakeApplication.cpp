// The application's stand-in in the update tests: records who it runs as and with what into
// /tmp/fake-app/PID.json, then waits for SIGTERM. While /tmp/fake-app/ignore-term exists it ignores it.
#include <csignal>
#include <fstream>
#include <string>

#include <grp.h>
#include <unistd.h>

#include "Platform/Foundation/JsonCoding.hpp"

extern char** environ;

int main(int argc, char** argv) {
    if (::access("/tmp/fake-app/ignore-term", F_OK) == 0) std::signal(SIGTERM, SIG_IGN);
    ostrel::json::Json record = {{"uid", ::getuid()}, {"gid", ::getgid()}};
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    record["groups"] = ostrel::json::Json::array();
    for (int i = 0; i < count; ++i) record["groups"].push_back(groups[i]);
    record["environment"] = ostrel::json::Json::object();
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        record["environment"][text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    record["arguments"] = ostrel::json::Json::array();
    for (int i = 0; i < argc; ++i) record["arguments"].push_back(argv[i]);
    const std::string path = "/tmp/fake-app/" + std::to_string(::getpid()) + ".json";
    std::ofstream(path + ".part") << record.dump();
    std::rename((path + ".part").c_str(), path.c_str());
    for (;;) ::pause(); // SIGTERM's default action ends it
}
