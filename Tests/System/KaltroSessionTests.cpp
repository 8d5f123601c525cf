// The application's life in the user's session, end to end under Xvfb (fixture: KaltroFixture.hpp): the
// wait for an update at start, the run modes, being opened again, the tray host and the quit at logout.
#include "KaltroFixture.hpp"

#include "Kaltro/App/OstrelMain.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Simulator/SimulatedMac.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <future>
#include <mutex>

namespace ostrel {
namespace {

const fs::path updateStatus = fs::path(FixedPaths::updateRoot) / FixedPaths::updateStatusFile;

class KaltroSession : public KaltroSystem {
protected:
    void TearDown() override {
        if (updater_ > 0) {
            ::kill(updater_, SIGKILL);
            ::waitpid(updater_, nullptr, 0);
        }
        KaltroSystem::TearDown();
    }

    // An update in progress: a root process named as the updater, and the status it writes.
    void startUpdate() {
        fs::create_directories("/tmp/updater");
        fs::copy_file("/bin/sleep", "/tmp/updater/OstrelUpdater");
        updater_ = spawn({"/tmp/updater/OstrelUpdater", "600"}, "/tmp/updater.log", false);
        setUpdating(true);
    }
    static void setUpdating(bool updating) {
        fs::create_directories(updateStatus.parent_path());
        const fs::path written = updateStatus.string() + ".new";
        std::ofstream(written) << (updating ? R"({"updating": true})" : R"({"updating": false})");
        fs::rename(written, updateStatus);
    }

    // Whether Kaltro waits at the start for the update to end: its main thread sleeps between looks.
    bool heldAtStart() {
        return readFile("/proc/" + std::to_string(kaltro_) + "/wchan").find("nanosleep") != std::string::npos;
    }

    // Opens the application again as the user does, through the opener at its fixed path.
    int openAgain() {
        const std::string error = testing::placeTools({{"/usr/libexec/ostrel/open", OSTREL_OPEN}});
        EXPECT_TRUE(error.empty()) << error;
        return run({"/usr/libexec/ostrel/open", app.string()}, true).exit;
    }

