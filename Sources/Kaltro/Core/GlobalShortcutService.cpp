/*
 * Turns the shortcut settings into registered hot keys and routes key presses to two callbacks.
 * configure drops the old registrations, registers the enabled shortcuts anew and publishes the
 * problems it met as one message. A press arrives through the hot key handler or the local key
 * monitor; both paths end in invoke, which debounces them, and both reach the service through a
 * weak reference to self_. The static functions press the status button and write a report of the
 * application's windows.
 */
#include "Kaltro/Core/GlobalShortcutService.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/OstrelStartupContext.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

#include <QAbstractButton>
#include <QSaveFile>
#include <QWidget>

#include <algorithm>
#include <filesystem>

namespace ostrel {

namespace {

// A shortcut and the flags of one configuration; index 0 is the main window's, index 1 the menu's.
std::vector<std::optional<RecordedShortcut>> shortcutsOf(const OstrelSettings& settings) {
    // A disabled shortcut and an enabled one that was never recorded both give an empty slot, so
    // configure compares the flags as well to tell them apart.
    return {settings.mainShortcutEnabled ? settings.mainShortcut : std::nullopt,
            settings.menuShortcutEnabled ? settings.menuShortcut : std::nullopt};
}

std::vector<QWidget*> subviews(const QWidget& view) {
    std::vector<QWidget*> result;
    // A dialog can be a child object and still a window of its own; leaving it out keeps the walk
    // inside one window.
    for (QObject* child : view.children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) result.push_back(widget);
    return result;
}

// Searches depth first, the view itself before its children, and returns the first match.
QAbstractButton* findStatusButton(QWidget& view) {
    if (ui::windowClassName(view) == QLatin1String("NSStatusBarButton"))
        if (auto* button = qobject_cast<QAbstractButton*>(&view)) return button;
    for (QWidget* child : subviews(view))
        if (QAbstractButton* found = findStatusButton(*child)) return found;
    return nullptr;
}

json::Json describeView(const QWidget& view) {
    json::Json children = json::Json::array();
    for (const QWidget* child : subviews(view)) children.push_back(describeView(*child));
    return {{"class", ui::windowClassName(view).toStdString()}, {"subviews", std::move(children)}};
}

} // namespace

// hotKeys is kept by reference and must outlive the service, because the destructor still calls
// it.
GlobalShortcutService::GlobalShortcutService(platform::HotKeys& hotKeys, std::function<double()> uptime)
    : hotKeys_(hotKeys),
      uptime_(uptime ? std::move(uptime) : std::function<double()>([] { return Clock::system().uptime(); })) {}

GlobalShortcutService::~GlobalShortcutService() {
    // Emptied first, so that a callback arriving during the teardown can no longer lock the weak
    // reference.
    self_.reset();
    localMonitor_.reset();
    unregisterAll();
    if (handler_) hotKeys_.removeHandler(handler_);
}

void GlobalShortcutService::configure(const OstrelSettings& settings) {
    const std::vector<std::optional<RecordedShortcut>> shortcuts = shortcutsOf(settings);
    const std::vector<bool> enabled{settings.mainShortcutEnabled, settings.menuShortcutEnabled};
    // The first call gets past this check because previous_ starts empty, while shortcuts has two
    // slots.
    if (shortcuts == previous_ && enabled == previousEnabled_) return;
    previous_ = shortcuts;
    previousEnabled_ = enabled;

    std::weak_ptr<GlobalShortcutService*> weak = self_;
    // Installed once and kept: it reads previous_ and usable_ at each press, so new settings need
    // no new monitor.
    if (!localMonitor_)
        localMonitor_ =
            hotKeys_.addLocalKeyDownMonitor([weak](std::optional<std::uint32_t> keyCode, std::uint32_t modifiers) {
                auto self = weak.lock();
                return self && (**self).localKeyDown(keyCode, modifiers);
            });

    // The old registrations go before new ones are made, so a shortcut that stays the same cannot
    // clash with its own earlier registration.
    unregisterAll();
    observers_.publish(message_, std::string());

    std::vector<std::string> sentences;
    if (enabled[0] && !settings.mainShortcut) sentences.push_back(localized(recordMainMessage));
    if (enabled[1] && !settings.menuShortcut) sentences.push_back(localized(recordMenuMessage));

    if (!handler_) {
        platform::EventHandlerRef handler = 0;
        const platform::OSStatus status = hotKeys_.installHandler(
            [weak](const platform::EventHotKeyID& hotKey) {
                auto self = weak.lock();
                return self ? (**self).hotKeyPressed(hotKey) : platform::eventNotHandledErr;
            },
            &handler);
        // Without a handler no hot key is registered and usable_ stays empty, so the local monitor
        // ignores both shortcuts too. The sentences gathered so far give way to this message.
        if (status != platform::noErr || handler == 0) {
            observers_.publish(message_, localized(handlerFailedMessage));
            return;
        }
        handler_ = handler;
    }

    for (std::size_t index = 0; index < shortcuts.size(); ++index) {
        const std::optional<RecordedShortcut>& shortcut = shortcuts[index];
        if (!shortcut) continue;
        // The main window's shortcut wins when both are the same. With the main one disabled its
        // slot is empty, so the menu may use that combination.
        if (index == 1 && shortcuts[0] && shortcuts[0]->keyCode == shortcut->keyCode &&
            shortcuts[0]->modifiers == shortcut->modifiers) {
            sentences.push_back(localized(sameShortcutsMessage));
            continue;
        }
        platform::EventHotKeyRef ref = 0;
        // The identifier is the index plus one: 0 becomes 1 for the main window and 1 becomes 2
        // for the menu, as invoke expects.
        const platform::OSStatus status =
            hotKeys_.registerHotKey(shortcut->keyCode, shortcut->modifiers,
                                    {signature, static_cast<std::uint32_t>(index + 1)}, &ref);
        if (status == platform::noErr && ref != 0) {
            registrations_.push_back(ref);
            usable_.insert(static_cast<int>(index));
        } else {
            sentences.push_back(L(unavailableFormat, shortcut->label));
        }
    }

    std::string joined;
    for (const std::string& sentence : sentences) joined += (joined.empty() ? "" : "\n") + sentence;
    observers_.publish(message_, std::move(joined));
}

void GlobalShortcutService::unregisterAll() {
    for (platform::EventHotKeyRef ref : registrations_) hotKeys_.unregisterHotKey(ref);
    registrations_.clear();
    usable_.clear();
}

platform::OSStatus GlobalShortcutService::hotKeyPressed(const platform::EventHotKeyID& hotKey) {
    // A foreign event is reported as not handled. One of ours counts as handled even when the
    // debounce drops it.
    if (hotKey.signature != signature) return platform::eventNotHandledErr;
    invoke(static_cast<int>(hotKey.id));
    return platform::noErr;
}

bool GlobalShortcutService::localKeyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers) {
    if (!keyCode) return false;
    for (std::size_t index = 0; index < previous_.size(); ++index) {
        const std::optional<RecordedShortcut>& shortcut = previous_[index];
        if (!shortcut || shortcut->keyCode != *keyCode || shortcut->modifiers != modifiers) continue;
        // The first slot with this combination decides. If its registration failed, the press is
        // left unhandled.
        if (!usable_.contains(static_cast<int>(index))) return false;
        invoke(static_cast<int>(index) + 1);
        return true;
    }
    return false;
}

