#pragma once

// The guardian's side of the stage files: the heartbeat "guard.json", the holding-failure line of
// "guard-errors.log", and the installer's two operations on its guardian: asking it to stop forcing
// and waiting for the heartbeat that says so, and telling whether it still runs.
//
// Confinement: the calling process's main thread; `observeGuardian` blocks it for at most 2 s plus one read.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "OstrelUpdater/CoolingContext.hpp"
#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel::updater {

class MaxInsurance;

inline constexpr const char* guardFile = "guard.json";
inline constexpr const char* historyFile = "max-history.jsonl";
inline constexpr const char* guardErrorsFile = "guard-errors.log";
inline constexpr const char* commandFile = "command";
inline constexpr const char* journalFile = "journal.json";
inline constexpr const char* noHandover = "Cooling insurance did not hand over.";

// `stage` + "/" + `name`.
std::string stageFile(const std::string& stage, const char* name);

// A sample with "holding" and "observing" added.
json::Json heartbeat(json::Json sample, bool holding, bool observing);
// Writes a record as the stage's "guard.json" (sorted keys, mode 0600, atomic).
void writeHeartbeat(const std::string& stage, const json::Json& record);
// Writes a word to the stage's "command" (mode 0600, atomic).
void writeCommand(const std::string& stage, const std::string& word);

// The journal's "user" when it is a non-zero unsigned 32-bit number.
std::optional<std::uint32_t> journalUser(const json::Json& journal);

// "at=<time> phase=<state> <sentence>\n"; the time in the shortest decimal form that reads back as
// the same double, always with a fraction.
std::string holdingFailureLine(double at, const std::string& phase, const std::string& sentence);
// The shortest decimal text of `value` that reads back as the same double, with at least one digit
// after the point.
std::string shortestDecimal(double value);

// Asks the guardian to observe and waits for its observing heartbeat; with `guardianOwns` this process
// writes that heartbeat itself.
void observeGuardian(CoolingContext& context, const std::string& stage, bool guardianOwns);

// Some process other than this one runs the stage's copy of the updater: the stage's guardian,
// whether or not the stage's process record names it yet.
bool stageGuardianRunning(const std::string& stage);

// The guardian child still runs the given executable. `running` is what the child-process object
// reports.
bool guardianAlive(bool running, pid_t pid, const std::string& executable);

} // namespace ostrel::updater
