/*
 * Tests `PortalAppearance` against a small settings portal on a private session bus. The fixture's
 * server thread alone uses the portal's connection: it answers `Read` from a table and sends
 * queued change signals, while the test thread only edits the table and the queue under a mutex.
 * Reports come back through `Observed`, which stores them under its own lock and wakes the waiting
 * test. The portal has to be started before the appearance is constructed, since the first
 * settings are checked straight after that.
 */
#include "Platform/Appearance/Appearance.hpp"
#include "Tests/Support/PrivateSessionBus.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <systemd/sd-bus.h>
#include <thread>

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// A private session bus, optionally with a settings portal on it that answers from a table and
// announces changes.
class PortalBus : public ostrel::testing::PrivateBusTest {
protected:
    // `type` picks the D-Bus type on the wire; a boolean is kept as 0 or 1 in `number`.
    struct Value {
        char type; // 'u' or 'b'
        std::uint32_t number;
    };
    using Key = std::pair<std::string, std::string>;

    // Returns only after the bus name has been requested, so an appearance made next can find the
    // portal. The wait also keeps `ready` alive, which the thread uses by reference from this
    // stack frame.
    void startPortal(std::map<Key, Value> initial) {
        values = std::move(initial);
        std::promise<void> ready;
        auto started = ready.get_future();
        server = std::thread([this, &ready] {
            sd_bus* bus = sessionBus.connect();
            // Static because sd-bus keeps using the table after registration. The `this` passed
            // along with it comes back as the `context` of `read`.
            static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0),
                                                   SD_BUS_METHOD("Read", "ss", "v", &PortalBus::read, 0),
                                                   SD_BUS_SIGNAL("SettingChanged", "ssv", 0), SD_BUS_VTABLE_END};
            sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                     vtable, this);
            sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0);
            ready.set_value();
            while (!stop) {
                announcePending(bus);
                int r = sd_bus_process(bus, nullptr);
                // Waits only when there was nothing to process, and for at most 20,000
                // microseconds, so a queued change or a stop request is noticed within about 20
                // ms.
                if (r == 0) sd_bus_wait(bus, 20000);
            }
            sd_bus_flush_close_unref(bus);
        });
        started.wait();
    }

    // Changes a value and announces it, as the desktop does when the user switches a setting.
    void change(const Key& key, Value value) {
        std::lock_guard lock(mutex);
        values[key] = value;
        // Only queued here; the signal is sent by the server thread, so the connection is never
        // used from two threads.
        pending.push_back(key);
    }

    // sd-bus reads a boolean from the variable arguments as an `int`, hence the cast.
    static int appendValue(sd_bus_message* message, Value value) {
        return value.type == 'u' ? sd_bus_message_append(message, "v", "u", value.number)
                                 : sd_bus_message_append(message, "v", "b", static_cast<int>(value.number));
    }

    // The portal's Read answers a variant holding the variant of the value.
    static int read(sd_bus_message* call, void* context, sd_bus_error* error) {
        auto* self = static_cast<PortalBus*>(context);
        const char *space = nullptr, *key = nullptr;
        sd_bus_message_read(call, "ss", &space, &key);
        std::lock_guard lock(self->mutex);
        auto it = self->values.find({space, key});
        // An absent setting is answered with an error, not a default value. The first test relies
        // on this for high contrast.
        if (it == self->values.end())
            return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(call, &reply);
        // Opens the outer variant; `appendValue` adds the inner one. A colour scheme of 1 is sent
        // as a variant holding a variant holding the number 1.
        sd_bus_message_open_container(reply, 'v', "v");
        appendValue(reply, it->second);
        sd_bus_message_close_container(reply);
        // With no bus given, sd-bus uses the connection the reply belongs to, which is the one the
        // call came in on.
        int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    void announcePending(sd_bus* bus) {
        std::lock_guard lock(mutex);
        for (const Key& key : pending) {
            sd_bus_message* signal = nullptr;
            sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged");
            sd_bus_message_append(signal, "ss", key.first.c_str(), key.second.c_str());
            // The signal carries a single variant, unlike the reply to `Read`. The value is looked
            // up now, so two quick changes to one key could both announce the newer value.
            appendValue(signal, values[key]);
            sd_bus_send(bus, signal, nullptr);
            sd_bus_message_unref(signal);
        }
        pending.clear();
    }

    std::mutex mutex;
    std::map<Key, Value> values;
    std::vector<Key> pending;
};

