/*
 * Stores typed values under text keys, in one JSON file per domain or in memory, and converts them
 * on typed reads. A file-backed object finds or creates the store for its file, and the store
 * loads that file when it is created. Reads are then answered from the store's map under its
 * mutex, while a set changes the map and rewrites the whole file at once. A write that fails
 * leaves the store dirty, so that synchronize() can try again.
 */
#include "Platform/Defaults/Defaults.hpp"

#include "Platform/Foundation/AtomicFile.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace ostrel::platform {

using Json = nlohmann::json;

// ---- typed reads ---------------------------------------------------------------------------

namespace {

// Gives the numeric reading that boolValue() and doubleValue() share. Text counts only when strtod
// consumes all of it: "2.5" gives 2.5, while "2.5px", empty text and byte data give nothing.
std::optional<double> number(const DefaultsValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value)) return *d;
    if (auto* s = std::get_if<std::string>(&value)) {
        // On empty text strtod stops where it began, which is also the end, so the check below
        // would accept it as 0.
        if (s->empty()) return std::nullopt;
        char* end = nullptr;
        double parsed = std::strtod(s->c_str(), &end);
        if (end == s->c_str() + s->size()) return parsed;
    }
    return std::nullopt;
}

} // namespace

std::optional<DefaultsData> UserDefaults::data(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto* bytes = std::get_if<DefaultsData>(&*value)) return *bytes;
    return std::nullopt;
}

// Text is true when it is exactly YES or true, or reads as a nonzero number: "1" is true, "0" and
// "yes" are false.
bool UserDefaults::boolValue(std::string_view key) const {
    auto value = object(key);
    if (!value) return false;
    if (auto* s = std::get_if<std::string>(&*value))
        return *s == "YES" || *s == "true" || number(*value).value_or(0) != 0;
    return number(*value).value_or(0) != 0;
}

// A missing key and a value without a numeric reading both come out as 0; a caller that must tell
// them apart needs object().
double UserDefaults::doubleValue(std::string_view key) const {
    auto value = object(key);
    return value ? number(*value).value_or(0) : 0;
}

// ---- the file form -------------------------------------------------------------------------
// {"key": {"bool": true}, "key2": {"real": 2.5}, "key3": {"data": "<base64>"}, ...}

namespace {

constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit digits. A short last group is filled
// with zero bits and marked with '=': the single byte 0x4D gives digits 19 and 16, hence "TQ==".
std::string base64Encode(const DefaultsData& bytes) {
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t chunk = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
        out += base64Digits[(chunk >> 18) & 63];
        out += base64Digits[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Digits[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64Digits[chunk & 63] : '=';
    }
    return out;
}

// Strict inverse of base64Encode(): a length that is not a multiple of four, whitespace or any
// foreign character fails the whole text. Empty text decodes to empty data, which is not a
// failure.
std::optional<DefaultsData> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    DefaultsData out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::uint32_t digit = 0;
            // Padding may stand only in the last two places of the last group. Once one '=' was
            // seen, a digit after it is rejected, so "TQ=A" fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else if (padding > 0) {
                return std::nullopt;
            } else if (c >= 'A' && c <= 'Z') {
                digit = std::uint32_t(c - 'A');
            } else if (c >= 'a' && c <= 'z') {
                digit = std::uint32_t(c - 'a' + 26);
            } else if (c >= '0' && c <= '9') {
                digit = std::uint32_t(c - '0' + 52);
            } else if (c == '+') {
                digit = 62;
            } else if (c == '/') {
                digit = 63;
            } else {
                return std::nullopt;
            }
            chunk = (chunk << 6) | digit;
        }
        // Each '=' stands for one byte less: "TQ==" has padding 2 and yields only 0x4D, while a
        // full group yields three bytes.
        out.push_back(std::uint8_t(chunk >> 16));
        if (padding < 2) out.push_back(std::uint8_t(chunk >> 8));
        if (padding < 1) out.push_back(std::uint8_t(chunk));
    }
    return out;
}

