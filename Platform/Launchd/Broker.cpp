/*
 * Serves requests to register, approve, load, stop and signal background daemons, and keeps the
 * registrations in a table on disk. A request enters through serve, which answers quick ones on
 * the spot and queues the rest; handle then picks the method by the request's op. Operations that
 * change something run one at a time under changes_, while mutex_ guards table_ and grants_ for
 * short reads and swaps. Jobs are loaded through load, which judges the property list with check
 * before the supervisor gets it. Call start before serving: a save made earlier would overwrite
 * the stored table.
 */
#include "Platform/Launchd/Broker.hpp"

#include "Platform/CodeSigning/Validation.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/ProtectedFile.hpp"
#include "Platform/Launchd/Elf.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/XPC/Requirement.hpp"

#include <plist/plist.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ostrel::launchd {

namespace fs = std::filesystem;
namespace cs = ostrel::codesigning;
using xpc::Dictionary;

namespace {

// Bounds the registrations table that start reads: 1048576 bytes.
constexpr std::size_t maxTableBytes = 1024 * 1024;
// bless holds the whole helper in memory, so this bounds that buffer at 67108864 bytes. A larger
// helper is not read at all and ends in the badPropertyList answer.
constexpr std::size_t maxHelperBytes = 64 * 1024 * 1024;

// Sets both keys every time, even for an empty message. That is why callers of load and approve
// dereference the reply's status without testing for null.
Dictionary answer(Status status, const std::string& message = {}) {
    Dictionary reply;
    reply["status"] = static_cast<std::int64_t>(status);
    reply["message"] = message;
    return reply;
}

// Null stands both for a missing key and for a value of another type, so one test covers either.
// The result is a pointer, not a copy: do not keep it longer than the request.
const std::string* text(const Dictionary& request, std::string_view key) {
    const xpc::Object* value = xpc::find(request, key);
    return value ? value->string() : nullptr;
}

// The optional keeps a missing or wrongly typed number apart from a real 0, which is a legal value
// for flags.
std::optional<std::int64_t> number(const Dictionary& request, std::string_view key) {
    const xpc::Object* value = xpc::find(request, key);
    if (!value || !value->int64()) return std::nullopt;
    return *value->int64();
}

// A file read without following a link: a plain file of at most `limit` bytes; with `rootOnly`, also
// root's and writable by nobody else.
std::optional<std::string> readPlain(const fs::path& path, std::size_t limit, bool rootOnly = false) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // turns the FIFO away. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> out;
    // The tests look at the open descriptor, not at the path, so the file judged is the file read
    // even if the name is replaced meanwhile. The mask 022 covers writing by group and others:
    // 0644 & 022 is 0 and passes, 0664 & 022 is 020 and fails.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= limit &&
        (!rootOnly || (info.st_uid == 0 && (info.st_mode & 022) == 0))) {
        // The spare byte shows when a file at the limit has grown since fstat. With a limit and
        // size of 4096 the loop can reach 4097 bytes, which the test after it rejects.
        std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
        std::size_t done = 0;
        // read may deliver less than asked, so each turn continues at done until nothing more
        // comes or the buffer is full.
        for (ssize_t n; done < content.size() && (n = ::read(fd, content.data() + done, content.size() - done)) > 0;)
            done += static_cast<std::size_t>(n);
        if (done <= limit) {
            // Cuts off the spare byte, and also the zero bytes left over when the file shrank
            // after fstat.
            content.resize(done);
            out = std::move(content);
        }
    }
    ::close(fd);
    return out;
}

// `path` is `folder` or below it once every link is resolved.
bool inside(const fs::path& path, const fs::path& folder) {
    // canonical needs an existing path, so a missing program or folder counts as not inside.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    fs::path base = fs::canonical(folder, ec);
    if (ec) return false;
    // Compares path components, not characters: /a/Foo does not contain /a/Foobar, because the
    // third component differs. The form with four iterators also copes with a real path shorter
    // than the base.
    auto [end, ignored] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    return end == base.end();
}

// Process ids are reused, so a grant is tied to the id together with this start time. 5 seconds
// and 250 microseconds give 5000250. A process that cannot be looked up gives 0, which makes
// authorize drop a grant stored with a real start time.
std::uint64_t startMicroseconds(pid_t pid) {
    auto start = process::startTime(pid);
    return start ? start->seconds * 1000000u + start->microseconds : 0;
}

// Any right other than these two gives an empty view, which authorize turns into a denial for
// callers other than root.
std::string_view actionForRight(std::string_view right) {
    if (right == "com.apple.ServiceManagement.blesshelper") return action::bless;
    if (right == "com.apple.ServiceManagement.daemons.modify") return action::modify;
    return {};
}

// The texts of SMAuthorizedClients in an embedded information dictionary.
std::vector<std::string> authorizedClients(const std::string& infoPlist) {
    // Every failure path returns an empty list. In bless that means no client requirement can be
    // met, so the installation is refused.
    std::vector<std::string> out;
    plist_t root = nullptr;
    if (infoPlist.empty()) return out;
    plist_from_memory(infoPlist.data(), static_cast<std::uint32_t>(infoPlist.size()), &root);
    // root stays null when the bytes do not parse; it is the only result looked at here.
    if (!root) return out;
    // The item still belongs to root, so it is not freed by itself and must not be used after
    // plist_free below.
    plist_t clients =
        plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "SMAuthorizedClients") : nullptr;
    if (clients && plist_get_node_type(clients) == PLIST_ARRAY) {
        for (std::uint32_t i = 0; i < plist_array_get_size(clients); ++i) {
            plist_t item = plist_array_get_item(clients, i);
            // An entry of another type is skipped and the remaining ones still count.
            if (plist_get_node_type(item) != PLIST_STRING) continue;
            // plist_get_string_val hands out an allocated copy that the caller must free. Starting
            // from null keeps the test and the free valid when nothing was handed out.
            char* value = nullptr;
            plist_get_string_val(item, &value);
            if (value) out.emplace_back(value);
            std::free(value);
        }
    }
    plist_free(root);
    return out;
}

