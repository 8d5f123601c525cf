/*
 * Checks the desktop notification client over D-Bus, both without any bus and against a small
 * server on a private one. Requests go to the center, which hands each answer to Answers; the test
 * waits for a number of answers and then compares them. With a server, a second thread handles the
 * bus calls and records every notification it receives. Three threads may thus be involved, and
 * results are shared under two mutexes, one for the answers and one for the received
 * notifications.
 */
#include "Platform/Notifications/Notifications.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PrivateSessionBus.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects answers, which the center delivers on its own queue here instead of the main queue.
class Answers {
public:
    // The returned function keeps a pointer to this object, so an Answers must outlive the center
    // it is given to; the tests declare it first for that reason.
    DBusNotificationCenter::Deliver deliver() {
        return [this](std::function<void()> task) {
            // The task runs under the lock and is counted only afterwards. Once waitFor has seen n
            // answers, whatever those callbacks stored is complete and visible to the test. A
            // callback must not call waitFor itself, as it would block on this lock.
            std::lock_guard lock(mutex_);
            task();
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits for `n` answers; false when they did not come in time.
    bool waitFor(int n, std::chrono::milliseconds limit = ostrel::testing::settleLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ostrel::testing::scaled(limit), [&] { return count_ >= n; });
    }

    std::optional<NotificationAuthorization> status;
    std::optional<bool> granted;
    std::vector<std::optional<std::string>> addResults;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Makes three requests, so three answers are due. The callbacks hold references to the answers and
// run later, on whichever thread delivers them.
void askEverything(NotificationCenter& center, Answers& answers) {
    center.getAuthorizationStatus([&](NotificationAuthorization a) { answers.status = a; });
    center.requestAuthorization([&](bool granted, std::optional<std::string> error) {
        // Holds in every test that asks: even without a bus, permission is refused with false and
        // no error text.
        EXPECT_EQ(error, std::nullopt);
        answers.granted = granted;
    });
    center.add({"Ostrel.Test", "Ostrel", "body", false},
               [&](std::optional<std::string> error) { answers.addResults.push_back(error); });
}

TEST(DBusNotificationCenter, WithoutABusEveryRequestIsAnsweredAsUnavailable) {
    Answers answers;
    // Nothing listens at this address. The requests must still be answered, with a denied status
    // and, for the notification, an error text, rather than dropped.
    DBusNotificationCenter center("Ostrel", answers.deliver(), "unix:path=/nonexistent/ostrel-test-bus");
    askEverything(center, answers);
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.status, NotificationAuthorization::denied);
    EXPECT_EQ(answers.granted, false);
    ASSERT_EQ(answers.addResults.size(), 1u);
    EXPECT_TRUE(answers.addResults[0].has_value());
}

TEST(DBusNotificationCenter, WithoutASessionBusInTheEnvironment) {
    char folder[] = "/tmp/ostrel-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Both variables are set because the user bus is looked for in the runtime folder when no
    // address is given. The empty folder makes sure that a real session bus of the machine is not
    // found.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus", 1);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    Answers answers;
    {
        // Built without an address, so it must take one from the environment. The inner scope ends
        // the center before the answers are read.
        DBusNotificationCenter center("Ostrel", answers.deliver());
        askEverything(center, answers);
        ASSERT_TRUE(answers.waitFor(3));
    }
    EXPECT_EQ(answers.status, NotificationAuthorization::denied);
    EXPECT_EQ(answers.granted, false);
    EXPECT_TRUE(answers.addResults.at(0).has_value());
    fs::remove_all(folder);
}

// A private bus with a small notification server on it.
class PrivateBusTest : public ostrel::testing::PrivateBusTest {
protected:
    // Serves org.freedesktop.Notifications until the test ends; `answer` false leaves Notify
    // calls unanswered.
    void startServer(bool answer) {
        // Set before the thread starts, so the server can read it without a lock.
        answerNotify = answer;
        std::promise<void> ready;
        auto started = ready.get_future();
        server = std::thread([this, &ready] {
            sd_bus* bus = sessionBus.connect();
            static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0),
                                                   SD_BUS_METHOD("GetServerInformation", "", "ssss",
                                                                 &PrivateBusTest::serverInformation, 0),
                                                   SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &PrivateBusTest::notify,
                                                                 0),
                                                   SD_BUS_VTABLE_END};
            // The fixture is passed along here and comes back as the context argument of the
            // handlers, which are static because sd-bus takes plain function pointers.
            sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     vtable, this);
            sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
            // Signalled only after the name is requested, and startServer waits for it. A test
            // that sent earlier could find nobody behind the name.
            ready.set_value();
            while (!stop) {
                int r = sd_bus_process(bus, nullptr);
                // A result of 0 means nothing is left to process. The wait is limited to 50000
                // microseconds, so an idle server looks at the stop flag about every 50 ms.
                if (r == 0) sd_bus_wait(bus, 50000);
            }
            sd_bus_flush_close_unref(bus);
        });
        started.wait();
    }

    static int serverInformation(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "ssss", "test", "ostrel", "1", "1.2");
    }

    static int notify(sd_bus_message* call, void* context, sd_bus_error*) {
        auto* self = static_cast<PrivateBusTest*>(context);
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        // Arguments have to be read in the order of the signature: these five, then the skipped
        // actions, then the hints. The timeout at the end is left unread.
        sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
        sd_bus_message_skip(call, "as");
        std::string hint;
        sd_bus_message_enter_container(call, 'a', "{sv}");
        // Entering an entry returns 0 at the end of the array. Only the key is kept and the value
        // skipped; with several hints the last key would remain, so the tests expect one per
        // notification.
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(call, "s", &key);
            hint = key;
            sd_bus_message_skip(call, "v");
            sd_bus_message_exit_container(call);
        }
        sd_bus_message_exit_container(call);
        {
            std::lock_guard lock(self->mutex);
            self->received.push_back({app, replaces, summary, body, hint});
        }
        // A positive result tells sd-bus that the call is handled, so it sends no error reply
        // either and the caller has to run into its own time limit.
        if (!self->answerNotify) return 1; // never answered
        // The id is the number received so far plus 40, so the first notification gets 41, the
        // second 42 and the third 43.
        return sd_bus_reply_method_return(call, "u", std::uint32_t(self->received.size()) + 40);
    }

    struct Notification {
        std::string app;
        std::uint32_t replaces;
        std::string summary, body, hint;
        bool operator==(const Notification&) const = default;
    };

    bool answerNotify = true;
    std::mutex mutex;
    std::vector<Notification> received;
};

