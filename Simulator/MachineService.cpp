/*
 * Answers the frames of connected clients on behalf of one simulated machine. A connection calls
 * open, then handle for each frame, then close; binary SMC calls go straight to the machine, and
 * JSON requests are sorted by their "op" in handleJson and control. One mutex guards the machine
 * together with the tables of subscribers, assertions and awaited answers. Sleep is the exception
 * to plain request and reply: willSleep blocks its caller, giving up the mutex while other
 * connections acknowledge through handle or drop out through close.
 */
#include "Simulator/MachineService.hpp"

#include <cstring>

namespace ostrel::sim {

namespace {

constexpr double kDefaultSleepTimeout = 30;
constexpr double kLongestSleepTimeout = 300;
constexpr std::size_t kMaxHandles = 4096;
constexpr std::size_t kLogPage = 128; // write-log entries per reply: well inside one frame

json::Json failure(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Fixes the byte order whatever the host uses: 0x12345678 is stored as 78 56 34 12.
void writeLE32(std::uint32_t v, std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::optional<FaultKind> faultKind(const std::string& name) {
    if (name == "absent") return FaultKind::absent;
    if (name == "type") return FaultKind::wrongType;
    if (name == "size") return FaultKind::wrongSize;
    if (name == "result") return FaultKind::errorResult;
    if (name == "short") return FaultKind::shortAnswer;
    if (name == "nan") return FaultKind::notANumber;
    if (name == "inf") return FaultKind::infinite;
    return std::nullopt;
}

// A negative handle becomes 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t handleOf(const json::Json& request) {
    std::int64_t handle = json::required<std::int64_t>(request, "handle");
    return handle < 0 ? 0 : static_cast<std::uint64_t>(handle);
}

} // namespace

MachineService::MachineService(MachineProfile profile, bool realTime)
    : machine_(std::move(profile)), realTime_(realTime), lastAdvance_(std::chrono::steady_clock::now()) {}

std::shared_ptr<Session> MachineService::open(std::uint32_t uid, std::int32_t pid,
                                              std::function<bool(const machine::Frame&)> eventSink) {
    auto session = std::make_shared<Session>(uid, pid, std::move(eventSink));
    std::lock_guard lock(mutex_);
    // The id ties entries in subscribers_, assertions_ and awaiting_ to this session. It is drawn
    // under the lock because connections open on different threads, and no two may share one.
    session->id_ = nextSession_++;
    return session;
}

void MachineService::close(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    // subscribers_ holds bare pointers, so the session has to leave the table before it is
    // destroyed, or a later broadcast would call into freed memory.
    subscribers_.erase(session->id_);
    // An assertion lives no longer than the connection that took it.
    std::erase_if(assertions_, [&](const auto& entry) { return entry.second == session->id_; });
    // A listener that went away cannot hold up sleep.
    if (awaiting_.erase(session->id_) != 0 && awaiting_.empty()) acknowledged_.notify_all();
}

// Adds simulated time without moving lastAdvance_, so in real-time mode it comes on top of the
// time that catchUp adds.
void MachineService::advance(double seconds) {
    std::lock_guard lock(mutex_);
    machine_.step(seconds);
}

// Needs mutex_ held. Brings the machine up to the present before it is read or changed; without
// real time, it moves only when told to.
void MachineService::catchUp() {
    if (!realTime_) return;
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - lastAdvance_).count();
    // Small gaps are left to accumulate so that a burst of reads costs no integration.
    if (elapsed < 0.05) return;
    // Moved only when a step is taken, so skipped time is not lost: calls at 20 ms and 40 ms do
    // nothing, and one at 60 ms steps the full 0.06 s.
    lastAdvance_ = now;
    machine_.step(elapsed);
}

std::optional<machine::Frame> MachineService::handle(Session& session, const machine::Frame& request) {
    if (request.kind == machine::FrameKind::smcCall) {
        // The status fills bytes 0 to 3, the output size bytes 4 to 7, and the answer structure
        // starts at byte 8. The vector begins zeroed, so a request of the wrong length is answered
        // with kBadArgument, size 0 and a blank structure.
        machine::Frame reply{machine::FrameKind::smcCall, std::vector<std::uint8_t>(8 + smc::kKeyDataSize)};
        if (request.payload.size() != smc::kKeyDataSize) {
            writeLE32(static_cast<std::uint32_t>(ioreturn::kBadArgument), reply.payload.data());
            return reply;
        }
        smc::SMCKeyData input;
        smc::SMCKeyData output;
        std::memcpy(&input, request.payload.data(), smc::kKeyDataSize);
        std::uint32_t outputSize = 0;
        ioreturn::Status status;
        {
            std::lock_guard lock(mutex_);
            catchUp();
            status = machine_.smcCall(input, output, outputSize, Caller{session.uid(), session.pid()});
        }
        writeLE32(static_cast<std::uint32_t>(status), reply.payload.data());
        writeLE32(outputSize, reply.payload.data() + 4);
        std::memcpy(reply.payload.data() + 8, &output, smc::kKeyDataSize);
        return reply;
    }
    if (request.kind != machine::FrameKind::json) return machine::jsonFrame(failure("unexpected frame"));
    auto body = machine::decodeJson(request);
    if (!body) return machine::jsonFrame(failure("request is not a JSON object"));
    // Compared as JSON: an "op" that is no string is refused below, where every request's is read.
    if (body->value("op", json::Json()) == "ack") {
        try {
            auto id = static_cast<std::uint64_t>(json::required<std::int64_t>(*body, "id"));
            std::lock_guard lock(mutex_);
            // Only an answer to the sleep now in progress counts: a late one for id 3 is ignored
            // while 4 is pending, and leaves the session in awaiting_. Whoever empties the set
            // wakes willSleep.
            if (pendingSleep_ == id && awaiting_.erase(session.id_) != 0 && awaiting_.empty()) acknowledged_.notify_all();
        } catch (const json::JsonDecodeError&) {
        }
        // An acknowledgement gets no reply, even when its id is missing or malformed, so a client
        // must not wait for one.
        return std::nullopt;
    }
    // A malformed request costs an error reply, not the connection. Locks taken further down are
    // released as the exception unwinds.
    try {
        return machine::jsonFrame(handleJson(session, *body));
    } catch (const json::JsonDecodeError& error) {
        return machine::jsonFrame(failure(error.what()));
    } catch (const json::JsonEncodeError& error) {
        return machine::jsonFrame(failure(error.what()));
    }
}

// Branches take mutex_ themselves instead of sharing one lock at the top, because willSleep locks
// it on its own and must be entered without it. Requests that touch the machine call catchUp right
// after locking.
json::Json MachineService::handleJson(Session& session, const json::Json& request) {
    const std::string op = json::required<std::string>(request, "op");

    if (op == "subscribe") {
        std::lock_guard lock(mutex_);
        // The connection owns its session and closes it before it goes away.
        subscribers_[session.id_] = &session;
        return {{"ok", true}};
    }

    if (op == "power.assert") {
        if (json::required<std::string>(request, "type") != "PreventUserIdleSystemSleep")
            return failure("unknown assertion type");
        std::lock_guard lock(mutex_);
        const std::uint64_t id = nextAssertion_++;
        assertions_[id] = session.id_;
        return {{"ok", true}, {"id", id}};
    }
    if (op == "power.release") {
        const auto id = static_cast<std::uint64_t>(json::required<std::int64_t>(request, "id"));
        std::lock_guard lock(mutex_);
        auto found = assertions_.find(id);
        // A session can release only what it took itself. An id held by someone else gets the same
        // answer as one that does not exist.
        if (found == assertions_.end() || found->second != session.id_) return failure("unknown assertion");
        assertions_.erase(found);
        return {{"ok", true}};
    }
    if (op == "power.assertions") {
        std::lock_guard lock(mutex_);
        return {{"ok", true}, {"count", assertions_.size()}};
    }

    if (op.rfind("control.", 0) == 0) {
        // Only root drives the machine: the socket is open to every local user.
        if (session.uid() != 0) return failure("not privileged");
        if (op == "control.idleSleep") {
            double timeout = json::optional<double>(request, "timeout").value_or(kDefaultSleepTimeout);
            // Written as a negation so that NaN is refused too; timeout < 0 would let it through.
            if (!(timeout >= 0) || timeout > kLongestSleepTimeout) return failure("timeout outside 0...300 s");
            {
                // An idle machine never sleeps while an assertion holds it awake.
                std::lock_guard lock(mutex_);
                if (!assertions_.empty()) return {{"ok", true}, {"slept", false}, {"assertions", assertions_.size()}};
            }
            json::Json result = willSleep(timeout);
            // A refusal from willSleep is passed on as it is, without a "slept" member.
            if (result.value("ok", false)) result["slept"] = true;
            return result;
        }
        // Unlike the idle kind, this sleep goes ahead whatever assertions are held.
        if (op == "control.sleep") {
            double timeout = json::optional<double>(request, "timeout").value_or(kDefaultSleepTimeout);
            if (!(timeout >= 0) || timeout > kLongestSleepTimeout) return failure("timeout outside 0...300 s");
            return willSleep(timeout);
        }
        std::lock_guard lock(mutex_);
        catchUp();
        return control(op, request);
    }

    std::lock_guard lock(mutex_);
    catchUp();
    if (op == "hid.client") return machine_.hidClient();
    if (op == "hid.services") {
        return machine_.hidServices(json::optional<std::int64_t>(request, "usagePage").value_or(0),
                                    json::optional<std::int64_t>(request, "usage").value_or(0));
    }
    if (op == "hid.temperatures") {
        auto it = request.find("handles");
        if (it == request.end() || !it->is_array() || it->size() > kMaxHandles) return failure("bad handles");
        std::vector<std::uint64_t> handles;
        // An entry that is not an unsigned number becomes 0 instead of being dropped, so the list
        // keeps the length and order of the request.
        for (const auto& h : *it) handles.push_back(h.is_number_unsigned() ? h.get<std::uint64_t>() : 0);
        return machine_.hidTemperatures(handles, json::optional<std::int64_t>(request, "eventType").value_or(0),
                                        json::optional<std::int64_t>(request, "field").value_or(0));
    }
    if (op == "storage.devices") return machine_.storageDevices();
    if (op == "storage.plugin") return machine_.storagePlugin(handleOf(request));
    if (op == "storage.interface") return machine_.storageInterface(handleOf(request));
    if (op == "storage.smart") return machine_.storageSmart(handleOf(request));
    if (op == "registry.service") return machine_.registryService(json::required<std::string>(request, "class"));
    if (op == "power.source") return {{"ok", true}, {"type", machine_.powerSource()}};
    if (op == "sysctl") {
        auto value = machine_.sysctl(json::required<std::string>(request, "name"));
        // An unknown name is a successful answer with a null value, not a failure, so a client can
        // tell it from a bad request.
        if (!value) return {{"ok", true}, {"value", nullptr}};
        return {{"ok", true}, {"value", *value}};
    }
    if (op == "state") return machine_.state();
    return failure("unknown request \"" + op + "\"");
}

// Entered with mutex_ held, the machine caught up and the caller known to be root; handleJson sees
// to all three.
json::Json MachineService::control(const std::string& op, const json::Json& request) {
    if (op == "control.load") {
        machine_.setLoad(json::required<double>(request, "load"));
        return {{"ok", true}};
    }
    if (op == "control.temperature") {
        std::string name = json::required<std::string>(request, "name");
        if (!machine_.pinTemperature(name, json::optional<double>(request, "celsius")))
            return failure("unknown temperature");
        return {{"ok", true}};
    }
    if (op == "control.fault") {
        std::string key = json::required<std::string>(request, "key");
        auto kindName = json::optional<std::string>(request, "kind");
        std::optional<KeyFault> fault;
        // A missing kind and "none" both leave the fault empty, and the empty value is what
        // setFault then receives. A given kind is checked in full first, so a refused request
        // changes nothing in the machine.
        if (kindName && *kindName != "none") {
            auto kind = faultKind(*kindName);
            if (!kind) return failure("unknown fault \"" + *kindName + "\"");
            KeyFault f;
            f.kind = *kind;
            if (auto type = json::optional<std::string>(request, "type")) {
                if (type->size() != 4) return failure("type is not four characters");
                f.type = *type;
            }
            if (auto size = json::optional<int>(request, "size")) {
                if (*size < 1 || *size > 32) return failure("size outside 1...32");
                f.size = static_cast<std::uint32_t>(*size);
            }
            if (auto result = json::optional<int>(request, "result")) {
                // Checked while still an int: 256 cast to a byte would become 0.
                if (*result < 1 || *result > 255) return failure("result outside 1...255");
                f.result = static_cast<std::uint8_t>(*result);
            }
            f.payloadOnly = json::optional<bool>(request, "payloadOnly").value_or(false);
            if (auto outputSize = json::optional<int>(request, "outputSize")) {
                if (*outputSize < 0 || *outputSize >= 80) return failure("outputSize outside 0...79");
                f.outputSize = static_cast<std::uint32_t>(*outputSize);
            }
            fault = f;
        }
        if (!machine_.setFault(key, fault)) return failure("unknown key");
        return {{"ok", true}};
    }
    if (op == "control.outage") {
        auto outage = outageNamed(json::required<std::string>(request, "service"));
        if (!outage) return failure("unknown service");
        machine_.setOutage(*outage, json::required<bool>(request, "gone"));
        return {{"ok", true}};
    }
    if (op == "control.foreign") {
        if (!machine_.forceForeign(json::required<int>(request, "fan"), json::optional<double>(request, "rpm")))
            return failure("unknown fan");
        return {{"ok", true}};
    }
    if (op == "control.power") {
        std::string type = json::required<std::string>(request, "type");
        if (type != "AC Power" && type != "Battery Power")
            return failure("power source is \"AC Power\" or \"Battery Power\"");
        machine_.setPowerSource(type);
        return {{"ok", true}};
    }
    if (op == "control.wake") {
        machine_.wake();
        // Sent after the machine has woken and under the same lock, so a listener that reacts with
        // a request finds it awake.
        broadcast({{"event", "didWake"}});
        return {{"ok", true}};
    }
    if (op == "control.log") {
        // One page of the writes after `after`, small enough for one frame; "more" asks for the next.
        const auto after = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, json::optional<std::int64_t>(request, "after").value_or(0)));
        json::Json entries = json::Json::array();
        std::uint64_t last = after;
        bool more = false;
        // Relies on the entries being in rising order of sequence. With 300 entries and "after" 0,
        // the first page holds 128 and sets "more"; the client asks again with the last sequence
        // it received and gets 128, then 44. Exactly 128 entries leave "more" false, as it takes
        // one further entry to set it. An empty page leaves last at "after", so "clear" then drops
        // up to that point.
        for (const auto& entry : machine_.writeLogEntries()) {
            if (entry.sequence <= after) continue;
            if (entries.size() == kLogPage) {
                more = true;
                break;
            }
            entries.push_back(entry.toJson());
            last = entry.sequence;
        }
        // "clear" drops what this page returned and everything before it.
        if (request.value("clear", false)) machine_.clearWriteLog(last);
        return {{"ok", true}, {"writes", entries}, {"more", more}, {"dropped", machine_.writeLogDropped()}};
    }
    if (op == "control.step") {
        double seconds = json::required<double>(request, "seconds");
        if (!(seconds >= 0) || seconds > 3600) return failure("seconds outside 0...3600");
        machine_.step(seconds);
        return machine_.state();
    }
    if (op == "control.reset") {
        // Resets the machine alone; subscriptions and assertions belong to the service and stay.
        machine_.reset();
        return {{"ok", true}};
    }
    return failure("unknown request \"" + op + "\"");
}