// The caller as the main executable of a validly signed bundle: the bundle's validation, judged
// whole, and the running image, which must be that bundle's main executable with the same code.
struct Caller {
    // Its text becomes the bundle of a registration and is later compared as a string. status and
    // unregisterDaemon also get theirs from enclosingBundle, so both sides have the same spelling.
    fs::path bundle;
    cs::SigningInformation signature;
};
std::optional<Caller> signedCaller(const xpc::PeerCredentials& peer, const cs::TrustStore& trust, std::string& error) {
    // Set first so that each early return below carries a message; only a failed validation
    // replaces it. It is still set on success, so callers must test the result and not the error
    // text.
    error = "The caller is not the main executable of a validly signed application.";
    auto image = process::executablePath(peer.pid);
    if (!image) return std::nullopt;
    auto bundle = enclosingBundle(*image);
    if (!bundle) return std::nullopt;
    cs::Validation whole = cs::validatePath(*bundle, nullptr, trust, true);
    if (!whole.valid()) {
        error = "The application does not validate: " + std::string(cs::describe(whole.status)) + ".";
        return std::nullopt;
    }
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, so a link to the executable
    // still matches. An error makes equivalent return false and the caller is refused.
    if (!fs::equivalent(whole.information.mainExecutable, *image, ec)) return std::nullopt;
    // The running process must carry the team and identifier just read from the bundle on disk.
    cs::Requirement requirement{whole.information.teamIdentifier, whole.information.identifier, false};
    cs::Validation running = cs::validateProcess(peer.pid, requirement, trust);
    // Equal code hashes tie the process to the bundle as it is now. An application replaced on
    // disk while its old version still runs is refused until it is started again.
    if (!running.valid() || running.information.uniqueCodeHash != whole.information.uniqueCodeHash) return std::nullopt;
    return Caller{*bundle, whole.information};
}

} // namespace

// For an app with bundle /a/X.app and plist d.plist this gives
// /a/X.app/Contents/Library/LaunchDaemons/d.plist. An absolute plist would replace the whole left
// side of the join, which is one reason decodeTable accepts only a plain file name for apps.
fs::path Registration::plistPath() const {
    if (kind == Kind::app) return fs::path(bundle) / "Contents/Library/LaunchDaemons" / plist;
    return plist;
}

// The keys and the two kind words must match what decodeTable reads, or start will set the saved
// table aside as damaged.
std::string encodeTable(const std::vector<Registration>& registrations) {
    json::Json list = json::Json::array();
    for (const Registration& r : registrations) {
        json::Json entry = {{"label", r.label},
                            {"kind", r.kind == Registration::Kind::app ? "app" : "system"},
                            {"plist", r.plist},
                            {"approved", r.approved}};
        // Written for apps only; decodeTable requires it for them and does not look for it in
        // system entries.
        if (r.kind == Registration::Kind::app) entry["bundle"] = r.bundle;
        list.push_back(entry);
    }
    return json::dump(json::Json{{"registrations", list}});
}

// All or nothing: one bad entry rejects the whole table, so start never works with half of it. A
// missing key, a wrong type and a broken rule all leave as the same runtime_error.
std::vector<Registration> decodeTable(std::string_view text) {
    std::vector<Registration> out;
    try {
        const json::Json document = json::parse(text);
        const json::Json& root = json::expectObject(document, "registrations table");
        auto list = root.find("registrations");
        if (list == root.end() || !list->is_array()) throw std::runtime_error("no registrations");
        for (const json::Json& entry : *list) {
            json::expectObject(entry, "registration");
            Registration r;
            // at throws when the key is missing, so an absent label ends in the catch below like a
            // wrongly typed one.
            r.label = json::readValue<std::string>(entry.at("label"), "label");
            std::string kind = json::readValue<std::string>(entry.at("kind"), "kind");
            r.plist = json::readValue<std::string>(entry.at("plist"), "plist");
            r.approved = json::readValue<bool>(entry.at("approved"), "approved");
            if (kind == "app") {
                r.kind = Registration::Kind::app;
                r.bundle = json::readValue<std::string>(entry.at("bundle"), "bundle");
            } else if (kind != "system") {
                throw std::runtime_error("unknown kind");
            }
            // Labels become folder and file names elsewhere, for example in source, so they are
            // checked here before any path is built from them.
            if (!validLabel(r.label)) throw std::runtime_error("invalid label");
            // An application's list is a file name in its bundle, a system list a full path.
            bool plainName = !r.plist.empty() && r.plist.find('/') == std::string::npos && r.plist != "..";
            // The condition chooses by kind. An app with plist d.plist and bundle /a/X.app passes,
            // with sub/d.plist it throws; a system entry passes with /a/d.plist and throws with
            // d.plist.
            if (r.kind == Registration::Kind::app ? !plainName || !fs::path(r.bundle).is_absolute()
                                                  : !fs::path(r.plist).is_absolute())
                throw std::runtime_error("invalid property list path");
            out.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("damaged registrations table: ") + e.what());
    }
    return out;
}

// The supervisor is built from paths_, not from the moved-from parameter, so paths_ has to stay
// declared before supervisor_ in the class.
Broker::Broker(BrokerPaths paths, std::unique_ptr<Authority> authority)
    : paths_(std::move(paths)), authority_(std::move(authority)), supervisor_(paths_.jobs) {}

