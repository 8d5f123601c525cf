// The application's stand-in in the update tests: records who it runs as and with what into
// /tmp/fake-app/PID.json, then waits for SIGTERM. While /tmp/fake-app/ignore-term exists it ignores it.
#include <csignal>

#include <unistd.h>

#include "ApplicationRecord.hpp"

int main(int argc, char** argv) {
    if (::access("/tmp/fake-app/ignore-term", F_OK) == 0) std::signal(SIGTERM, SIG_IGN);
    ostrel::testing::recordApplication(argc, argv);
    for (;;) ::pause(); // SIGTERM's default action ends it
}
