// A user's defaults file, which anything running as that user may have written. Reading it must
// not fail otherwise than by keeping it aside, and after the next write every value it held reads
// back unchanged, or the original bytes are still on disk under a name of their own.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
    // Memory-backed: every write is fsynced.
    static const fs::path path = [] {
        std::string pattern =
            (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) + "/defaults-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { fs::remove_all(folder()); });
        return fs::path(pattern);
    }();
    return path;
}

bool nonFinite(const ostrel::platform::DefaultsValue& value) {
    const double* real = std::get_if<double>(&value);
    return real && !std::isfinite(*real);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::platform;
    const std::string original(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder() / "fuzz.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << original;
    }
    std::vector<std::string> keys;
    auto document = nlohmann::json::parse(original, nullptr, false);
    if (document.is_object())
        for (const auto& item : document.items()) keys.push_back(item.key());

    constexpr const char* added = "\x01 added by the fuzzer";
    bool kept = document.is_object();
    {
        FileDefaults first("fuzz", folder());
        std::vector<std::pair<std::string, DefaultsValue>> held;
        for (const auto& key : keys) {
            auto value = first.object(key);
            if (!value) kept = false; // not read: the file as a whole was refused
            else if (!nonFinite(*value)) held.emplace_back(key, *value);
        }
        first.set(added, std::int64_t{1});
        first.synchronize();

        FileDefaults second("fuzz", folder());
        for (const auto& [key, value] : held)
            if (key != added && second.object(key) != value) kept = false;
    }
    if (!kept) {
        for (const auto& entry : fs::directory_iterator(folder())) {
            std::ifstream in(entry.path(), std::ios::binary);
            if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == original)
                kept = true;
        }
        if (!kept) {
            std::fprintf(stderr, "the defaults file was replaced and a value it held is lost\n");
            std::abort();
        }
    }
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    return 0;
}
