// The `spctl` stand-in. It trusts only the fixed trust store.
#include "Platform/CodeSigning/Tools.hpp"

#include <iostream>

int main(int argc, char** argv) {
    using namespace ostrel::codesigning;
    return assessTool(std::vector<std::string>(argv + 1, argv + argc), TrustStore(), std::cerr);
}
