// Stands in for the guardian in the install tests: writes a protected heartbeat of a fanless Mac into
// the stage every 20 ms until the stage's command is "done". The temperature it reports comes from
// OSTREL_TEST_TEMPERATURE (default 50). Run as "<copy> --guard STAGE PID".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "--guard") return 64;
    const std::string stage = argv[2];
    const char* temperature = std::getenv("OSTREL_TEST_TEMPERATURE");
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The test ends this process before it removes the stage; should the test itself die first,
        // never outlive it by long.
        if (::access(stage.c_str(), F_OK) != 0 || std::chrono::steady_clock::now() - started > std::chrono::seconds(60))
            return 0;
        std::ifstream command(stage + "/command");
        std::stringstream word;
        word << command.rdbuf();
        if (word.str() == "done") return 0;
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        char record[512];
        std::snprintf(record, sizeof record,
                      "{\"at\":%.6f,\"fan_maximums\":[],\"fan_minimums\":[],\"fan_modes\":[],\"fan_rpm\":[],"
                      "\"fan_targets\":[],\"holding\":true,\"observing\":false,\"passive\":true,\"spinning\":true,"
                      "\"temperature\":%s}",
                      now, temperature ? temperature : "50");
        const std::string temporary = stage + "/.guard-temporary";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, record, std::char_traits<char>::length(record));
            (void)ignored;
            ::close(fd);
            ::rename(temporary.c_str(), (stage + "/guard.json").c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
