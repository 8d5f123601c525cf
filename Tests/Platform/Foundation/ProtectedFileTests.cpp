#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {
namespace {

// The sentence of the UpdateFailure `action` throws; empty when it returns.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateFailure& failure) {
        return failure.reason();
    }
    return "";
}

// Kernel files whose size is not their content stand in for a file that grows (proc: size 0) or
// shrinks (sysfs: size 4096) between the check and the read: neither is returned cut.
TEST(ProtectedFileRead, AFileWhoseLengthChangesIsRefused) {
    for (const char* path : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
        struct stat info {};
        if (::stat(path, &info) != 0) continue;
        ProtectedFile::Rules rules{info.st_uid, 0, 0, 8192};
        EXPECT_EQ(failureOf([&] { ProtectedFile::read(path, rules, {"missing", "unsafe"}); }), "unsafe") << path;
    }
}

// A heartbeat read while its writer keeps replacing it: every read gives one whole record, none is
// refused because the file it opened lost its name to the next one meanwhile.
TEST(ProtectedFileRead, ARecordReplacedWhileItIsReadIsStillRead) {
    char pattern[] = "/tmp/ostrel-protected-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string file = folder / "guard.json";
    ProtectedFile::write("{\"n\":0}", file, 0600);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int n = 1; writing; ++n) ProtectedFile::write("{\"n\":" + std::to_string(n % 10) + "}", file, 0600);
    });
    ProtectedFile::Rules rules{::geteuid(), 022, 1, 8192};
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = failureOf([&] { ProtectedFile::read(file, rules, {"missing", "unsafe"}); });
        refused += text.empty() ? 0 : 1;
    }
    writing = false;
    writer.join();
    std::filesystem::remove_all(folder);
    EXPECT_EQ(refused, 0);
}

} // namespace
} // namespace ostrel