    pid_t updater_ = -1;
};

TEST_F(KaltroSession, AnUpdateInProgressHoldsTheStartUntilItEnds) {
    startMachine();
    startDisplay();
    startUpdate();
    startKaltro();
    ASSERT_TRUE(eventually([&] { return heldAtStart(); })) << kaltroLog();
    EXPECT_TRUE(holdsFor([&] { return !strip().has_value(); }, 3s)) << "no status item while the update runs";
    ASSERT_TRUE(running()) << kaltroLog();

    setUpdating(false);
    EXPECT_TRUE(eventually([&] { return strip().has_value(); })) << kaltroLog();
}

// After the wait the bundle on disk is checked before the program runs again from it.
TEST_F(KaltroSession, ABundleChangedDuringTheUpdateStopsWithTheAlert) {
    startMachine();
    startDisplay();
    startUpdate();
    startKaltro();
    ASSERT_TRUE(eventually([&] { return heldAtStart(); })) << kaltroLog();
    const fs::path resource = app / "Contents/Resources/OstrelIcon.png";
    std::string bytes = readFile(resource);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x01;
    std::ofstream(resource, std::ios::binary | std::ios::trunc) << bytes;
    setUpdating(false);

    // The alert waits for its "OK"; Return presses it.
    std::vector<std::string> alert;
    ASSERT_TRUE(eventually([&] { return !(alert = visibleWindows()).empty(); })) << kaltroLog();
    EXPECT_TRUE(running());
    EXPECT_TRUE(sendUntil(
        [&] {
            x({"/usr/bin/xdotool", "key", "Return"});
        },
        [&] { return !running(); }, [&] { return holdsFocus(alert.front()); }));
    EXPECT_EQ(stopKaltro(0), 1) << kaltroLog();
    EXPECT_NE(kaltroLog().find(std::string(OstrelMain::updateAlertTitle) + ": "), std::string::npos) << kaltroLog();
    EXPECT_FALSE(strip().has_value());
}

// Background, the default, keeps only the status item; normal shows the monitor window at launch.
// Opened again, the application brings forward what the mode shows: the panel, or the monitor window.
struct ModeCase {
    const char* name;
    AppRunMode mode;
    bool monitorShown;
};

class KaltroModes : public KaltroSession, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KaltroModes, TheModeDecidesWhatShowsAtLaunchAndOnReopen) {
    const ModeCase mode = GetParam();
    storeSettings([&](OstrelSettings& settings) { settings.runMode = mode.mode; });
    startMachine();
    startDisplay(true);
    startKaltro();
    std::optional<Geometry> bar;
    ASSERT_TRUE(eventually([&] { return (bar = strip()).has_value(); })) << kaltroLog();
    if (mode.monitorShown) {
        ASSERT_TRUE(eventually([&] { return monitorWindows() == 1; })) << kaltroLog();
        EXPECT_EQ(panelsUnder(*bar), 0);
        // Out of sight, then opened again: the window comes back.
        ASSERT_TRUE(sendUntil(
            [&] {
                x({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(kaltro_), "--name", "^Ostrel$",
                   "windowminimize", "%@"});
            },
            [&] { return monitorWindows() == 0; }));
        EXPECT_EQ(openAgain(), 0);
        EXPECT_TRUE(eventually([&] { return monitorWindows() == 1; })) << kaltroLog();
    } else {
        // Past the launch's ordering out, only the strip.
        EXPECT_TRUE(eventually([&] { return visibleWindows().size() == 1; })) << visibleWindows().size();
        EXPECT_EQ(openAgain(), 0);
        EXPECT_TRUE(eventually([&] { return panelsUnder(*bar) == 1; })) << kaltroLog();
        EXPECT_EQ(monitorWindows(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KaltroModes,
                         ::testing::Values(ModeCase{"Background", AppRunMode::background, false},
                                           ModeCase{"Normal", AppRunMode::normal, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& mode) { return std::string(mode.param.name); });

// A tray host on a session bus of the test's own: a watcher that records the items registered with it.
class TrayWatcher {
public:
    static constexpr const char* socket = "/tmp/tray-bus/bus";

    ~TrayWatcher() {
        stop_ = true;
        if (server_.joinable()) server_.join();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    // Empty once the bus runs and the watcher owns its name, otherwise what failed. The bus lets
    // every user in, as the watcher (root) and the application (the test user) share it.
    std::string start() {
        fs::create_directories(fs::path(socket).parent_path());
        std::ofstream("/tmp/tray-bus/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--config-file=/tmp/tray-bus/bus.conf", "--nofork",
                    "--nopidfile", nullptr);
            ::_exit(127);
        }
        if (!eventually([] { return fs::exists(socket); })) return "dbus-daemon does not listen";
        fs::permissions(socket, fs::perms::all);
        std::promise<std::string> ready;
        std::future<std::string> started = ready.get_future();
        server_ = std::thread([this, &ready] {
            sd_bus* bus = connect();
            static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0),
                                                   SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "",
                                                                 &TrayWatcher::registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
                                                   SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "",
                                                                 &TrayWatcher::registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
                                                   SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b",
                                                                   &TrayWatcher::hostRegistered, 0, 0),
                                                   SD_BUS_PROPERTY("ProtocolVersion", "i", &TrayWatcher::protocolVersion,
                                                                   0, 0),
                                                   SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
                                                   SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
                                                   SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
                                                   SD_BUS_VTABLE_END};
            if (!bus ||
                sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable,
                                         this) < 0 ||
                sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
                ready.set_value("the watcher did not take its name");
                sd_bus_flush_close_unref(bus);
                return;
            }
            ready.set_value("");
            while (!stop_) {
                if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, 50000);
            }
            sd_bus_flush_close_unref(bus);
        });
        return started.get();
    }

    std::string address() const { return std::string("unix:path=") + socket; }