void Broker::start() {
    // Held for the whole start, so a request that changes something waits until everything is
    // loaded. mutex_ is taken only in short blocks, because find takes it too.
    std::lock_guard change(changes_);
    std::error_code ec;
    fs::create_directories(paths_.jobs, ec);
    // symlink_status also reports a dangling link as existing, so such a table goes through the
    // read and its error path instead of passing for a first start.
    if (fs::exists(fs::symlink_status(paths_.table))) {
        try {
            std::string content =
                ProtectedFile::read(paths_.table.string(), {0, 022, 1, maxTableBytes}, {"missing", "unsafe"});
            std::lock_guard lock(mutex_);
            // decodeTable throws before the assignment, so a damaged file leaves table_ as it was,
            // which is empty at start.
            table_ = decodeTable(content);
        } catch (const std::exception&) {
            // Never silently replaced: the damaged table stays for whoever looks into it.
            fs::path aside = paths_.table;
            // The time in seconds gives each damaged table its own name, so a later one does not
            // replace an earlier one.
            aside += ".damaged-" + std::to_string(std::time(nullptr));
            fs::rename(paths_.table, aside, ec);
            log::system("ostrel-launchd: the registrations table is damaged and was kept aside as %@", {aside.string()});
        }
    }
    // Has to come before the loaded tests below, which skip what the supervisor already holds.
    supervisor_.takeUp();
    std::vector<Registration> wanted;
    // With the error code a missing folder gives an empty loop rather than an exception.
    for (const auto& entry : fs::directory_iterator(paths_.launchDaemons, ec)) {
        if (entry.path().extension() != ".plist") continue;
        auto bytes = readPlain(entry.path(), maxPropertyListBytes);
        std::string error;
        auto job = bytes ? parseJob(*bytes, error) : std::nullopt;
        if (!job) {
            log::system("ostrel-launchd: %@ is not loaded: %@", {entry.path().string(), error});
            continue;
        }
        // A registration in the table wins over a list in the folder. A file whose label an app
        // holds, or that is registered under another path, is passed over.
        auto held = find(job->label);
        if (held && (held->kind == Registration::Kind::app || held->plist != entry.path().string())) continue;
        wanted.push_back({job->label, Registration::Kind::system, entry.path().string(), {}, true});
    }
    {
        // Apps still waiting for approval stay out of the list; approve loads them later. The
        // entries are copied so that the loading below runs without mutex_, and status can answer
        // meanwhile.
        std::lock_guard lock(mutex_);
        for (const Registration& r : table_)
            if (r.kind == Registration::Kind::app && r.approved) wanted.push_back(r);
    }
    for (const Registration& r : wanted) {
        // Also settles two files with the same label: once one has loaded, the other is skipped.
        // The folder's order is unspecified, so which comes first is not fixed.
        if (supervisor_.loaded(r.label)) continue;
        // A failure is only logged, so one broken job does not keep the others from loading.
        Dictionary reply = load(r);
        if (*xpc::find(reply, "status")->int64() != 0)
            log::system("ostrel-launchd: %@ is not loaded: %@", {r.label, *text(reply, "message")});
    }
}

// Must name the same operations that handle answers before taking changes_. Another operation
// added here would run in the message handler and could block it while waiting for that lock.
bool Broker::quick(const Dictionary& request) {
    const std::string* operation = text(request, "op");
    return operation && (*operation == op::status || *operation == op::print);
}

Dictionary Broker::handle(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* operation = text(request, "op");
    if (!operation) return answer(Status::malformed, "The request is malformed.");
    // These two come before the lock, so they answer even while a change waits for a job to exit.
    if (*operation == op::status) return status(request, peer);
    if (*operation == op::print) return print(request);
    // Held across the whole operation, so nothing changes the table between a method's find, its
    // tests and its save. Methods reached from here must not call handle again for another change;
    // requestApproval calls approve directly.
    std::lock_guard change(changes_);
    if (*operation == op::registerDaemon) return registerDaemon(request, peer);
    if (*operation == op::unregisterDaemon) return unregisterDaemon(request, peer);
    if (*operation == op::requestApproval) return requestApproval(peer);
    if (*operation == op::approve) return approve(request, peer);
    if (*operation == op::bootstrap) return bootstrap(request, peer);
    if (*operation == op::bootout) return bootout(request, peer);
    if (*operation == op::kickstart) return kickstart(request, peer);
    if (*operation == op::kill) return kill(request, peer);
    if (*operation == op::bless) return bless(request, peer);
    if (*operation == op::remove) return remove(request, peer);
    if (*operation == op::authorize) return authorize(request, peer);
    if (*operation == op::freeAuthorization) return freeAuthorization(request, peer);
    return answer(Status::malformed, "The request is malformed.");
}

// Returns a copy, which stays usable after the lock is released and the table is replaced. Takes
// mutex_ itself, so call it without holding that lock.
std::optional<Registration> Broker::find(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const Registration& r : table_)
        if (r.label == label) return r;
    return std::nullopt;
}

// Takes the complete new table, not a change to it. Callers copy table_, edit the copy and pass it
// while holding changes_, so no other edit is lost in between.
bool Broker::save(std::vector<Registration> registrations, std::string& error) {
    try {
        std::error_code ec;
        // The error code is ignored because a folder that could not be made shows up as a failed
        // write on the next line.
        fs::create_directories(paths_.table.parent_path(), ec);
        ProtectedFile::write(encodeTable(registrations), paths_.table.string(), 0600);
    } catch (const std::exception& e) {
        error = "The registrations could not be saved.";
        log::system("ostrel-launchd: %@", {std::string(e.what())});
        return false;
    }
    // Memory is swapped only after the file is written, so a failed write leaves both at the old
    // state. Locking this late also keeps readers from waiting for the disk.
    std::lock_guard lock(mutex_);
    table_ = std::move(registrations);
    return true;
}