TEST_F(PrivateBusTest, NotificationsReachTheServerAndReplaceTheirPredecessor) {
    startServer(true);
    Answers answers;
    DBusNotificationCenter center("Ostrel", answers.deliver(), address);
    askEverything(center, answers);
    // A different identifier, so this one must not replace the first, and its true flag asks for a
    // sound.
    center.add({"Ostrel.Temperature", "Ostrel · High Temperature", "Highest CPU: 96°C", true},
               [&](std::optional<std::string> error) { answers.addResults.push_back(error); });
    // Reuses the identifier from askEverything, so the center has to remember the id the server
    // gave to that notification.
    center.add({"Ostrel.Test", "Ostrel", "again", false},
               [&](std::optional<std::string> error) { answers.addResults.push_back(error); });
    // Status, permission and three notifications make five answers.
    ASSERT_TRUE(answers.waitFor(5));
    EXPECT_EQ(answers.status, NotificationAuthorization::authorized);
    EXPECT_EQ(answers.granted, true);
    EXPECT_EQ(answers.addResults, (std::vector<std::optional<std::string>>(3, std::nullopt)));
    // The server thread is still running and writes to this list under the same lock.
    std::lock_guard lock(mutex);
    // The second element is the id to replace: 0 for a new notification, 41 for the one that takes
    // the place of the first. The last element shows how the sound flag was sent, as
    // "suppress-sound" or "sound-name".
    EXPECT_EQ(received, (std::vector<Notification>{
                            {"Ostrel", 0, "Ostrel", "body", "suppress-sound"},
                            {"Ostrel", 0, "Ostrel · High Temperature", "Highest CPU: 96°C", "sound-name"},
                            {"Ostrel", 41, "Ostrel", "again", "suppress-sound"},
                        }));
}

TEST_F(PrivateBusTest, AServerThatNeverAnswersTimesOut) {
    startServer(false);
    Answers answers;
    // The 300 ms limit applies to the call on the bus. The center must give up by itself and
    // answer with an error, well before waitFor stops waiting.
    DBusNotificationCenter center("Ostrel", answers.deliver(), address, 300ms);
    center.add({"Ostrel.Test", "Ostrel", "body", false},
               [&](std::optional<std::string> error) { answers.addResults.push_back(error); });
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.addResults.at(0).has_value());
}

} // namespace
} // namespace ostrel::platform
