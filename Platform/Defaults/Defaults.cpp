#include "Platform/Defaults/Defaults.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace ostrel::platform {

using Json = nlohmann::json;

// ---- typed reads ---------------------------------------------------------------------------

namespace {

std::optional<double> number(const DefaultsValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value)) return *d;
    if (auto* s = std::get_if<std::string>(&value)) {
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

bool UserDefaults::boolValue(std::string_view key) const {
    auto value = object(key);
    if (!value) return false;
    if (auto* s = std::get_if<std::string>(&*value))
        return *s == "YES" || *s == "true" || number(*value).value_or(0) != 0;
    return number(*value).value_or(0) != 0;
}

double UserDefaults::doubleValue(std::string_view key) const {
    auto value = object(key);
    return value ? number(*value).value_or(0) : 0;
}

// ---- the file form -------------------------------------------------------------------------
// {"key": {"bool": true}, "key2": {"real": 2.5}, "key3": {"data": "<base64>"}, ...}

namespace {

constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const DefaultsData& bytes) {
    std::string out;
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
        out.push_back(std::uint8_t(chunk >> 16));
        if (padding < 2) out.push_back(std::uint8_t(chunk >> 8));
        if (padding < 1) out.push_back(std::uint8_t(chunk));
    }
    return out;
}

Json encodeValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return {{"bool", v}};
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return {{"integer", v}};
            else if constexpr (std::is_same_v<T, double>)
                return {{"real", v}};
            else if constexpr (std::is_same_v<T, std::string>)
                return {{"string", v}};
            else
                return {{"data", base64Encode(v)}};
        },
        value);
}

std::optional<DefaultsValue> decodeValue(const Json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    auto member = entry.begin();
    const std::string& type = member.key();
    const Json& v = member.value();
    if (type == "bool" && v.is_boolean()) return DefaultsValue(v.get<bool>());
    if (type == "integer" && v.is_number_integer() &&
        !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return DefaultsValue(v.get<std::int64_t>());
    if (type == "real" && v.is_number()) return DefaultsValue(v.get<double>());
    if (type == "string" && v.is_string()) return DefaultsValue(v.get<std::string>());
    if (type == "data" && v.is_string()) {
        if (auto bytes = base64Decode(v.get_ref<const std::string&>()))
            return DefaultsValue(std::move(*bytes));
    }
    return std::nullopt;
}

// Writes `contents` to `path` so that readers see the old file or the new one, never a mix:
// an exclusive temporary sibling, fsync, rename over the file, fsync of the folder.
bool writeAtomically(const std::filesystem::path& path, const std::string& contents) {
    std::string pattern = path.string() + ".XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const char* p = contents.data();
    std::size_t left = contents.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

std::filesystem::path FileDefaults::userConfigurationFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
    }
    return std::filesystem::path(home ? home : "/") / ".config";
}

FileDefaults::FileDefaults(std::string domain, std::filesystem::path folder) {
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string::npos ||
        domain.find('\0') != std::string::npos)
        throw std::invalid_argument("defaults domain is not a plain file name");
    path_ = std::move(folder) / (domain + ".json");

    std::ifstream in(path_, std::ios::binary);
    if (!in) return; // no file yet: empty defaults
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json document = Json::parse(buffer.str(), nullptr, false);
    bool readable = document.is_object();
    if (readable) {
        for (const auto& [key, entry] : document.items()) {
            auto value = decodeValue(entry);
            if (!value) {
                readable = false;
                break;
            }
            values_.emplace(key, std::move(*value));
        }
    }
    if (!readable) {
        values_.clear();
        keepDamaged_ = true;
    }
}

std::optional<DefaultsValue> FileDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void FileDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    dirty_ = true;
    writeLocked();
}

bool FileDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return !dirty_ || writeLocked();
}

bool FileDefaults::writeLocked() {
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    if (keepDamaged_) {
        // Whatever was unreadable stays for the user (or support) to look at.
        std::filesystem::path damaged = path_;
        damaged += ".damaged";
        if (std::rename(path_.c_str(), damaged.c_str()) != 0 && errno != ENOENT) return false;
        keepDamaged_ = false;
    }
    Json document = Json::object();
    for (const auto& [key, value] : values_)
        document[key] = encodeValue(value);
    std::string text;
    try {
        text = document.dump(1);
    } catch (const Json::exception&) {
        return false; // a string that is not UTF-8; the value stays in memory
    }
    if (!writeAtomically(path_, text)) return false;
    dirty_ = false;
    return true;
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