// Reads the list from disk anew on each call, so the answer fits the file as it is now. status is
// written only on failure; callers start it at ok.
std::optional<Broker::Checked> Broker::check(const Registration& registration, Status& status, std::string& error) const {
    const fs::path path = registration.plistPath();
    auto bytes = readPlain(path, maxPropertyListBytes);
    if (!bytes) {
        status = Status::badPropertyList;
        error = "The property list " + path.string() + " could not be read.";
        return std::nullopt;
    }
    auto job = parseJob(*bytes, error);
    if (!job) {
        status = Status::badPropertyList;
        return std::nullopt;
    }
    std::optional<fs::path> bundle;
    // An app's program is resolved against the bundle it registered with. A system list may lie in
    // no bundle at all, and then bundle stays empty.
    if (registration.kind == Registration::Kind::app) bundle = fs::path(registration.bundle);
    else bundle = enclosingBundle(path);
    auto launch = resolveLaunch(*job, bundle);
    // Only apps must keep their program in the bundle. inside resolves links first, so a link
    // within the bundle that leads to a program elsewhere is refused too.
    if (!launch || (registration.kind == Registration::Kind::app && !inside(launch->executable, *bundle))) {
        status = Status::outsideBundle;
        error = "The property list names a program outside its bundle.";
        return std::nullopt;
    }
    // Approval was given for a label, so a list edited afterwards must not run under another one.
    // registerDaemon sets the label just before calling check, so there a difference means the
    // file changed between the two reads.
    if (registration.kind == Registration::Kind::app && job->label != registration.label) {
        status = Status::badPropertyList;
        error = "The property list's label has changed.";
        return std::nullopt;
    }
    return Checked{std::move(*job), std::move(*launch)};
}

Dictionary Broker::load(const Registration& registration) {
    Status status = Status::ok;
    std::string error;
    // The bundle may have changed since it was registered or approved, so it is validated again at
    // each load and not only once.
    if (registration.kind == Registration::Kind::app) {
        cs::Validation whole = cs::validatePath(registration.bundle, nullptr, paths_.trust, true);
        if (!whole.valid())
            return answer(Status::invalidBundle,
                          "The application does not validate: " + std::string(cs::describe(whole.status)) + ".");
    }
    auto checked = check(registration, status, error);
    if (!checked) return answer(status, error);
    if (!supervisor_.load(checked->job, checked->launch, error)) return answer(Status::failed, error);
    // Jobs from bootstrap do not enter the table, so this note is how source finds their list.
    // Apps are found in the table and need none. Truncating drops the path of an earlier job under
    // the same label.
    if (registration.kind == Registration::Kind::system) {
        // Where a system job came from, for its exit timeout and throttling after a restart.
        std::ofstream(paths_.jobs / registration.label / "source", std::ios::trunc) << registration.plist;
    }
    return answer(Status::ok);
}

// Looks in the table first, then in the note written by load. The loaded test keeps a note left by
// a job that has since been unloaded from being used.
std::optional<Registration> Broker::source(const std::string& label) const {
    if (auto registration = find(label)) return registration;
    if (!supervisor_.loaded(label)) return std::nullopt;
    auto path = readPlain(paths_.jobs / label / "source", 4096);
    if (!path || !fs::path(*path).is_absolute()) return std::nullopt;
    return Registration{label, Registration::Kind::system, *path, {}, true};
}

// Falls back to the default when the list is gone or no longer passes check, so a job can still be
// stopped. A list asking for 5 seconds gives 5000 milliseconds. Call it while the list is still on
// disk, as remove does.
std::chrono::milliseconds Broker::exitTimeOut(const std::string& label) const {
    Status status = Status::ok;
    std::string error;
    int seconds = JobDescription::defaultExitTimeOut;
    if (auto registration = source(label))
        if (auto checked = check(*registration, status, error)) seconds = checked->job.exitTimeOut;
    return std::chrono::seconds(seconds);
}

Dictionary Broker::status(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* plist = text(request, "plist");
    // The name is joined to a folder below, so separators and the two dot names are refused to
    // keep the lookup in that folder.
    if (!plist || plist->empty() || plist->find('/') != std::string::npos || *plist == "." || *plist == "..")
        return answer(Status::malformed, "The request is malformed.");
    auto image = process::executablePath(peer.pid);
    auto bundle = image ? enclosingBundle(*image) : std::nullopt;
    // 3 means the caller's bundle has no such list, or there is no bundle; 0 that the list is
    // there but not registered; 1 registered and approved; 2 registered and waiting for approval.
    std::int64_t state = 3;
    // symlink_status does not follow a link, so a link in place of the list counts as absent and
    // the state stays 3.
    if (bundle && fs::is_regular_file(fs::symlink_status(*bundle / "Contents/Library/LaunchDaemons" / *plist))) {
        state = 0;
        std::lock_guard lock(mutex_);
        for (const Registration& r : table_)
            if (r.kind == Registration::Kind::app && r.bundle == bundle->string() && r.plist == *plist)
                state = r.approved ? 1 : 2;
    }
    Dictionary reply = answer(Status::ok);
    reply["state"] = state;
    return reply;
}

