// OstrelFanHelper: the root daemon that owns the fans.
#include "OstrelFanHelper/HelperProgram.hpp"

int main(int argc, char** argv) { return ostrel::helperMain(argc, argv); }
