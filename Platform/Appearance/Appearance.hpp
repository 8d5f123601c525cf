#pragma once

// The user's appearance settings: dark appearance, reduce motion, increased contrast, reduce
// transparency.
//
// PortalAppearance reads them from the desktop settings portal on the session bus (the colour
// scheme, and the desktop's "enable-animations" and "high-contrast" settings) and follows the
// portal's change signals. Where the portal states no colour scheme, the application palette's
// window colour decides dark or light. Without a portal everything else is off, as is reduce
// transparency always (desktops have no common setting for it).
//
// Threads: `current()` and the observers belong to the main thread (the palette is read there).
// Observers are told through the deliverer, the main queue by default. PortalAppearance keeps one
// thread of its own ("Ostrel.Appearance") that alone touches its bus connection once it runs; the
// portal's values are guarded by a mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::platform {

struct AppearanceSettings {
    bool darkAppearance = false;
    bool reduceMotion = false;
    bool increaseContrast = false;
    bool reduceTransparency = false;

    bool operator==(const AppearanceSettings&) const = default;
};

class Appearance {
public:
    using Observer = std::function<void(const AppearanceSettings&)>;
    using Token = std::uint64_t;

    virtual ~Appearance() = default;
    virtual AppearanceSettings current() const = 0;

    Token addObserver(Observer observer);
    void removeObserver(Token token);

    // The application's appearance: the portal's, made on first use.
    static Appearance& system();

protected:
    // Tells every observer, on the caller's thread.
    void notify(const AppearanceSettings& settings);

private:
    mutable std::mutex observersMutex_; // guards observers_ and nextToken_
    std::map<Token, Observer> observers_;
    Token nextToken_ = 1;
};

class PortalAppearance final : public Appearance {
public:
    using Deliver = std::function<void(std::function<void()>)>;
    // Whether the palette's window colour is dark; read when the portal states no colour scheme.
    using PaletteIsDark = std::function<bool()>;

    // `busAddress` absent: the user's session bus. The first reading is made before this returns,
    // bounded by `timeout`.
    explicit PortalAppearance(Deliver deliver = mainQueue(), std::optional<std::string> busAddress = std::nullopt,
                              PaletteIsDark paletteIsDark = applicationPaletteIsDark,
                              std::chrono::milliseconds timeout = std::chrono::seconds(1));
    ~PortalAppearance() override;
    PortalAppearance(const PortalAppearance&) = delete;
    PortalAppearance& operator=(const PortalAppearance&) = delete;

    AppearanceSettings current() const override;
    // Whether the portal answered the first reading.
    bool hasPortal() const;

    static Deliver mainQueue();
    static bool applicationPaletteIsDark();

    // What the portal said; shared with the bus thread.
    struct State;

private:
    std::shared_ptr<State> state_;
    Deliver deliver_;
    PaletteIsDark paletteIsDark_;
};

// Settings a test sets; observers are told at once.
class FakeAppearance final : public Appearance {
public:
    explicit FakeAppearance(AppearanceSettings settings = {}) : settings_(settings) {}
    AppearanceSettings current() const override { return settings_; }
    void set(const AppearanceSettings& settings) {
        settings_ = settings;
        notify(settings);
    }

private:
    AppearanceSettings settings_;
};

} // namespace ostrel::platform
