// open APPLICATION.app | URL
//
// Opens an application bundle (a running instance of this user is brought forward instead) or a URL
// with the desktop's opener. Exits 0 once the program runs or the instance took the reopen, else 1
// with the reason on standard error.
#include "Platform/Workspace/Workspace.hpp"

#include <sys/stat.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::cerr << "usage: open APPLICATION.app | URL\n";
        return 1;
    }
    const std::string target = argv[1];
    try {
        struct stat status {};
        if (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            ostrel::workspace::openApplication(target);
        } else if (target.find(':') != std::string::npos) {
            ostrel::workspace::openURL(target);
        } else {
            std::cerr << "The file " << target << " does not exist.\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
