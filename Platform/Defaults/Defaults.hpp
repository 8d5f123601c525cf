#pragma once

// The user defaults of one application domain: typed values under text keys.
//
// UserDefaults is the interface the application's stores take; FileDefaults keeps one JSON file
// per domain in the user's configuration folder, written atomically on every change;
// MemoryDefaults is the in-memory stand-in for tests.
//
// Thread safety: every implementation here may be used from any thread; one mutex per object
// guards its values (and, for FileDefaults, the writes of its file).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::platform {

using DefaultsData = std::vector<std::uint8_t>;
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, DefaultsData>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The value stored under `key`, of whatever type.
    virtual std::optional<DefaultsValue> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    // Makes every change durable; false when that failed.
    virtual bool synchronize() = 0;

    // Typed reads. A value of another type reads as absent data, false and 0 respectively;
    // numbers and numeric texts read as numbers, as the platform's defaults do.
    std::optional<DefaultsData> data(std::string_view key) const;
    bool boolValue(std::string_view key) const;
    double doubleValue(std::string_view key) const;
};

class FileDefaults final : public UserDefaults {
public:
    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    static std::filesystem::path userConfigurationFolder();

    // Reads `<folder>/<domain>.json` once. A file that cannot be read as a defaults document is
    // left in place and, before the first write replaces it, kept as `<domain>.json.damaged`.
    // Throws std::invalid_argument for a domain that is no plain file name.
    FileDefaults(std::string domain, std::filesystem::path folder = userConfigurationFolder());

    std::optional<DefaultsValue> object(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    bool synchronize() override;

    const std::filesystem::path& path() const { return path_; }

private:
    bool writeLocked();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, DefaultsValue, std::less<>> values_;
    bool dirty_ = false;
    bool keepDamaged_ = false;
};

class MemoryDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> object(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    bool synchronize() override;

    // Test controls: how many `set` calls were made, and what `synchronize` answers.
    int setCount() const;
    void setSynchronizeResult(bool result);

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, DefaultsValue, std::less<>> values_;
    int setCount_ = 0;
    bool synchronizeResult_ = true;
};

} // namespace ostrel::platform