Dictionary Broker::print(const Dictionary& request) {
    const std::string* label = text(request, "label");
    if (!label) return answer(Status::malformed, "The request is malformed.");
    auto state = supervisor_.state(*label);
    // Comes before source, which puts the label into a path only for a job the supervisor has
    // loaded.
    if (!state) return answer(Status::unknownLabel, "Could not find service \"" + *label + "\" in domain for system");
    Dictionary reply = answer(Status::ok);
    reply["label"] = *label;
    reply["pid"] = static_cast<std::int64_t>(state->pid);
    reply["paused"] = state->paused;
    Status ignored = Status::ok;
    std::string error;
    // program is left out when the list can no longer be found or fails check; the rest of the
    // reply still stands.
    if (auto registration = source(*label))
        if (auto checked = check(*registration, ignored, error)) reply["program"] = checked->launch.executable.string();
    return reply;
}

Dictionary Broker::registerDaemon(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* plist = text(request, "plist");
    if (!plist || plist->empty() || plist->find('/') != std::string::npos || *plist == "." || *plist == "..")
        return answer(Status::malformed, "The request is malformed.");
    std::string error;
    auto caller = signedCaller(peer, paths_.trust, error);
    if (!caller) return answer(Status::invalidBundle, error);
    // The label stays empty until the list is parsed; plistPath does not need it. Registering only
    // records the daemon as unapproved, and approve is what loads it.
    Registration registration{{}, Registration::Kind::app, *plist, caller->bundle.string(), false};
    auto bytes = readPlain(registration.plistPath(), maxPropertyListBytes);
    if (!bytes) return answer(Status::badPropertyList, "The application has no property list named " + *plist + ".");
    auto job = parseJob(*bytes, error);
    if (!job) return answer(Status::badPropertyList, error);
    // Must come before check, which compares this label with the one in the list.
    registration.label = job->label;
    Status status = Status::ok;
    if (!check(registration, status, error)) return answer(status, error);
    // Registering the same list from the same bundle again succeeds without a save, so an approved
    // entry is not set back to waiting. The same label from another bundle or file gets
    // labelTaken.
    if (auto held = find(job->label)) {
        if (held->kind == Registration::Kind::app && held->bundle == registration.bundle && held->plist == *plist)
            return answer(Status::ok); // registered before: its approval stands
        return answer(Status::labelTaken, "The label " + job->label + " is held by another registration.");
    }
    // Catches labels the table does not know, such as a system job loaded by bootstrap.
    if (supervisor_.loaded(job->label))
        return answer(Status::labelTaken, "The label " + job->label + " is held by another registration.");
    std::vector<Registration> table;
    {
        std::lock_guard lock(mutex_);
        table = table_;
    }
    table.push_back(registration);
    if (!save(std::move(table), error)) return answer(Status::failed, error);
    return answer(Status::ok);
}

// Unlike in registerDaemon the name is only compared with stored entries and never becomes part of
// a path, so a null test is enough.
Dictionary Broker::unregisterDaemon(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* plist = text(request, "plist");
    if (!plist) return answer(Status::malformed, "The request is malformed.");
    std::string error;
    auto caller = signedCaller(peer, paths_.trust, error);
    if (!caller) return answer(Status::invalidBundle, error);
    std::vector<Registration> table;
    std::optional<Registration> found;
    {
        std::lock_guard lock(mutex_);
        // Splits the table in one pass: the caller's own entry goes to found, the others form the
        // table to save.
        for (const Registration& r : table_) {
            if (r.kind == Registration::Kind::app && r.bundle == caller->bundle.string() && r.plist == *plist) found = r;
            else table.push_back(r);
        }
    }
    if (!found) return answer(Status::unknownLabel, "The daemon is not registered.");
    // The daemon is stopped before its entry goes. If it does not stop, the registration stays and
    // the application can ask again. An unapproved daemon is normally not loaded and skips this.
    if (supervisor_.loaded(found->label) && !supervisor_.unload(found->label, exitTimeOut(found->label)))
        return answer(Status::failed, "The daemon could not be stopped.");
    if (!save(std::move(table), error)) return answer(Status::failed, error);
    return answer(Status::ok);
}

Dictionary Broker::requestApproval(const xpc::PeerCredentials& peer) {
    std::string error;
    auto caller = signedCaller(peer, paths_.trust, error);
    if (!caller) return answer(Status::invalidBundle, error);
    std::vector<Registration> waiting;
    {
        // The entries are copied out, so mutex_ is free while the user looks at the prompt.
        std::lock_guard lock(mutex_);
        for (const Registration& r : table_)
            if (r.kind == Registration::Kind::app && r.bundle == caller->bundle.string() && !r.approved)
                waiting.push_back(r);
    }
    // With nothing waiting there is no prompt and the answer is ok.
    if (waiting.empty()) return answer(Status::ok);
    // The prompt stands for the user's own approval in System Settings, so it is asked for root's
    // processes too; root approves without it through `launchctl approve`.
    if (authority_->check({peer.pid, peer.uid}, action::approve, true) != AuthorityAnswer::granted)
        return answer(Status::notAuthorized, "The approval was not given.");
    // One prompt covers all waiting daemons of the bundle. The loop ends at the first failure;
    // those approved before it stay approved.
    for (const Registration& r : waiting) {
        // approve accepts only uid 0, so the user's answer above is carried in as root's
        // credentials.
        Dictionary reply = approve(Dictionary{{"label", r.label}}, xpc::PeerCredentials{0, 0, 0});
        if (*xpc::find(reply, "status")->int64() != 0) return reply;
    }
    return answer(Status::ok);
}

