/*
 * Looks up one string in a property list, found either by a given path or from the location of the
 * running executable. Each failed step yields no value rather than an error.
 */
#include "Kaltro/Updates/MainBundle.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <plist/plist.h>

namespace ostrel {

std::optional<std::string> MainBundle::infoString(const std::string& infoPlist, std::string_view key) {
    std::ifstream in(infoPlist, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on every return below; `node` belongs to it and is not freed
    // separately.
    std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(root, std::string(key).c_str());
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string result(value);
    // The library allocated this string for the caller, so it is freed once copied.
    free(value); // this libplist has no plist_mem_free
    return result;
}

std::optional<std::string> MainBundle::infoString(std::string_view key) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    // Both folder names must match exactly: /opt/A.app/Contents/MacOS/a leads to
    // /opt/A.app/Contents/Info.plist, while /usr/bin/a gives no value.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return infoString((contents / "Info.plist").string(), key);
}

} // namespace ostrel
