// Stays alive until its standard input closes. With a socket path it first connects there and
// sends one byte, so that the other end can judge it as a peer. Lines on its input change what it
// runs: "load PATH" maps a library, "exec PATH" runs another program in its place.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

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
    std::string input;
    char buffer[256];
    for (ssize_t got; (got = ::read(0, buffer, sizeof buffer)) > 0;) {
        input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            std::string line = input.substr(0, end);
            if (line.starts_with("load ")) ::dlopen(line.c_str() + 5, RTLD_NOW);
            if (line.starts_with("exec ")) {
                std::string program = line.substr(5);
                char* args[] = {program.data(), nullptr};
                ::execv(program.c_str(), args);
            }
        }
    }
    if (connection >= 0) ::close(connection);
    return 0;
}
