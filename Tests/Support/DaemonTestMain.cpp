// Test-only builds of the daemon (never shipped): its build number comes from the information
// dictionary compiled beside this file; IGNORE_MAX_TRANSFER makes it disregard a pending Max
// transfer record.
#include "OstrelFanHelper/HelperProgram.hpp"

int main(int argc, char** argv) {
    auto environment = ostrel::FanService::Environment::system();
#ifdef IGNORE_MAX_TRANSFER
    environment.transferValid = [](const std::string&, double) { return false; };
#endif
    return ostrel::helperMain(argc, argv, std::move(environment));
}
