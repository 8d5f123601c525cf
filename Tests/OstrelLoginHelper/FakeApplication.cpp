// Stands in for the application in the login helper's tests: it appends its process id to the file
// named by OSTREL_FAKE_APP_RECORD and stays until ended (at most a minute).
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main() {
    if (const char* record = std::getenv("OSTREL_FAKE_APP_RECORD")) {
        if (std::FILE* file = std::fopen(record, "a")) {
            std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
            std::fclose(file);
        }
    }
    ::sleep(60);
    return 0;
}
