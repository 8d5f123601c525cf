// The settings document as the application finds it in the user defaults at start-up. Whatever it
// holds, the store starts with a normalized value, writes a document that loads back as the same
// value, and keeps a document it cannot read instead of losing it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Kaltro/Model/SettingsStore.hpp"
#include "Platform/Log/Log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    static const bool quiet = (log::setSink([](const log::Record&) {}), true);
    (void)quiet;

    const platform::DefaultsData document(data, data + size);
    platform::MemoryDefaults preferences;
    preferences.set(SettingsStore::settingsKey, document);
    SettingsStore store(preferences, false, true);
    const OstrelSettings value = store.value();
    if (!(value.normalized() == value)) {
        std::fprintf(stderr, "the loaded settings are not normalized\n");
        std::abort();
    }
    const auto written = preferences.data(SettingsStore::settingsKey);
    if (written != document) {
        if (preferences.data(SettingsStore::unreadableSettingsKey) != document) {
            // A document that was rewritten must have been read, not dropped.
            bool readable = true;
            try {
                OstrelSettings::fromJson(json::parse(std::span<const std::uint8_t>(document)));
            } catch (const std::exception&) {
                readable = false;
            }
            if (!readable) {
                std::fprintf(stderr, "an unreadable settings document was replaced without a copy\n");
                std::abort();
            }
        }
        SettingsStore again(preferences, false, true);
        if (!(again.value() == value)) {
            std::fprintf(stderr, "the written settings load as another value\n");
            std::abort();
        }
    }
    return 0;
}
