// Stays alive until its standard input closes. With a socket path it first connects there and
// sends one byte, so that the other end can judge it as a peer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    if (connection >= 0) ::close(connection);
    return 0;
}
