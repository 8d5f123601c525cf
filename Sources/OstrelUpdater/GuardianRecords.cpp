/*
 * Passes small records between an installer and its guardian through files in the stage, and tells
 * from process ids and executable paths whether a guardian runs. Commands and heartbeats are each
 * written whole through UpdateTransaction::write. observeGuardian joins the two directions: it
 * writes the command first and then polls the heartbeat until that one says it is observing.
 */
#include "OstrelUpdater/GuardianRecords.hpp"

#include <charconv>
#include <csignal>

#include <unistd.h>

#include "OstrelUpdateCore/UpdateEngineIdentity.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"
#include "OstrelUpdater/MaxInsurance.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"

namespace ostrel::updater {

std::string stageFile(const std::string& stage, const char* name) { return stage + "/" + name; }

json::Json heartbeat(json::Json sample, bool holding, bool observing) {
    sample["holding"] = holding;
    sample["observing"] = observing;
    return sample;
}

void writeHeartbeat(const std::string& stage, const json::Json& record) {
    UpdateTransaction::write(json::dump(record), stageFile(stage, guardFile), 0600);
}

void writeCommand(const std::string& stage, const std::string& word) {
    UpdateTransaction::write(word, stageFile(stage, commandFile), 0600);
}

std::optional<std::uint32_t> journalUser(const json::Json& journal) {
    const auto user = update::integer(journal, "user");
    // The bounds are tested on the wide value before the cast, so 4294967296 gives no user instead
    // of wrapping to 0.
    if (!user || *user <= 0 || *user > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(*user);
}

std::string shortestDecimal(double value) {
    // Fixed notation gets long: 1e308 has 309 digits, and the smallest doubles need more than 320
    // places after the point.
    char buffer[400];
    // Fixed notation, as few digits as read back to the same double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // 3 becomes "3.0" and 2.5 stays as it is; the letters n and i keep "nan" and "inf" from
    // getting a fraction.
    if (text.find_first_of(".ni") == std::string::npos) text += ".0";
    return text;
}

std::string holdingFailureLine(double at, const std::string& phase, const std::string& sentence) {
    return "at=" + shortestDecimal(at) + " phase=" + phase + " " + sentence + "\n";
}

void observeGuardian(CoolingContext& context, const std::string& stage, bool guardianOwns) {
    writeCommand(stage, "observe");
    if (guardianOwns) {
        MaxInsurance hardware(context);
        writeHeartbeat(stage, heartbeat(hardware.sample(), false, true));
    }
    const std::string path = stageFile(stage, guardFile);
    const double deadline = context.monotonic() + 2;
    while (context.monotonic() < deadline) {
        try {
            if (UpdateHeartbeat::observing(context.host.load(path), context.now())) break;
        } catch (...) {
            // Read and parse failures only mean "not yet" while waiting.
        }
        context.pause(0.05);
    }
    // Read once more outside the try, so a load error now reaches the caller as itself.
    if (!UpdateHeartbeat::observing(context.host.load(path), context.now())) throw UpdateFailure(noHandover);
}

bool stageGuardianRunning(const std::string& stage) {
    const std::string copy = stage + "/" + UpdateEngineIdentity::executableName;
    for (const pid_t pid : process::ids()) {
        // The caller may itself run from the stage's copy.
        if (pid == ::getpid()) continue;
        const auto path = process::executablePath(pid);
        if (path && path->string() == copy) return true;
    }
    return false;
}

bool guardianAlive(bool running, pid_t pid, const std::string& executable) {
    // A pid of 0 or below would make kill address a process group, so it is refused first.
    if (!running || pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto path = process::executablePath(pid);
    return path && path->string() == executable;
}

} // namespace ostrel::updater
