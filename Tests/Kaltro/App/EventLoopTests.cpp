/*
 * Runs a real QApplication inside the test process to check that main queue tasks, SIGTERM and a
 * lost display are handled by Qt's event loop. The platform variable has to be set before a Loop
 * is built, because QApplication picks its platform while it is constructed. Timers queued
 * beforehand then act from inside the running loop, and a late one ends a run that would otherwise
 * hang. The lost display case ends its process, so it runs as a death test against a private Xvfb.
 */
#include "Kaltro/App/KaltroQt.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Tests/Support/Eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

// The loop as the program sets it up: the signal sources before the application, then the binding.
struct Loop {
    // Members are built in the order they are declared, so qt must stay above application.
    KaltroQt qt;
    // QApplication keeps a reference to argc and uses argv for its whole life, so both are members
    // declared ahead of it.
    int argc = 1;
    char name[16] = "KaltroLoopTests";
    char* argv[2] = {name, nullptr};
    QApplication application{argc, argv};
    Loop() { qt.attach(application); }
};

} // namespace

TEST(EventLoop, MainQueueTasksRunInQtsLoopAndSIGTERMQuitsIt) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Loop loop;
    QApplication& application = loop.application;

    std::vector<std::string> order;
    bool onMainThread = true;
    bool quitting = false;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] { quitting = true; });
    dispatch::Queue worker("EventLoop.Tests");
    const auto mainThread = std::this_thread::get_id();
    auto record = [&](const char* what) {
        onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
        order.emplace_back(what);
    };
    // The delay lets the two immediate tasks run before the signal. Those two may arrive in either
    // order, so the test fixes only the last entry.
    dispatch::Queue::main().asyncAfter(150ms, [&] {
        record("later");
        ::kill(::getpid(), SIGTERM);
    });
    worker.async([&] { dispatch::Queue::main().async([&] { record("from another thread"); }); });
    dispatch::Queue::main().async([&] { record("now"); });
    // A safety net: the test fails rather than hangs when the signal does not end the loop.
    QTimer::singleShot(5000, &application, [&] { application.exit(2); });

    // An exit code of 2 would mean the safety net fired.
    EXPECT_EQ(application.exec(), 0);
    EXPECT_TRUE(quitting);
    EXPECT_TRUE(onMainThread);
    ASSERT_EQ(order.size(), 3U);
    EXPECT_EQ(order.back(), "later");
}

TEST(EventLoop, TheStartFailureAlertStaysUntilDismissed) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Loop loop;
    QString shown;
    bool dismissed = false;
    // Queued before the alert opens, since the click has to come from the event loop that runs
    // while presentFailure waits.
    QTimer::singleShot(200, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* alert = qobject_cast<QMessageBox*>(window);
            if (!alert || !alert->isVisible()) continue;
            shown = alert->windowTitle() + "|" + alert->informativeText();
            for (QAbstractButton* button : alert->buttons()) {
                if (button->text() == "OK") {
                    button->click();
                    dismissed = true;
                }
            }
        }
    });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(2); });
    KaltroQt::presentFailure("Ostrel update needs attention", "Ostrel relaunch path is unavailable.");
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(shown.toStdString(), "Ostrel update needs attention|Ostrel relaunch path is unavailable.");
}

namespace {

// Starts a private X server and returns its display name.
std::string startXServer(pid_t& server) {
    int ends[2];
    if (::pipe(ends) != 0) return "";
    server = ::fork();
    if (server == 0) {
        ::close(ends[0]);
        const std::string fd = std::to_string(ends[1]);
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    // Xvfb writes its display number and a newline when it is ready, so reading also waits for the
    // server. If it cannot start, its write end closes, read returns 0 and number stays empty. A
    // reply of 99 gives ":99".
    std::string number;
    char c;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    return number.empty() ? "" : ":" + number;
}

// The body of the death test. Its own exits use 3 for no server, 4 for a timeout and 5 for a loop
// that returned, so none passes for the expected 1.
void loseTheDisplay() {
    pid_t server = -1;
    const std::string display = startXServer(server);
    if (display.empty()) ::_exit(3);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    Loop loop;
    QApplication& application = loop.application;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { std::fputs("terminating\n", stderr); });
    QTimer::singleShot(300, [server] {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    });
    QTimer::singleShot(static_cast<int>(ostrel::testing::scaled(ostrel::testing::settleLimit).count()),
                       [] { ::_exit(4); });
    application.exec();
    ::_exit(5);
}

} // namespace

TEST(EventLoopDeathTest, ALostDisplayTakesTheTerminationPath) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    // The threadsafe style runs the test binary afresh for the child, so it does not inherit the
    // state earlier tests left in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loseTheDisplay(), ::testing::ExitedWithCode(1), "terminating");
}