Dictionary Broker::approve(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    if (!label) return answer(Status::malformed, "The request is malformed.");
    if (peer.uid != 0) return answer(Status::notAuthorized, "Only root may approve a daemon.");
    auto found = find(*label);
    if (!found || found->kind != Registration::Kind::app)
        return answer(Status::unknownLabel, "No daemon waits for approval under " + *label + ".");
    // An approved daemon that is not loaded, for example after bootout, goes on and is loaded
    // again.
    if (found->approved && supervisor_.loaded(*label)) return answer(Status::ok);
    Registration approved = *found;
    approved.approved = true;
    // Loading comes before saving, so a daemon that fails to load keeps waiting for approval.
    if (!supervisor_.loaded(*label)) {
        Dictionary loaded = load(approved);
        if (*xpc::find(loaded, "status")->int64() != 0) return loaded;
    }
    std::vector<Registration> table;
    {
        std::lock_guard lock(mutex_);
        table = table_;
    }
    for (Registration& r : table)
        if (r.label == *label) r.approved = true;
    std::string error;
    // Without a saved approval the daemon must not keep running, so the load is undone.
    if (!save(std::move(table), error)) {
        supervisor_.unload(*label, exitTimeOut(*label));
        return answer(Status::failed, error);
    }
    return answer(Status::ok);
}

Dictionary Broker::bootstrap(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* path = text(request, "path");
    if (!path || !fs::path(*path).is_absolute()) return answer(Status::malformed, "The request is malformed.");
    if (peer.uid != 0) return answer(Status::notAuthorized, "Only root may bootstrap a job.");
    // The last argument demands a list owned by root that neither group nor others may write; any
    // other gets the same answer as a missing file.
    auto bytes = readPlain(*path, maxPropertyListBytes, true);
    if (!bytes) return answer(Status::badPropertyList, "The property list " + *path + " could not be read.");
    std::string error;
    auto job = parseJob(*bytes, error);
    if (!job) return answer(Status::badPropertyList, error);
    // A system registration with this very path is no conflict: the job may have been booted out
    // and is now loaded again.
    if (auto held = find(job->label); held && (held->kind == Registration::Kind::app || held->plist != *path))
        return answer(Status::labelTaken, "The label " + job->label + " is held by another registration.");
    if (supervisor_.loaded(job->label))
        return answer(Status::labelTaken, "The job " + job->label + " is already loaded.");
    // Nothing is saved to the table. After a restart of the broker the path comes from the note
    // that load writes.
    return load({job->label, Registration::Kind::system, *path, {}, true});
}

// Stops the job but leaves its registration and its list in place, so a later start can load it
// again. unregisterDaemon and remove are the lasting forms.
Dictionary Broker::bootout(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    if (!label) return answer(Status::malformed, "The request is malformed.");
    if (peer.uid != 0) return answer(Status::notAuthorized, "Only root may boot out a job.");
    if (!supervisor_.loaded(*label)) return answer(Status::unknownLabel, "No such process");
    if (!supervisor_.unload(*label, exitTimeOut(*label))) return answer(Status::failed, "The job could not be stopped.");
    return answer(Status::ok);
}

Dictionary Broker::kickstart(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    if (!label) return answer(Status::malformed, "The request is malformed.");
    if (peer.uid != 0) return answer(Status::notAuthorized, "Only root may kickstart a job.");
    if (!supervisor_.loaded(*label)) return answer(Status::unknownLabel, "No such process");
    // Stays true when the list cannot be read. Otherwise it is true for a job with keepAlive or at
    // least one Mach service; a job with neither passes false.
    bool keepRunning = true;
    Status ignored = Status::ok;
    std::string error;
    if (auto registration = source(*label))
        if (auto checked = check(*registration, ignored, error))
            keepRunning = checked->job.keepAlive || !checked->job.machServices.empty();
    if (!supervisor_.kickstart(*label, keepRunning)) return answer(Status::failed, "The job could not be restarted.");
    return answer(Status::ok);
}

Dictionary Broker::kill(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    auto signal = number(request, "signal");
    // 0 is refused because as a signal number it only probes for a process. NSIG is one past the
    // highest number, so the cast to int below cannot lose anything.
    if (!label || !signal || *signal <= 0 || *signal >= NSIG)
        return answer(Status::malformed, "The request is malformed.");
    if (peer.uid != 0) return answer(Status::notAuthorized, "Only root may signal a job.");
    if (!supervisor_.loaded(*label)) return answer(Status::unknownLabel, "No such process");
    if (!supervisor_.signal(*label, static_cast<int>(*signal)))
        return answer(Status::notRunning, "The job has no running instance.");
    return answer(Status::ok);
}

// Root needs no grant. For others the process id, start time, authorization number and right must
// all match what authorize stored, so a grant under number 7 does not cover number 8.
bool Broker::granted(const xpc::PeerCredentials& peer, std::uint64_t authorization, std::string_view right) const {
    if (peer.uid == 0) return true;
    std::lock_guard lock(mutex_);
    return grants_.count({peer.pid, startMicroseconds(peer.pid), authorization, std::string(right)}) != 0;
}

