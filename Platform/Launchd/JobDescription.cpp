/*
 * Turns the bytes of a property list into a checked `JobDescription`, and that into the executable
 * and argv to start. `parseJob` reads each known key through small typed helpers and stops at the
 * first bad value, naming the key in `error`. `resolveLaunch` works on the result without touching
 * the file system, so it says nothing of whether the program exists. `withProgram` parses the
 * bytes again and writes them back with one key changed, while `enclosingBundle` looks only at
 * path text.
 */
#include "Platform/Launchd/JobDescription.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace ostrel::launchd {

namespace fs = std::filesystem;

namespace {

using Plist = std::unique_ptr<void, decltype(&plist_free)>;

// The result owns the whole tree; nodes fetched from it are borrowed and must not be freed or
// outlive it. The size limit also makes the narrowing to 32 bits lossless. On a failed parse
// `root` stays null, which callers test for.
Plist parse(std::string_view bytes) {
    plist_t root = nullptr;
    if (bytes.empty() || bytes.size() > maxPropertyListBytes) return Plist(nullptr, plist_free);
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return Plist(root, plist_free);
}

// Accepts null, so a missing key and a value of another type both give nothing. libplist hands out
// an allocated copy, which is freed here.
std::optional<std::string> stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out(value ? value : "");
    std::free(value);
    return out;
}

// A list of texts; false when the node is not an array of strings.
bool texts(plist_t node, std::vector<std::string>& out) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return false;
    for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto value = stringOf(plist_array_get_item(node, i));
        if (!value) return false;
        out.push_back(*value);
    }
    return true;
}

// Seconds from 0 to a day; false for another type or range.
bool seconds(plist_t node, int& out) {
    if (plist_get_node_type(node) != PLIST_UINT) return false;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Compared while still 64 bits wide, so a huge value cannot turn into a small one in the cast:
    // 86400 passes, 86401 does not.
    if (value > 86400) return false;
    out = static_cast<int>(value);
    return true;
}

// Compares whole components, so "Contents/../x" is refused but "a..b" passes.
bool relativeInside(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    for (const fs::path& part : path) {
        if (part == ".." || part == ".") return false;
    }
    return true;
}

} // namespace

bool validLabel(std::string_view label) {
    // Barring a leading dot rules out "." and "..", and the character set below has no slash, so a
    // label stays a single folder name.
    if (label.empty() || label.size() > 200 || label.front() == '.') return false;
    for (char c : label) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                     c == '_';
        if (!plain) return false;
    }
    return true;
}

std::optional<JobDescription> parseJob(std::string_view bytes, std::string& error) {
    Plist root = parse(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        error = "The property list could not be read.";
        return std::nullopt;
    }
    // Gives null for an absent key, so each optional key below is checked only when present and
    // otherwise keeps the default in `JobDescription`.
    auto item = [&](const char* key) { return plist_dict_get_item(root.get(), key); };
    auto wrong = [&](const char* key) {
        error = std::string("The property list has an invalid ") + key + ".";
        return std::nullopt;
    };
    JobDescription job;
    auto label = stringOf(item("Label"));
    if (!label || !validLabel(*label)) return wrong("Label");
    job.label = *label;
    if (plist_t node = item("Program")) {
        if (!(job.program = stringOf(node))) return wrong("Program");
    }
    if (plist_t node = item("ProgramArguments")) {
        if (!texts(node, job.programArguments)) return wrong("ProgramArguments");
    }
    if (plist_t node = item("BundleProgram")) {
        if (!(job.bundleProgram = stringOf(node))) return wrong("BundleProgram");
    }
    // Only the service names are kept; their values are not looked at. Each key is an allocated
    // copy, freed once stored, and a null key marks the end.
    if (plist_t node = item("MachServices")) {
        if (plist_get_node_type(node) != PLIST_DICT) return wrong("MachServices");
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!key) break;
            job.machServices.emplace_back(key);
            std::free(key);
        }
        std::free(iterator);
    }
    if (plist_t node = item("KeepAlive")) {
        // A dictionary of conditions counts as kept alive: the stand-in has no conditions.
        if (plist_get_node_type(node) == PLIST_BOOLEAN) {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            job.keepAlive = value != 0;
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            job.keepAlive = true;
        } else {
            return wrong("KeepAlive");
        }
    }
    if (plist_t node = item("RunAtLoad")) {
        if (plist_get_node_type(node) != PLIST_BOOLEAN) return wrong("RunAtLoad");
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        job.runAtLoad = value != 0;
    }
    // An absent key leaves the default, 20 seconds here and 10 for the throttle; a present but
    // invalid one refuses the whole list rather than falling back.
    if (plist_t node = item("ExitTimeOut"); node && !seconds(node, job.exitTimeOut)) return wrong("ExitTimeOut");
    if (plist_t node = item("ThrottleInterval"); node && !seconds(node, job.throttleInterval))
        return wrong("ThrottleInterval");
    if (plist_t node = item("AssociatedBundleIdentifiers")) {
        if (!texts(node, job.associatedBundleIdentifiers)) return wrong("AssociatedBundleIdentifiers");
    }
    // An empty `ProgramArguments` array counts as no program. An empty `Program` string passes
    // here, but `resolveLaunch` refuses it as not absolute.
    if (!job.program && job.programArguments.empty() && !job.bundleProgram) {
        error = "The property list names no program.";
        return std::nullopt;
    }
    return job;
}

// The order of the branches is the precedence: `BundleProgram`, then `Program`, then the first
// argument. A bad `BundleProgram` fails outright and does not fall through to the others.
std::optional<Launch> resolveLaunch(const JobDescription& job, const std::optional<fs::path>& bundle) {
    Launch launch;
    if (job.bundleProgram) {
        // Must come before the join below: with an absolute right-hand side, `/` on paths discards
        // the bundle.
        if (!bundle || !relativeInside(*job.bundleProgram)) return std::nullopt;
        launch.executable = *bundle / *job.bundleProgram;
    } else if (job.program) {
        launch.executable = *job.program;
    } else if (!job.programArguments.empty()) {
        launch.executable = job.programArguments.front();
    }
    if (!launch.executable.is_absolute()) return std::nullopt;
    // The arguments are taken unchanged even when the executable comes from another key, so
    // `Program` "/opt/x" with arguments "y", "-v" runs /opt/x with argv[0] "y".
    launch.arguments = job.programArguments;
    if (launch.arguments.empty()) launch.arguments.push_back(launch.executable.string());
    return launch;
}

std::optional<std::string> withProgram(std::string_view bytes, const std::string& program) {
    Plist root = parse(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    // The dictionary takes ownership of the new node and replaces an existing `Program`, so the
    // node is not freed here.
    plist_dict_set_item(root.get(), "Program", plist_new_string(program.c_str()));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string out(xml ? xml : "", length);
    plist_to_xml_free(xml);
    return out;
}

std::optional<fs::path> enclosingBundle(const fs::path& path) {
    // Starts at the parent, so a path that is itself a bundle does not count. The root is its own
    // parent, hence the test that ends the loop there; a relative path ends at the empty path. For
    // "/A.app/Contents/B.app/Contents/x" the answer is "/A.app/Contents/B.app".
    for (fs::path at = path.parent_path(); !at.empty() && at != at.root_path(); at = at.parent_path()) {
        const std::string name = at.filename().string();
        // A folder named just ".app" has four characters and is not taken for a bundle.
        if (name.size() > 4 && name.ends_with(".app")) return at;
    }
    return std::nullopt;
}

} // namespace ostrel::launchd
