// An updater command line: NUL-separated arguments through the install-request parser. It yields a
// request within the rules or nothing, and never fails otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OstrelUpdateCore/UpdateInstallRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    std::vector<std::string> arguments{"OstrelUpdater"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    arguments.push_back(current);
    for (bool allow : {false, true}) {
        auto request = UpdateInstallRequest::parse(arguments, allow, allow);
        if (!request) continue;
        if (request->source.empty() || request->source.front() != '/' || request->build < 76 || request->guiPID < 0 ||
            request->user == 0 || request->user == 4'294'967'295u)
            __builtin_trap();
        if (request->hotMax && !allow) __builtin_trap();
        if (request->original85Migration && (!allow || request->build != 86)) __builtin_trap();
    }
    return 0;
}