Dictionary Broker::bless(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    auto authorization = number(request, "authorization");
    // The label becomes a file name in three folders below, so it is validated before any path is
    // built.
    if (!label || !validLabel(*label) || !authorization) return answer(Status::malformed, "The request is malformed.");
    // authorize and freeAuthorization use the same cast, so a negative number wraps to the same
    // key in all three: -1 becomes 18446744073709551615.
    if (!granted(peer, static_cast<std::uint64_t>(*authorization), "com.apple.ServiceManagement.blesshelper"))
        return answer(Status::notAuthorized, "The caller is not authorized to install a privileged helper.");
    // Every check comes before anything is copied.
    cs::Validation app = cs::validatePath(paths_.installedApp, nullptr, paths_.trust, true);
    if (!app.valid())
        return answer(Status::invalidBundle,
                      "The application does not validate: " + std::string(cs::describe(app.status)) + ".");
    const fs::path helper = paths_.installedApp / "Contents/Library/LaunchServices" / *label;
    // The helper must come from the application's own team and be signed under the requested
    // label, so another program in that folder cannot be installed under this name.
    const cs::Requirement helperRequirement{app.information.teamIdentifier, *label, false};
    cs::Validation signedHelper = cs::validateStatic(helper, helperRequirement, paths_.trust);
    if (!signedHelper.valid())
        return answer(Status::invalidBundle,
                      "The helper does not validate: " + std::string(cs::describe(signedHelper.status)) + ".");
    bool authorizedClient = false;
    // Meeting one requirement is enough. An empty list leaves the flag false and the caller is
    // refused.
    for (const std::string& requirement : authorizedClients(signedHelper.information.infoPlist))
        authorizedClient = authorizedClient || xpc::meetsRequirement(peer.pid, requirement, paths_.trust);
    if (!authorizedClient)
        return answer(Status::notAuthorized, "The caller does not meet the helper's authorized clients.");
    auto bytes = readPlain(helper, maxHelperBytes);
    // The helper carries its job list in this ELF section. The same bytes are searched here and
    // written to disk later.
    auto section = bytes ? elfSection(*bytes, ".ostrel_launchd_plist") : std::nullopt;
    const fs::path installed = paths_.privilegedHelperTools / *label;
    // Puts the installed path in as the program, so the job runs the copy in
    // privilegedHelperTools. remove later relies on that path to recognise such a helper.
    auto list = section ? withProgram(*section, installed.string()) : std::nullopt;
    std::string error;
    auto job = list ? parseJob(*list, error) : std::nullopt;
    // A helper too large to read, a missing section and a list that does not parse all arrive here
    // as an empty job.
    if (!job || job->label != *label)
        return answer(Status::badPropertyList, "The helper carries no launchd property list for " + *label + ".");
    // Only an app's registration blocks the label. A system job under it is accepted, which lets a
    // helper be replaced by a newer one.
    if (auto held = find(*label); held && held->kind == Registration::Kind::app)
        return answer(Status::labelTaken, "The label " + *label + " is held by another registration.");

    const fs::path plist = paths_.launchDaemons / (*label + ".plist");
    // Remembered before unloading, because after it the supervisor no longer knows and the catch
    // below must decide whether to start the old job again.
    const bool wasLoaded = supervisor_.loaded(*label);
    if (wasLoaded && !supervisor_.unload(*label, exitTimeOut(*label)))
        return answer(Status::failed, "The running helper could not be stopped.");
    std::error_code ec;
    // Both are noted before anything is written, so the cleanup deletes only files that this call
    // created. symlink_status counts a dangling link as present.
    const bool hadHelper = fs::exists(fs::symlink_status(installed));
    const bool hadList = fs::exists(fs::symlink_status(plist));
    try {
        fs::create_directories(paths_.privilegedHelperTools, ec);
        fs::create_directories(paths_.launchDaemons, ec);
        // The copy is judged again before it takes the helper's place: what runs as root is what
        // was validated.
        fs::path staged = installed;
        // Staged next to its final place and thus normally on the same file system, where the
        // rename replaces the old helper in one step. Someone starting it sees the old file or the
        // new one, not a part.
        staged += ".staged";
        // 0755, root's: the form the updater accepts when it later replaces the helper.
        ProtectedFile::write(*bytes, staged.string(), 0755);
        if (!cs::validateStatic(staged, helperRequirement, paths_.trust).valid()) {
            fs::remove(staged, ec);
            throw std::runtime_error("the copy does not validate");
        }
        fs::rename(staged, installed);
        // Written after the helper is in place, so a new list does not appear before the program
        // it names.
        ProtectedFile::write(*list, plist.string(), 0644);
    } catch (const std::exception& e) {
        // The writes replace files whole, so what was installed before is still there: keep it,
        // and run it again.
        if (!hadHelper) fs::remove(installed, ec);
        if (!hadList) fs::remove(plist, ec);
        log::system("ostrel-launchd: installing %@ failed: %@", {*label, std::string(e.what())});
        // The reply is dropped, since the caller is told of the failed installation either way.
        if (wasLoaded) load({*label, Registration::Kind::system, plist.string(), {}, true});
        return answer(Status::failed, "The privileged helper could not be installed.");
    }
    Dictionary loaded = load({*label, Registration::Kind::system, plist.string(), {}, true});
    // Without these files the next start finds no list and does not try the failed helper again.
    if (*xpc::find(loaded, "status")->int64() != 0) {
        fs::remove(installed, ec);
        fs::remove(plist, ec);
    }
    return loaded;
}

