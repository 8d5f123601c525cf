#pragma once

#include <functional>
#include <string>

namespace ostrel {

// The updater runs as root only from an engine copy: "engine-" plus a UUID under the update root,
// holding "OstrelUpdater". These are the decisions that rests on. Stateless; any thread.
struct UpdateEngineIdentity {
    UpdateEngineIdentity() = delete;

    static constexpr const char* executableName = "OstrelUpdater";
    static constexpr const char* folderPrefix = "engine-";
    static constexpr const char* unprotected = "The update engine requires protected delivery before execution.";
    static constexpr const char* notReplaced = "The protected update engine did not replace its running image.";

    // Whether `executable` is an engine copy directly under `root`. Lexical only: no file is read.
    static bool isExecutionCopy(const std::string& executable, const std::string& root);

    // The item itself (never a link's target) is root-owned, not group- or other-writable, and a
    // folder, or a regular file with one link. Throws UpdateFailure(unprotected).
    static void requireProtected(const std::string& path, bool directory);

    // `copy`, then `reexecute`, which must not return. Throws their errors, or
    // UpdateFailure(notReplaced) when `reexecute` returns.
    [[noreturn]] static void launch(const std::function<void()>& copy, const std::function<void()>& reexecute);
};

} // namespace ostrel
