// The login item: started at login from "Kaltro.app/Contents/Library/LoginItems/OstrelLogin.app", it
// opens the application that contains it unless that already runs, and ends. No interface, no
// arguments, no settings; the exit status is its only outcome: 0 when the application runs or was
// opened, 1 for a login item out of place or an open that failed.

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <filesystem>
#include <string>

#include <unistd.h>

#ifndef OSTREL_LOGIN_APP_ID
#define OSTREL_LOGIN_APP_ID "com.morvatek.kaltro.development"
#endif

namespace {

namespace fs = std::filesystem;
namespace workspace = ostrel::workspace;

const std::string appID = OSTREL_LOGIN_APP_ID;

// This program's bundle, or the folder of a program that is outside any bundle.
fs::path ownBundle() {
    auto executable = ostrel::process::executablePath(::getpid());
    if (!executable) return {};
    if (auto bundle = workspace::enclosingBundle(*executable)) return *bundle;
    return executable->parent_path();
}

int run() {
    if (!workspace::runningApplications(appID).empty()) return 0;

    const fs::path own = ownBundle();
    if (own.empty()) return 1;
    const auto mainApp = ostrel::LegacyLoginPath::mainApp(own);
    if (!mainApp) return 1;
    if (mainApp->extension() != ".app") return 1;

    const fs::path mainInfo = *mainApp / "Contents/Info.plist";
    if (mainInfo.lexically_normal() == (own / "Contents/Info.plist").lexically_normal()) return 1;
    if (workspace::infoString(mainInfo, "CFBundleIdentifier") != appID) return 1;

    // Opening never starts a second instance: a running one only hears "reopen".
    try {
        workspace::openApplication(*mainApp);
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

} // namespace

int main() { return run(); }
