/*
 * Decides whether an update in progress may hold the fans at maximum, and judges fan readings for
 * that state. validate() works inward: root user, storage folders, record, guardian process, its
 * stage folder and program, then the heartbeat and journal inside that stage. The first check to
 * fail throws. The order matters, because the stage path and process id come out of the record and
 * are used only once metadata() has accepted them.
 */
#include "OstrelUpdateCore/UpdateMaximumTransfer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "OstrelUpdateCore/UpdateCoolingCapability.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "OstrelUpdateCore/UpdateRecord.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/FixedPaths.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Process/Process.hpp"

namespace ostrel {

namespace {

const std::string& fixedUpdateRoot() {
    static const std::string root(FixedPaths::updateRoot);
    return root;
}

} // namespace

const std::string& UpdateMaximumTransfer::path() {
    static const std::string record = fixedUpdateRoot() + "/" + std::string(FixedPaths::updateMaxTransferFile);
    return record;
}

bool UpdateMaximumTransfer::present() { return present(path()); }

bool UpdateMaximumTransfer::present(const std::string& recordPath) {
    struct stat info {};
    // lstat does not follow a link, so even a dangling link at this path counts as present.
    return ::lstat(recordPath.c_str(), &info) == 0 || errno != ENOENT;
}

json::Json UpdateMaximumTransfer::protectedJSON(const std::string& filePath, std::size_t maxBytes) {
    ProtectedFile::Rules rules;
    rules.maximumBytes = maxBytes;
    auto content = ProtectedFile::read(filePath, rules, {missingRecord, unsafeRecord});
    auto value = json::parse(content);
    // Valid JSON such as an array or a bare number is refused here, so callers can look up members
    // directly.
    if (!value.is_object()) throw UpdateFailure(unsafeRecord);
    return value;
}

UpdateMaximumTransfer::Metadata UpdateMaximumTransfer::metadata(const json::Json& record, const std::string& build,
                                                                double at) {
    return metadata(record, build, at, fixedUpdateRoot());
}

UpdateMaximumTransfer::Metadata UpdateMaximumTransfer::metadata(const json::Json& record, const std::string& build,
                                                                double at, const std::string& updateRoot) {
    auto invalid = [] { throw UpdateFailure(invalidRecord); };
    auto stageMember = record.is_object() ? record.find("stage") : record.end();
    if (stageMember == record.end() || !stageMember->is_string()) invalid();
    const auto stage = stageMember->get<std::string>();
    auto guardian = update::integer(record, "guardianPID");
    // Checked before the cast to pid_t at the end: 4294967298 would otherwise narrow to 2 and name
    // an unrelated process.
    if (!guardian || *guardian < INT32_MIN || *guardian > INT32_MAX) invalid();
    auto buildMember = record.find("build");
    if (buildMember == record.end() || !buildMember->is_string() || buildMember->get<std::string>() != build) invalid();
    if (update::integer(record, "version") != std::optional<std::int64_t>(1)) invalid();
    auto created = update::number(record, "created");
    // Written as negated comparisons so that a NaN fails too. With created = 1000, an `at` of
    // 1299.9 passes, while 1300 (expired) and 999 (created in the future) do not.
    if (!created || !(*created <= at) || !(at - *created < lifetime)) invalid();
    if (update::standardizedPath(stage) != stage) invalid();
    auto slash = stage.rfind('/');
    // The stage must sit directly in the update root. For root /r, /r/transaction-UUID passes, but
    // /r/a/transaction-UUID has the parent /r/a and is refused.
    if (slash == std::string::npos || stage.substr(0, slash) != updateRoot) invalid();
    std::string_view name = std::string_view(stage).substr(slash + 1);
    if (!name.starts_with("transaction-") || !update::isUUID(name.substr(std::string_view("transaction-").size())))
        invalid();
    // To kill(), 0 and negative ids address process groups, and 1 is the init process, so none of
    // them can name a guardian.
    if (*guardian <= 1) invalid();
    return {stage, static_cast<pid_t>(*guardian)};
}

UpdateMaximumTransfer::Environment UpdateMaximumTransfer::Environment::system() {
    Environment environment = under("");
    environment.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    return environment;
}

UpdateMaximumTransfer::Environment UpdateMaximumTransfer::Environment::under(const std::string& prefix) {
    Environment environment;
    environment.effectiveUser = ::geteuid();
    environment.storageFolders = {prefix + std::string(FixedPaths::library),
                                  prefix + std::string(FixedPaths::applicationSupport),
                                  prefix + std::string(FixedPaths::updateRoot)};
    environment.updateRoot = environment.storageFolders.back();
    // Signal 0 delivers nothing; it only tests whether the process can be signalled.
    environment.alive = [](pid_t pid) { return process::sendSignal(pid, 0) == 0; };
    environment.executable = [](pid_t pid) -> std::optional<std::string> {
        auto program = process::executablePath(pid);
        return program ? std::optional<std::string>(program->string()) : std::nullopt;
    };
    environment.validateGuardian = [](const std::string& program) {
        UpdateSignature::validateCode(program, std::string(FanControlIdentity::app), false);
    };
    return environment;
}

void UpdateMaximumTransfer::validate(const std::string& build, double at) { validate(build, at, Environment::system()); }

void UpdateMaximumTransfer::validate(const std::string& build, double at, const Environment& environment) {
    if (environment.effectiveUser != 0) throw UpdateFailure(requiresRoot);

    // Each level is checked, since whoever can write to a folder can swap what lies in it. lstat
    // makes a link in place of a folder fail.
    for (const auto& folder : environment.storageFolders) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != 0 || !S_ISDIR(info.st_mode) ||
            (info.st_mode & 022) != 0)
            throw UpdateFailure(unsafeStorage);
    }

    auto record =
        protectedJSON(environment.updateRoot + "/" + std::string(FixedPaths::updateMaxTransferFile), recordLimit);
    auto [stage, guardian] = metadata(record, build, at, environment.updateRoot);

    if (!environment.alive(guardian)) throw UpdateFailure(guardianGone);

    struct stat stageInfo {};
    // Stricter than the folders above: group and others may have no access at all, so 0700 passes
    // and 0750 does not.
    if (::lstat(stage.c_str(), &stageInfo) != 0 || stageInfo.st_uid != 0 || !S_ISDIR(stageInfo.st_mode) ||
        (stageInfo.st_mode & 077) != 0)
        throw UpdateFailure(unsafeTransaction);

    const std::string program = stage + "/OstrelUpdater";
    // Ties the process id to this stage. If the guardian exited and its id was reused, the program
    // path differs; an unreadable path gives nullopt, which is unequal as well.
    if (environment.executable(guardian) != std::optional<std::string>(program)) throw UpdateFailure(guardianChanged);
    environment.validateGuardian(program);

    auto heartbeat = protectedJSON(stage + "/guard.json", recordLimit);
    auto journal = protectedJSON(stage + "/journal.json", recordLimit);

    // An UpdateFailure raised while decoding a capability is reported with the same sentence as a
    // mismatch; other exception types pass through unchanged.
    try {
        auto cooling = journal.find("cooling");
        if (cooling == journal.end() || !cooling->is_object()) throw UpdateFailure(capabilityChanged);
        UpdateCoolingCapability journaled(*cooling);
        // The heartbeat must carry the capability that the journal recorded, and it must not be
        // passive. Comparing with an optional holding false refuses both true and an empty result.
        if (journaled.passive() || UpdateCoolingCapability(heartbeat) != journaled ||
            update::boolean(journal, "nativeSystemOnly") != std::optional<bool>(false))
            throw UpdateFailure(capabilityChanged);
    } catch (const UpdateFailure&) {
        throw UpdateFailure(capabilityChanged);
    }

    // The caller's `at` was taken before the signature check, which takes a while on a large program: a
    // heartbeat written meanwhile would look dated in the future. It is judged at a time taken after it
    // was read.
    const double judged = environment.now ? std::max(at, environment.now()) : at;
    if (!UpdateHeartbeat::maximum(heartbeat, judged)) throw UpdateFailure(notConfirmed);
}

bool UpdateMaximumFans::valid(const std::vector<ControlledFan>& fans) {
    if (fans.empty() || fans.size() > update::maximumFans) return false;
    std::set<std::int64_t> ids;
    for (const auto& fan : fans) ids.insert(fan.id);
    // Distinct ids with lowest 0 and highest n - 1 must be exactly 0 to n - 1, in whatever order
    // they are listed. Three fans 0, 1, 2 pass; 0, 1, 3 fail on the highest id and 0, 1, 1 on the
    // set size.
    if (ids.size() != fans.size() || *ids.begin() != 0 || *ids.rbegin() != static_cast<std::int64_t>(fans.size()) - 1)
        return false;
    return std::all_of(fans.begin(), fans.end(), [](const ControlledFan& fan) {
        // For a maximum of 6000, the target must lie above 5990 and not exceed 6000, and the
        // measured speed must be at least 5700.
        return fan.valid() && fan.mode == 1 && fan.target > 0 && fan.target >= fan.allowedMinimum() &&
               fan.target <= fan.maximum && std::fabs(fan.target - fan.maximum) < 10 && fan.actual > 0 &&
               fan.actual >= 0.95 * fan.maximum;
    });
}

} // namespace ostrel
