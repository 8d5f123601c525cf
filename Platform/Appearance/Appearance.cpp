/*
 * Keeps the desktop's dark appearance, contrast and motion settings current by asking the settings
 * portal over the user's session bus and then listening for its change signals. The constructor
 * subscribes and reads synchronously; if a portal answered, a background thread then takes over
 * the bus connection. That thread writes changed values into the shared State under its mutex and
 * posts a task through the deliver function, which passes a fresh current() to the observers.
 * Without a colour preference from the portal, dark or light is decided by the palette callback
 * instead.
 */
#include "Platform/Appearance/Appearance.hpp"

#include "Platform/Dispatch/Dispatch.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

namespace ostrel::platform {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
constexpr const char* interfaceNamespace = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";
constexpr const char* accessibilityNamespace = "org.gnome.desktop.a11y.interface";
constexpr const char* highContrastKey = "high-contrast";

// The portal's colour schemes: no preference, prefer dark, prefer light.
constexpr std::uint32_t preferDark = 1;
constexpr std::uint32_t preferLight = 2;

} // namespace

struct PortalAppearance::State {
    std::mutex mutex; // guards the three settings
    std::optional<std::uint32_t> colorScheme;
    std::optional<bool> enableAnimations;
    std::optional<bool> highContrast;

    // Written only by read() during construction, before the bus thread starts, so hasPortal() can
    // look at it without the mutex.
    bool portal = false;
    sd_bus* bus = nullptr; // the bus thread's alone once it runs
    std::atomic<bool> stopped{false};
    std::thread thread;
    Deliver deliver;
    PortalAppearance* owner = nullptr; // main thread only; cleared when the owner goes

    // The bus thread holds its own reference to the State, so the connection cannot be closed
    // underneath its loop.
    ~State() {
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Reads a setting's value at the message's read position (a variant, nested once more in the
    // portal's older Read answer). False when it is neither a number nor a Boolean.
    static bool readValue(sd_bus_message* message, std::uint32_t& number, bool& flag, char& kind) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' || !contents) return false;
        // An answer shaped as a variant holding a variant holding the number 1 takes this branch
        // once: the outer layer is entered, the recursive call peeks "u" and reads 1, and the
        // outer layer is left again so that the read position stays consistent.
        if (std::strcmp(contents, "v") == 0) {
            if (sd_bus_message_enter_container(message, 'v', "v") < 0) return false;
            bool read = readValue(message, number, flag, kind);
            sd_bus_message_exit_container(message);
            return read;
        }
        if (std::strcmp(contents, "u") == 0) {
            kind = 'u';
            return sd_bus_message_read(message, "v", "u", &number) >= 0;
        }
        if (std::strcmp(contents, "b") == 0) {
            int value = 0;
            kind = 'b';
            if (sd_bus_message_read(message, "v", "b", &value) < 0) return false;
            flag = value != 0;
            return true;
        }
        return false;
    }

    // Stores a setting; true when it changed.
    bool store(const char* space, const char* key, std::uint32_t number, bool flag, char kind) {
        std::lock_guard lock(mutex);
        // An empty optional equals no value, so the first value stored counts as a change even
        // when it is 0 or false.
        auto set = [](auto& field, auto value) {
            if (field == value) return false;
            field = value;
            return true;
        };
        // The wire type must match as well as the name: a colour scheme sent as a Boolean would
        // leave number at 0 and pass for "no preference".
        if (std::strcmp(space, appearanceNamespace) == 0 && std::strcmp(key, colorSchemeKey) == 0 && kind == 'u')
            return set(colorScheme, number);
        if (std::strcmp(space, interfaceNamespace) == 0 && std::strcmp(key, animationsKey) == 0 && kind == 'b')
            return set(enableAnimations, flag);
        if (std::strcmp(space, accessibilityNamespace) == 0 && std::strcmp(key, highContrastKey) == 0 && kind == 'b')
            return set(highContrast, flag);
        return false;
    }

    // One synchronous Read; notes whether a portal answered at all. False when it timed out.
    bool read(const char* space, const char* key) {
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        int status = sd_bus_call_method(bus, portalService, portalPath, settingsInterface, "Read", &error, &reply, "ss",
                                        space, key);
        if (status >= 0) {
            portal = true;
            std::uint32_t number = 0;
            bool flag = false;
            char kind = 0;
            if (readValue(reply, number, flag, kind)) store(space, key, number, flag, kind);
        } else if (sd_bus_error_has_name(&error, "org.freedesktop.portal.Error.NotFound")) {
            portal = true; // a portal without this setting
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        // Only a timeout answers false. Other errors, such as a missing setting, come back
        // promptly, so the next setting is still worth asking for.
        return status != -ETIMEDOUT;
    }

    // Runs on the bus thread, from sd_bus_process. A signal that cannot be read, names another
    // setting or repeats the stored value ends here without waking the observers.
    static int onSettingChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        const char* space = nullptr;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "ss", &space, &key) < 0) return 0;
        std::uint32_t number = 0;
        bool flag = false;
        char kind = 0;
        if (!readValue(message, number, flag, kind)) return 0;
        if (!state->store(space, key, number, flag, kind)) return 0;
        // The queued task holds only a weak reference, so a task still waiting does not keep the
        // State and its connection alive. The owner is checked when the task runs, since it may
        // have gone in the meantime.
        std::weak_ptr<State> weak = state->self;
        state->deliver([weak] {
            auto alive = weak.lock();
            if (alive && alive->owner) alive->owner->notify(alive->owner->current());
        });
        return 0;
    }

    // Weak because the State would otherwise own itself and never be destroyed.
    std::weak_ptr<State> self;
};