// Wraps the value in an object whose single key names its type, so that decodeValue() can tell an
// integer from a real and text from base64 data. A new alternative in DefaultsValue needs a branch
// in both functions.
Json encodeValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return {{"bool", v}};
            else if constexpr (std::is_same_v<T, std::int64_t>) return {{"integer", v}};
            else if constexpr (std::is_same_v<T, double>)
                // JSON has no number for these; as text they read back as the same value.
                return {{"real", std::isnan(v) ? Json("nan") : std::isinf(v) ? Json(v > 0 ? "inf" : "-inf") : Json(v)}};
            else if constexpr (std::is_same_v<T, std::string>) return {{"string", v}};
            else return {{"data", base64Encode(v)}};
        },
        value);
}

// Accepts exactly one member whose tag and JSON type agree; {"bool": 1} or an object with two
// members gives nothing, and load() then treats the whole file as damaged.
std::optional<DefaultsValue> decodeValue(const Json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    auto member = entry.begin();
    const std::string& type = member.key();
    const Json& v = member.value();
    if (type == "bool" && v.is_boolean()) return DefaultsValue(v.get<bool>());
    // The parser holds non-negative integers as unsigned. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion, so it is rejected.
    if (type == "integer" && v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return DefaultsValue(v.get<std::int64_t>());
    if (type == "real" && v.is_number()) return DefaultsValue(v.get<double>());
    if (type == "real" && v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (text == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
        if (text == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
        if (text == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
    }
    if (type == "string" && v.is_string()) return DefaultsValue(v.get<std::string>());
    if (type == "data" && v.is_string()) {
        if (auto bytes = base64Decode(v.get_ref<const std::string&>())) return DefaultsValue(std::move(*bytes));
    }
    return std::nullopt;
}

} // namespace

// An empty or relative XDG_CONFIG_HOME is ignored. When HOME is missing or relative, the home
// directory comes from the password database.
std::filesystem::path FileDefaults::userConfigurationFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
    }
    return std::filesystem::path(home ? home : "/") / ".config";
}

// The state of one file, shared by every FileDefaults object open on it. load() runs before the
// store is published to other objects; after that, callers of write() hold the mutex.
struct FileDefaults::Store {
    std::mutex mutex;
    // Guarded by mutex.
    std::map<std::string, DefaultsValue, std::less<>> values;
    // Set by each accepted set() and cleared only by a successful write, so it also marks changes
    // that still wait for a retry.
    bool dirty = false;
    bool keepDamaged = false;   // the file on disk could not be parsed: move it aside before writing
    bool refused = false;       // a value was refused since the last synchronize()
    std::optional<int> blocked; // errno of a file that exists but cannot be opened: never replaced
    // The text loadFailure() returns; later successful writes do not clear it.
    std::optional<std::string> failure;

    void load(const std::filesystem::path& path);
    bool write(const std::filesystem::path& path);
};

namespace {

// Relies on dump() throwing for invalid UTF-8, which is its default, so the check matches what the
// serializer accepts.
bool isUTF8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// Moves an unreadable file to the first free name of `<file>.damaged`, `<file>.damaged-2` …; an
// earlier damaged copy is never replaced.
bool moveAside(const std::filesystem::path& path) {
    for (int n = 1; n < 1000; ++n) {
        std::string name = path.string() + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        // RENAME_NOREPLACE makes the test for a free name and the rename one step; with a separate
        // check, another process could take the name in between.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == ENOENT) return true; // gone meanwhile: nothing left to keep
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

// Fills the store in one of three ways: a missing file leaves it empty, a file that cannot be
// opened or read blocks later writes, and content that does not decode marks the file to be moved
// aside.
void FileDefaults::Store::load(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return; // no file yet: empty defaults
        blocked = errno;
        failure = "defaults file " + path.string() + " cannot be opened: " + std::strerror(errno);
        return;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            blocked = errno;
            failure = "defaults file " + path.string() + " cannot be read: " + std::strerror(errno);
            ::close(fd);
            return;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With exceptions turned off, a syntax error yields a discarded value that is not an object.
    // An empty file therefore counts as damaged too.
    Json document = Json::parse(text, nullptr, false);
    bool readable = document.is_object();
    std::string why = readable ? "" : "not a JSON object";
    if (readable) {
        for (const auto& [key, entry] : document.items()) {
            auto value = decodeValue(entry);
            if (!value) {
                readable = false;
                why = "the value of \"" + key + "\" is not a defaults value";
                break;
            }
            values.emplace(key, std::move(*value));
        }
    }
    if (!readable) {
        // Entries decoded before the bad one are dropped as well, so the store starts empty
        // instead of holding part of the file.
        values.clear();
        keepDamaged = true;
        failure = "defaults file " + path.string() + " is damaged (" + why + "); it is kept beside the new one";
    }
}

bool FileDefaults::Store::write(const std::filesystem::path& path) {
    if (blocked) {
        // Restores the error from load(), so that errno tells the caller why the write was turned
        // down.
        errno = *blocked;
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (keepDamaged) {
        // Whatever was unreadable stays for the user (or support) to look at.
        if (!moveAside(path)) return false;
        // Cleared before the new file is written: if that write fails, a retry must not look for a
        // damaged file that has already been moved.
        keepDamaged = false;
    }
    Json document = Json::object();
    // The file is rebuilt from the complete map, so every key in memory is written, not just the
    // changed one.
    for (const auto& [key, value] : values) document[key] = encodeValue(value);
    if (!writeAtomically(path, document.dump(1))) return false;
    dirty = false;
    return true;
}

// The domain becomes a file name, "app" giving app.json, so separators, NUL and the dot names are
// refused before any path is built.
FileDefaults::FileDefaults(std::string domain, std::filesystem::path folder) {
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string::npos ||
        domain.find('\0') != std::string::npos)
        throw std::invalid_argument("defaults domain is not a plain file name");
    path_ = std::move(folder) / (domain + ".json");

    // Objects on one file share one store, so that neither writes over the other's keys.
    static std::mutex storesMutex;
    // Weak pointers let a store end with its last FileDefaults object; the next object on that
    // path then loads the file again.
    static std::map<std::filesystem::path, std::weak_ptr<Store>> stores; // guarded by storesMutex
    // Spellings such as a/../b and b must lead to the same store. The normalization is purely
    // lexical and does not resolve symbolic links.
    const std::filesystem::path key = std::filesystem::absolute(path_).lexically_normal();
    // Held through load(), so two threads opening the same file cannot each create a store.
    std::lock_guard lock(storesMutex);
    store_ = stores[key].lock();
    if (!store_) {
        store_ = std::make_shared<Store>();
        store_->load(path_);
        stores[key] = store_;
    }
}

std::optional<DefaultsValue> FileDefaults::object(std::string_view key) const {
    std::lock_guard lock(store_->mutex);
    auto it = store_->values.find(key);
    if (it == store_->values.end()) return std::nullopt;
    return it->second;
}

// The result of the write is not reported here; after a failure the new value stays readable in
// memory and dirty stays set for synchronize().
void FileDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard lock(store_->mutex);
    if (auto* text = std::get_if<std::string>(&value); text && !isUTF8(*text)) {
        store_->refused = true;
        return;
    }
    store_->values.insert_or_assign(std::string(key), std::move(value));
    store_->dirty = true;
    store_->write(path_);
}

bool FileDefaults::synchronize() {
    std::lock_guard lock(store_->mutex);
    // Taking and clearing the flag together means a refusal is reported once; the next call
    // answers true again if nothing else failed.
    const bool refused = std::exchange(store_->refused, false);
    return (!store_->dirty || store_->write(path_)) && !refused;
}

std::optional<std::string> FileDefaults::loadFailure() const {
    std::lock_guard lock(store_->mutex);
    return store_->failure;
}

// ---- in memory -----------------------------------------------------------------------------

std::optional<DefaultsValue> MemoryDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    // Counts every call, including one that stores an equal value again.
    values_.insert_or_assign(std::string(key), std::move(value));
    ++setCount_;
}

bool MemoryDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return synchronizeResult_;
}

int MemoryDefaults::setCount() const {
    std::lock_guard lock(mutex_);
    return setCount_;
}

void MemoryDefaults::setSynchronizeResult(bool result) {
    std::lock_guard lock(mutex_);
    synchronizeResult_ = result;
}

} // namespace ostrel::platform