// Collects what observers are told; the appearance delivers on its bus thread here.
struct Observed {
    // Runs the task at once on the calling thread with the mutex held. The mutex is not recursive,
    // so nothing in the task may lock it again.
    PortalAppearance::Deliver deliver() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            task();
        };
    }
    void record(const AppearanceSettings& settings) {
        // Called inside deliver(), with the mutex held.
        seen.push_back(settings);
        changed.notify_all();
    }
    // The last of at least `n` reports, or nothing when they did not come in time.
    std::optional<AppearanceSettings> waitFor(std::size_t n) {
        // `n` counts reports since the start, not since the last wait, which is why the test asks
        // for 2 and then 3. The limit of 10 seconds turns a lost signal into a failure instead of
        // a hang.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return seen.size() >= n; })) return std::nullopt;
        return seen.back();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AppearanceSettings> seen;
};

TEST_F(PortalBus, ReadsTheDesktopSettingsAndFollowsTheirChanges) {
    startPortal({{{"org.freedesktop.appearance", "color-scheme"}, {'u', 1}},
                 {{"org.gnome.desktop.interface", "enable-animations"}, {'b', 0}}});
    // Declared before the appearance, and so destroyed after it, because the appearance holds
    // callbacks that refer to this object and to `paletteDark`.
    Observed observed;
    // Atomic because the test changes it while the appearance may ask for it from its bus thread.
    std::atomic<bool> paletteDark = false;
    PortalAppearance appearance(observed.deliver(), address, [&] { return paletteDark.load(); });
    appearance.addObserver([&](const AppearanceSettings& settings) { observed.record(settings); });

    EXPECT_TRUE(appearance.hasPortal());
    // No high-contrast setting on this desktop: off.
    EXPECT_EQ(appearance.current(), (AppearanceSettings{true, true, false, false}));

    change({"org.gnome.desktop.a11y.interface", "high-contrast"}, {'b', 1});
    change({"org.freedesktop.appearance", "color-scheme"}, {'u', 2});
    // Two changes give two reports. Scheme 2 turns the first field, dark, to false, and the
    // contrast setting turns the third to true; the second stays true because animations are still
    // off.
    EXPECT_EQ(observed.waitFor(2), (AppearanceSettings{false, true, true, false}));

    // "No preference" leaves dark or light to the palette.
    paletteDark = true;
    // The palette flag is already true by now, so scheme 0 must bring dark back to true.
    change({"org.freedesktop.appearance", "color-scheme"}, {'u', 0});
    EXPECT_EQ(observed.waitFor(3), (AppearanceSettings{true, true, true, false}));
}

// Two ways to have no portal: a working bus on which nobody offers the service, and an address
// with no bus behind it. Both must still construct and report default settings.
TEST_F(PortalBus, WithoutAPortalEverythingIsOff) {
    Observed observed;
    PortalAppearance appearance(
        observed.deliver(), address, [] { return false; }, 500ms);
    EXPECT_FALSE(appearance.hasPortal());
    EXPECT_EQ(appearance.current(), AppearanceSettings{});

    PortalAppearance noBus(observed.deliver(), std::string("unix:path=/nonexistent/ostrel-test-bus"),
                           [] { return false; });
    EXPECT_FALSE(noBus.hasPortal());
    EXPECT_EQ(noBus.current(), AppearanceSettings{});
}

} // namespace
} // namespace ostrel::platform
