#pragma once

// An X server of a test's or benchmark's own, and key presses made through XTest on it. The server
// picks a free display, as tests run side by side on one host. Main thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::testing {

class XServer {
public:
    // Starts Xvfb and points DISPLAY at it; `display()` is empty when it did not start.
    XServer() {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        const std::string fd = std::to_string(pipe[1]); // the child allocates nothing before exec
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe[0]);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                    "-noreset", nullptr);
            ::_exit(127);
        }
        ::close(pipe[1]);
        std::string number;
        char c;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipe[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A client of the display that presses keys as a keyboard would (XTest): every key of `keys` down
// in order, then up in reverse order.
class XKeyboard {
public:
    XKeyboard() : connection_(xcb_connect(nullptr, nullptr)), symbols_(xcb_key_symbols_alloc(connection_)) {}
    ~XKeyboard() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    void press(const std::vector<xcb_keysym_t>& keys) {
        std::vector<xcb_keycode_t> codes;
        for (xcb_keysym_t key : keys) codes.push_back(keyCode(key));
        for (xcb_keycode_t code : codes)
            xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto code = codes.rbegin(); code != codes.rend(); ++code)
            xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
    xcb_keycode_t keyCode(xcb_keysym_t key) const {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, key);
        const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        return code;
    }

private:
    xcb_connection_t* connection_;
    xcb_key_symbols_t* symbols_;
};

} // namespace ostrel::testing