Dictionary Broker::remove(const Dictionary& request, const xpc::PeerCredentials& peer) {
    const std::string* label = text(request, "label");
    auto authorization = number(request, "authorization");
    if (!label || !validLabel(*label) || !authorization) return answer(Status::malformed, "The request is malformed.");
    if (!granted(peer, static_cast<std::uint64_t>(*authorization), "com.apple.ServiceManagement.daemons.modify"))
        return answer(Status::notAuthorized, "The caller is not authorized to remove a daemon.");
    // An app's daemon leaves only through unregisterDaemon, which requires the application itself
    // as caller.
    if (auto held = find(*label); held && held->kind == Registration::Kind::app)
        return answer(Status::notAuthorized, "The daemon belongs to an application's registration.");
    if (!supervisor_.loaded(*label)) return answer(Status::unknownLabel, "No such process");
    if (!supervisor_.unload(*label, exitTimeOut(*label))) return answer(Status::failed, "The job could not be stopped.");
    // A helper installed by blessing goes with its list, so that it is not loaded again at start.
    std::error_code ec;
    // bless writes its list under this name, so a job bootstrapped from another path is stopped
    // while its own list stays.
    const fs::path plist = paths_.launchDaemons / (*label + ".plist");
    auto bytes = readPlain(plist, maxPropertyListBytes);
    std::string error;
    auto job = bytes ? parseJob(*bytes, error) : std::nullopt;
    // The file name alone does not prove that the list belongs to this job; the label inside must
    // match before anything is deleted.
    if (job && job->label == *label) {
        // The program is deleted only when it is the copy bless installed. A list that names a
        // program elsewhere loses just the list.
        if (job->program == (paths_.privilegedHelperTools / *label).string())
            fs::remove(paths_.privilegedHelperTools / *label, ec);
        fs::remove(plist, ec);
    }
    return answer(Status::ok);
}

Dictionary Broker::authorize(const Dictionary& request, const xpc::PeerCredentials& peer) {
    auto authorization = number(request, "authorization");
    auto flags = number(request, "flags");
    const xpc::Object* rights = xpc::find(request, "rights");
    if (!authorization || !flags || !rights || !rights->array())
        return answer(Status::malformed, "The request is malformed.");
    // The decision travels in result, apart from status: a refused right still gives status ok,
    // and the caller must read result.
    std::int64_t result = 0; // errAuthorizationSuccess
    std::vector<std::string> asked;
    // Reads all the names before asking for any, so a malformed request ends without a prompt.
    for (const xpc::Object& right : *rights->array()) {
        if (!right.string()) return answer(Status::malformed, "The request is malformed.");
        asked.push_back(*right.string());
    }
    for (const std::string& right : asked) {
        std::string_view action = actionForRight(right);
        AuthorityAnswer decision = AuthorityAnswer::granted;
        if (peer.uid != 0) {
            // Bit 0 of flags allows a prompt: flags 3 gives true, flags 2 gives false. A right
            // without an action is denied without asking.
            decision = action.empty() ? AuthorityAnswer::denied
                                      : authority_->check({peer.pid, peer.uid}, action, (*flags & 1) != 0);
        }
        if (decision == AuthorityAnswer::cancelled) result = -60006;
        else if (decision == AuthorityAnswer::notInteractive) result = -60007;
        else if (decision != AuthorityAnswer::granted) result = -60005;
        // The first refusal ends the loop, so no later right is asked for and none is granted, not
        // even those accepted before it.
        if (result != 0) break;
    }
    // Taken only after the last question, so a prompt that stays open does not block those who
    // need mutex_.
    std::lock_guard lock(mutex_);
    // Grants of processes that have ended go: their ids may come back for another process.
    std::erase_if(grants_, [](const auto& grant) { return startMicroseconds(std::get<0>(grant)) != std::get<1>(grant); });
    // Either every right asked for is stored or none. An empty list of rights succeeds and stores
    // nothing.
    if (result == 0) {
        for (const std::string& right : asked)
            grants_.insert({peer.pid, startMicroseconds(peer.pid), static_cast<std::uint64_t>(*authorization), right});
    }
    Dictionary reply = answer(Status::ok);
    reply["result"] = result;
    return reply;
}

Dictionary Broker::freeAuthorization(const Dictionary& request, const xpc::PeerCredentials& peer) {
    auto authorization = number(request, "authorization");
    if (!authorization) return answer(Status::malformed, "The request is malformed.");
    std::lock_guard lock(mutex_);
    // Drops all rights held under this number by the calling process; other processes using the
    // same number keep theirs. Nothing to drop is also answered with ok.
    std::erase_if(grants_, [&](const auto& grant) {
        return std::get<0>(grant) == peer.pid && std::get<2>(grant) == static_cast<std::uint64_t>(*authorization);
    });
    return answer(Status::ok);
}

// broker and changes are captured by reference, so both must outlive the listener and every task
// still queued.
std::unique_ptr<xpc::Listener> serve(Broker& broker, dispatch::Queue& changes, xpc::ListenerOptions options) {
    return std::make_unique<xpc::Listener>(std::string(serviceName), std::move(options),
                                           [&broker, &changes](std::shared_ptr<xpc::Peer> peer) {
                                               // The peer holds its handler, so a shared pointer
                                               // captured there would keep the peer alive for good.
                                               std::weak_ptr<xpc::Peer> weak = peer;
                                               peer->setEventHandler([&broker, &changes,
                                                                      weak](const xpc::Message& message) {
                                                   const Dictionary* request = message.dictionary();
                                                   auto client = weak.lock();
                                                   // With a replyId of 0 nobody waits for an answer,
                                                   // and such a request is dropped without being
                                                   // carried out.
                                                   if (!request || !client || message.replyId == 0) return;
                                                   if (Broker::quick(*request)) {
                                                       client->reply(message, broker.handle(*request, message.sender));
                                                       return;
                                                   }
                                                   // message is captured by value, because the
                                                   // handler's reference ends when it returns. If the
                                                   // client has gone by the time the task runs, the
                                                   // operation still takes place and only the reply is
                                                   // dropped.
                                                   changes.async([&broker, weak, message] {
                                                       Dictionary reply =
                                                           broker.handle(*message.dictionary(), message.sender);
                                                       if (auto alive = weak.lock()) alive->reply(message, reply);
                                                   });
                                               });
                                           });
}

} // namespace ostrel::launchd
