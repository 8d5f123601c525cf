#include "Kaltro/Core/OstrelMain.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    // Until the windows exist, both paths run the bare event loop.
    ostrel::InterfaceEntries entries;
    entries.scene = [](QApplication& application) { return application.exec(); };
    entries.appKit = [](QApplication& application) { return application.exec(); };
    return ostrel::OstrelMain::main(argc, argv, entries);
}
