#include "Kaltro/App/InterfacePaths.hpp"
#include "Kaltro/App/KaltroQt.hpp"
#include "Kaltro/App/OstrelMain.hpp"

#include <QApplication>

namespace {

// Runs a path with "reopen" from a second opening handed to the delegate for as long as it runs.
int withReopen(QApplication& application, int (*path)(QApplication&)) {
    const auto reopen = ostrel::KaltroQt::listenForReopen([] { ostrel::handleReopen(); });
    return path(application);
}

} // namespace

int main(int argc, char** argv) {
    ostrel::InterfaceEntries entries;
    entries.scene = [](QApplication& application) { return withReopen(application, ostrel::runScenePath); };
    entries.appKit = [](QApplication& application) { return withReopen(application, ostrel::runAppKitPath); };
    return ostrel::OstrelMain::main(argc, argv, entries);
}