void GlobalShortcutService::invoke(int identifier) {
    const double now = uptime_();
    // With the last accepted call at 10.00 s, one at 10.10 s is dropped and one at 10.20 s runs.
    // Both identifiers share this time, and a dropped call does not extend the wait.
    if (!(now > lastInvocation_ + debounceSeconds)) return;
    lastInvocation_ = now;
    if (identifier == 1 && showMainWindow) showMainWindow();
    if (identifier == 2 && toggleMenu) toggleMenu();
}

bool GlobalShortcutService::pressStatusButton() {
    if (pressLegacyStatusItem && pressLegacyStatusItem()) return true;
    for (QWidget* window : ui::applicationWindows()) {
        if (ui::windowClassName(*window) != QLatin1String("NSStatusBarWindow")) continue;
        QAbstractButton* button = findStatusButton(*window);
        // The first status bar window decides; no other window is searched after it.
        if (!button) return false;
        button->click();
        return true;
    }
    return false;
}

void GlobalShortcutService::recordOwnMenuState() { recordOwnMenuState(OstrelStartupContext::processArguments()); }

void GlobalShortcutService::recordOwnMenuState(const std::vector<std::string>& arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), verifyArgument);
    // The switch needs a directory after it; without one nothing is written.
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return;

    json::Json windows = json::Json::array();
    for (const QWidget* window : ui::applicationWindows()) {
        const QString className = ui::windowClassName(*window);
        json::Json description{{"class", className.toStdString()},
                               {"visible", window->isVisible()},
                               {"title", window->windowTitle().toStdString()}};
        if (className == QLatin1String("NSStatusBarWindow")) description["content"] = describeView(*window);
        windows.push_back(std::move(description));
    }

    const std::filesystem::path directory(*std::next(flag));
    std::error_code ignored;
    // An error here is left to the open below, which fails too when the directory is missing.
    std::filesystem::create_directories(directory, ignored);
    std::string text;
    try {
        // The strict handler throws on text that is not valid UTF-8, and then no report is
        // written.
        text = windows.dump(2, ' ', false, json::Json::error_handler_t::strict) + "\n";
    } catch (const std::exception&) {
        return;
    }
    QSaveFile file(QString::fromStdString((directory / reportFileName).string()));
    // QSaveFile replaces the target only on commit, so a failed or short write leaves an earlier
    // report intact.
    if (file.open(QIODevice::WriteOnly) &&
        file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()))
        file.commit();
}

} // namespace ostrel
