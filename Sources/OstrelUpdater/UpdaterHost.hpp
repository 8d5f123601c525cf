#pragma once

// What the updater's cooling side (the guardian, its records, the daemon control, the hot Max
// transfer and the fan insurance) needs of the updater's one storage object: the process-wide values
// it reads and sets, the records of the update root and the stage, the reopening of the application
// and the plain rollback. The storage object that `main` owns implements it; tests give a fake with
// folders of their own.
//
// Confinement: the updater's main thread, like the object behind it.

#include <cstdint>
#include <optional>
#include <string>

#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::updater {

class UpdaterHost {
public:
    virtual ~UpdaterHost() = default;

    // Process-wide values.
    virtual std::optional<UpdateCoolingCapability>& insuranceCapability() = 0;
    virtual bool& nativeSystemOnly() = 0;
    virtual bool& ownStoppedHelper() = 0;
    virtual bool& hotTransaction() = 0;
    virtual void setOwnedStage(const std::string& stage) = 0;
    virtual bool requireNotarization() const = 0;
    // The installed application, the update root and the fan ownership marker's path.
    virtual std::string app() const = 0;
    virtual std::string rootDirectory() const = 0;
    virtual std::string marker() const = 0;

    // Records. Each throws the sentence of its record rules.
    virtual void secureStage(const std::string& stage) = 0;
    // A file's JSON object; read and parse errors pass on, another JSON value is "Invalid update record.".
    virtual json::Json load(const std::string& path) = 0;
    // The whole "state" file, or "unknown"; never throws.
    virtual std::string readState(const std::string& stage) = 0;
    virtual void state(const std::string& stage, const std::string& word) = 0;
    virtual void publishCompletion(const std::string& stage, json::Json record) = 0;

    // The application reopened in the session of `user`; throws when it cannot be.
    virtual void reopen(std::uint32_t user) = 0;
    // The update root's anchor copy of the updater, from the bundle at `from`.
    virtual void installAnchor(const std::string& from) = 0;
    // The plain rollback of a stage (it hands a hot stage to `restoreHot` itself).
    virtual void restore(const std::string& stage, bool guardianOwns) = 0;

    // True when the installed application folder's file number equals the journal's "targetInode",
    // both compared as optional values.
    virtual bool sameTarget(const json::Json& journal) = 0;
};

} // namespace ostrel::updater