    // The first item registered: its bus name and object path.
    std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }

    // Calls the item's Activate, as a click on its icon does. True once the item answered.
    bool activate(const std::pair<std::string, std::string>& item) {
        sd_bus* bus = connect();
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        const int result = sd_bus_call_method(bus, item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem",
                                              "Activate", &error, nullptr, "ii", 0, 0);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        return result >= 0;
    }

    // The item's ToolTip: its title and its text, one after the other.
    std::string toolTip(const std::pair<std::string, std::string>& item) {
        sd_bus* bus = connect();
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        std::string text;
        if (sd_bus_get_property(bus, item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem", "ToolTip",
                                &error, &reply, "(sa(iiay)ss)") >= 0) {
            const char *icon = nullptr, *title = nullptr, *body = nullptr;
            if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0 &&
                sd_bus_message_read(reply, "s", &icon) > 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
                sd_bus_message_read(reply, "ss", &title, &body) > 0)
                text = std::string(title) + "\n" + body;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        return text;
    }

private:
    sd_bus* connect() const {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return nullptr;
        if (sd_bus_set_address(bus, address().c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            return sd_bus_unref(bus);
        return bus;
    }

    // The item is named by its bus name (its object at the usual path) or by its object path.
    static int registerItem(sd_bus_message* call, void* context, sd_bus_error*) {
        auto* self = static_cast<TrayWatcher*>(context);
        const char* name = nullptr;
        if (sd_bus_message_read(call, "s", &name) < 0) return -EINVAL;
        std::pair<std::string, std::string> item{name, "/StatusNotifierItem"};
        if (name[0] == '/') item = {sd_bus_message_get_sender(call), name};
        {
            std::lock_guard lock(self->mutex_);
            self->items_.push_back(item);
        }
        return sd_bus_reply_method_return(call, "");
    }
    static int registerHost(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }
    static int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                               sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }

    pid_t daemon_ = -1;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> items_;
};

TEST_F(KaltroSession, TheTrayHostTogglesThePanelAndReadsTheTextsInTheToolTip) {
    TrayWatcher watcher;
    ASSERT_EQ(watcher.start(), "");
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + watcher.address(), "OSTREL_STATUS_ITEM=tray"};
    startMachine();
    startDisplay();
    startKaltro();
    std::optional<std::pair<std::string, std::string>> item;
    ASSERT_TRUE(eventually([&] { return (item = watcher.item()).has_value(); })) << kaltroLog();
    // Past the launch's ordering out of the main window, no window stays: no strip beside the tray.
    EXPECT_TRUE(eventually([&] { return holdsFor([&] { return visibleWindows().empty(); }, 2s); }))
        << describeVisibleWindows();

    // Readings in the texts, as the image shows them.
    std::string texts;
    EXPECT_TRUE(eventually([&] {
        texts = watcher.toolTip(*item);
        return texts.find("\xC2\xB0") != std::string::npos && texts.find("RPM") != std::string::npos;
    })) << texts;

    ASSERT_TRUE(watcher.activate(*item));
    EXPECT_TRUE(eventually([&] { return visibleWindows().size() == 1; })) << "the panel opens";
    ASSERT_TRUE(watcher.activate(*item));
    EXPECT_TRUE(eventually([&] { return visibleWindows().empty(); })) << "a second activation closes it";
}

// SIGTERM (the quit at logout) hands the fans back to the system at once.
TEST_F(KaltroSession, TerminationHandsTheFansBackToTheSystem) {
    storeSettings([](OstrelSettings& settings) { settings.preferredFanPresetID = "Max"; });
    startMachine();
    enableFanControl();
    startDisplay();
    startKaltro();
    const auto fansManual = [&](bool manual) {
        return everyFan([&](const sim::FanView& fan, const sim::FanProfile&) { return (fan.mode == 1) == manual; });
    };
    ASSERT_TRUE(eventually([&] { return fansManual(true); })) << "the start-up preset takes the fans\n" << kaltroLog();

    ::kill(kaltro_, SIGTERM);
    ASSERT_TRUE(eventually([&] { return fansManual(false); })) << kaltroLog();
    EXPECT_EQ(stopKaltro(0), 0) << kaltroLog();
}

} // namespace
} // namespace ostrel
