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
#include <memory>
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
    // Why the stored defaults could not be read when this object was made (they were not lost: see
    // the implementation), or nothing.
    virtual std::optional<std::string> loadFailure() const { return std::nullopt; }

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

    // Reads `<folder>/<domain>.json` once per process: objects on the same file share its values.
    // A file that cannot be parsed is left in place and, before the first write replaces it, moved
    // to a name of its own (`<domain>.json.damaged`, then `.damaged-2` …; none is overwritten). A
    // file that exists but cannot be opened is never replaced: every write fails. Both are reported
    // by loadFailure(). Throws std::invalid_argument for a domain that is no plain file name.
    FileDefaults(std::string domain, std::filesystem::path folder = userConfigurationFolder());

    std::optional<DefaultsValue> object(std::string_view key) const override;
    // A string that is not UTF-8 cannot be written faithfully: it is refused (the key keeps its
    // value) and the next synchronize() answers false.
    void set(std::string_view key, DefaultsValue value) override;
    bool synchronize() override;
    std::optional<std::string> loadFailure() const override;

    const std::filesystem::path& path() const { return path_; }

    struct Store; // one per file in this process

private:
    std::filesystem::path path_;
    std::shared_ptr<Store> store_;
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
