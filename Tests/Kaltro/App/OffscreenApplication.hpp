#pragma once

// The one application object of a test or benchmark program that draws: offscreen, with a fixed
// font so that text measures the same on every machine. Main thread.

#include <QApplication>
#include <QFont>

#include <cstdlib>

namespace ostrel::testing {

inline void offscreenApplication() {
    static int argc = 1;
    static char name[] = "ostrel-offscreen";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
}

} // namespace ostrel::testing
