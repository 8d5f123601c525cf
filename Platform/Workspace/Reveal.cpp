// Revealing a file: the session's file manager selects it in its folder; without one, the desktop's
// opener opens the folder.

#include "Platform/Workspace/Workspace.hpp"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdio>

namespace fs = std::filesystem;

namespace ostrel::workspace {

std::string fileURI(const fs::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : fs::absolute(file).lexically_normal().string()) {
        // A plain char may be negative, which std::isalnum does not allow and which would spoil
        // the shift below.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xF];
        }
    }
    return uri;
}

// Every failure, from a missing bus to an error reply, ends as false so that revealFile can fall
// back. The call waits up to three seconds, and the release functions accept the pointers that are
// still null.
bool showItemsOnSessionBus(const std::string& uri) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    bool shown = false;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
        sd_bus_message_open_container(call, 'a', "s") >= 0 && sd_bus_message_append(call, "s", uri.c_str()) >= 0 &&
        sd_bus_message_close_container(call) >= 0 && sd_bus_message_append(call, "s", "") >= 0)
        shown = sd_bus_call(bus, call, revealTimeoutMicroseconds, &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return shown;
}

void revealFile(const fs::path& file, const std::function<bool(const std::string& uri)>& showItems,
                const std::function<void(std::string_view url)>& open) {
    if (showItems(fileURI(file))) return;
    open(fileURI(fs::absolute(file).lexically_normal().parent_path()));
}

void revealFile(const fs::path& file) { revealFile(file, showItemsOnSessionBus, openURL); }

} // namespace ostrel::workspace