void MachineService::broadcast(const json::Json& event) {
    // Called with mutex_ held; sinks only queue or write a frame and never call back.
    machine::Frame frame = machine::jsonFrame(event, machine::FrameKind::event);
    // The lock keeps the pointers valid, since close needs it to remove a session. A sink that
    // reports failure is ignored here; its entry goes when its own connection closes.
    for (const auto& [id, subscriber] : subscribers_) subscriber->eventSink_(frame);
}

// Announces the sleep, waits until the listeners have answered or the time is up, and then puts
// the machine to sleep either way. Only one can be in progress, since there is a single
// pendingSleep_. A session that asks for sleep while subscribed itself waits out the whole
// timeout, because the thread that would read its answer is busy here.
json::Json MachineService::willSleep(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    if (pendingSleep_) return failure("a sleep is already in progress");
    std::uint64_t id = nextSleepId_++;
    pendingSleep_ = id;
    awaiting_.clear();
    // The listeners are fixed before the event goes out, so a session that subscribes during the
    // wait is not waited for. No answer can slip in early, as handling one needs the lock that
    // wait_for gives up. With no listeners the wait ends at once.
    for (const auto& [sessionId, subscriber] : subscribers_) awaiting_.insert(sessionId);
    const std::size_t listeners = awaiting_.size();
    broadcast({{"event", "willSleep"}, {"id", id}});
    bool answered =
        acknowledged_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return awaiting_.empty(); });
    // Counts who is still owed: with three listeners and one silent, the reply says answered 2 and
    // timedOut true. A listener that disconnected has left awaiting_ and so counts as answered.
    const std::size_t missing = awaiting_.size();
    pendingSleep_.reset();
    awaiting_.clear();
    // The wait took real time, which the machine has to live through awake before it goes to
    // sleep.
    catchUp();
    machine_.sleep();
    return {{"ok", true}, {"listeners", listeners}, {"answered", listeners - missing}, {"timedOut", !answered}};
}

} // namespace ostrel::sim
