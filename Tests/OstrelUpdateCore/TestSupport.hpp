#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FanControlCore/FanHelperStatus.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel::testing {

// A private folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/ostrel-update-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The sentence of the UpdateFailure `action` throws; empty when it returns.
inline std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateFailure& failure) {
        return failure.reason();
    }
    return "";
}

// The message of whatever `action` throws; empty when it returns.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Records the order in which closures ran; a closure named in `failing` throws its own name.
struct CallRecorder {
    std::vector<std::string> calls;
    std::set<std::string> failing;

    std::function<void()> step(const std::string& name) {
        return [this, name] {
            calls.push_back(name);
            if (failing.count(name)) throw std::runtime_error(name);
        };
    }
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline ControlledFan fan(std::int64_t id, double minimum, double maximum, double actual, double target, std::int64_t mode,
                         std::optional<double> controlMinimum = std::nullopt) {
    return ControlledFan{id, minimum, maximum, actual, target, mode, controlMinimum};
}

// Fan-file tests need files owned by root, as on the real system.
#define OSTREL_REQUIRE_ROOT()                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files"

} // namespace ostrel::testing
