// Stays alive until its standard input closes. With a socket path it first connects there and
// sends one byte, so that the other end can judge it as a peer. Lines on its input change what it
// runs: "load PATH" maps a library, "protect" makes a page of its own code, "preload PATH" puts a
// library into LD_PRELOAD for what it runs next, "exec PATH" runs another program in its place, and
// "thread LINE" has the second thread it started with do LINE.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

void act(const std::string& line) {
    if (line.starts_with("load ")) ::dlopen(line.c_str() + 5, RTLD_NOW);
    if (line == "protect") {
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
    }
    if (line.starts_with("preload ")) ::setenv("LD_PRELOAD", line.c_str() + 8, 1);
    if (line.starts_with("exec ")) {
        std::string program = line.substr(5);
        char* args[] = {program.data(), nullptr};
        ::execv(program.c_str(), args);
    }
}

// The second thread, waiting for lines to act on.
struct Worker {
    std::mutex mutex;
    std::condition_variable ready;
    std::string line;

    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !line.empty(); });
            act(line);
            line.clear();
        }
    }
    void hand(std::string next) {
        std::lock_guard lock(mutex);
        line = std::move(next);
        ready.notify_one();
    }
};

} // namespace

int main(int argc, char** argv) {
    int connection = -1;
    if (argc > 1) {
        connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
        if (connection < 0 || ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
        char byte = 1;
        if (::write(connection, &byte, 1) != 1) return 1;
    }
    auto* worker = new Worker(); // never destroyed: the thread waits on it until the process ends
    std::thread([worker] { worker->run(); }).detach();
    std::string input;
    char buffer[256];
    for (ssize_t got; (got = ::read(0, buffer, sizeof buffer)) > 0;) {
        input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            std::string line = input.substr(0, end);
            if (line.starts_with("thread ")) worker->hand(line.substr(7));
            else act(line);
        }
    }
    if (connection >= 0) ::close(connection);
    return 0;
}