Appearance::Token Appearance::addObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    Token token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void Appearance::removeObserver(Token token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void Appearance::notify(const AppearanceSettings& settings) {
    // The observers are copied and called after the lock is released, so one of them may add or
    // remove observers without deadlock. An observer removed during the round can still be called
    // once from the copy.
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const Observer& observer : observers) observer(settings);
}

Appearance& Appearance::system() {
    // Built on the first call, which therefore also waits for the synchronous portal reads.
    static PortalAppearance appearance;
    return appearance;
}

PortalAppearance::Deliver PortalAppearance::mainQueue() {
    return [](std::function<void()> task) { dispatch::Queue::main().async(std::move(task)); };
}

bool PortalAppearance::applicationPaletteIsDark() {
    // A palette needs a GUI application; with none, or only a QCoreApplication, the answer is
    // light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

PortalAppearance::PortalAppearance(Deliver deliver, std::optional<std::string> busAddress, PaletteIsDark paletteIsDark,
                                   std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()), deliver_(std::move(deliver)), paletteIsDark_(std::move(paletteIsDark)) {
    State& state = *state_;
    state.self = state_;
    state.owner = this;
    state.deliver = deliver_;
    sd_bus* bus = nullptr;
    int status = 0;
    if (!busAddress) {
        status = sd_bus_open_user(&bus);
    } else {
        status = sd_bus_new(&bus);
        if (status >= 0) status = sd_bus_set_address(bus, busAddress->c_str());
        // A connection to a given address must be marked as a bus client before it starts, so that
        // it performs the bus's Hello handshake instead of talking directly to a peer.
        if (status >= 0) status = sd_bus_set_bus_client(bus, 1);
        if (status >= 0) status = sd_bus_start(bus);
    }
    // sd-bus counts in microseconds: 250 ms becomes 250000.
    if (status >= 0) status = sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()) * 1000);
    if (status < 0) {
        // With no connection every setting stays unset, so current() relies on the palette and
        // reports neither reduced motion nor increased contrast.
        sd_bus_unref(bus);
        return;
    }
    state.bus = bus;
    // Subscribed before reading, so no change falls between the reading and the signals.
    status = sd_bus_match_signal(bus, nullptr, portalService, portalPath, settingsInterface, "SettingChanged",
                                 &State::onSettingChanged, &state);
    // A portal that does not answer in time is not waited for twice more.
    bool answered = state.read(appearanceNamespace, colorSchemeKey) && state.read(interfaceNamespace, animationsKey);
    if (answered) state.read(accessibilityNamespace, highContrastKey);
    // No thread is started when there is nothing to listen to; values already read remain in use.
    if (status < 0 || !state.portal) return;
    state.thread = std::thread([state = state_] {
        ::pthread_setname_np(::pthread_self(), "Ostrel.Appearanc");
        while (!state->stopped) {
            int result = sd_bus_process(state->bus, nullptr);
            if (result < 0) break;
            // Waits only once nothing is left to process, for at most 100 ms, which bounds how
            // long the loop takes to notice stopped.
            if (result == 0) sd_bus_wait(state->bus, 100'000);
        }
    });
}

PortalAppearance::~PortalAppearance() {
    // Cleared first, so tasks already queued find no owner. The join may then take about as long
    // as one bus wait.
    state_->owner = nullptr;
    state_->stopped = true;
    if (state_->thread.joinable()) state_->thread.join();
}

bool PortalAppearance::hasPortal() const { return state_->portal; }

AppearanceSettings PortalAppearance::current() const {
    std::optional<std::uint32_t> scheme;
    AppearanceSettings settings;
    {
        std::lock_guard lock(state_->mutex);
        scheme = state_->colorScheme;
        // An unset value does not equal false, so motion is reduced only when animations were
        // explicitly turned off.
        settings.reduceMotion = state_->enableAnimations == false;
        settings.increaseContrast = state_->highContrast.value_or(false);
    }
    if (scheme == preferDark) {
        settings.darkAppearance = true;
    } else if (scheme != preferLight) {
        // Reached for 0, an unknown number or no value at all. The callback runs after the mutex
        // is released.
        settings.darkAppearance = paletteIsDark_ && paletteIsDark_();
    }
    return settings;
}

} // namespace ostrel::platform
