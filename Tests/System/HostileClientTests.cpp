// The daemon under hostile or crowded clients: it keeps cooling on time, keeps answering the
// application, holds no more memory than a few MB above idle nor grows from crowd to crowd, and lets
// nobody borrow the application's identity, on either door.
#include "SystemFixture.hpp"

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Platform/CodeSigning/CodeSigning.hpp"
#include "Tests/Support/Sanitizers.hpp"

namespace ostrel {
namespace {

const std::string intruder = (clients / "intruder").string();           // unsigned
const std::string signedIntruder = (clients / "intruder-app").string(); // signed as the application

class Hostile : public System {
protected:
    void SetUp() override {
        System::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::copy_file(OSTREL_INTRUDER, intruder);
        fs::copy_file(OSTREL_INTRUDER, signedIntruder);
        codesigning::signProgram(signedIntruder, FanControlIdentity::app, FanControlIdentity::team, "", *guardianKey_);
    }

    // Serves the door asked for on a cool Mac with a fixed policy in force.
    void serveDoor(bool legacy) {
        startMachine();
        startHelper(legacy ? legacyName : "OstrelFanHelper");
        ASSERT_TRUE(eventually([&] { return ask(legacy).has_value(); }));
        writeFile("/tmp/body.json", FanPolicyRequest(FanPolicy::fixed(30, 1)).encode());
        ASSERT_TRUE(request(legacy ? std::vector<std::string>{"--legacy", "apply", "/tmp/body.json"}
                                   : std::vector<std::string>{"apply", "/tmp/body.json"}));
    }
    std::optional<FanHelperStatus> ask(bool legacy) {
        return request(legacy ? std::vector<std::string>{"--legacy", "status"} : std::vector<std::string>{"status"});
    }

    // Runs the intruder (as nobody, unless it is the signed copy run as root) and waits for it.
    int run(const std::string& program, std::vector<std::string> arguments, bool asNobody = true,
            const std::string& preload = {}) {
        arguments.insert(arguments.begin(), program);
        return waitExit(spawn(program, arguments, "/dev/null", "/dev/null", [asNobody, preload] {
            if (!preload.empty()) ::setenv("LD_PRELOAD", testing::preloadList(preload).c_str(), 1);
            if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
        }));
    }
    pid_t start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), intruder);
        return spawn(intruder, arguments, "/dev/null", "/dev/null", [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        });
    }

    // A figure of the daemon's /proc status, -1 when it has none.
    long statusFigure(const std::string& field) const {
        std::string status = readFile("/proc/" + std::to_string(helper_) + "/status");
        std::size_t at = status.find(field + ":");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
    }
    long residentKiB() const { return statusFigure("VmRSS"); }
    std::uint64_t smcCalls() {
        return mac([](sim::SimulatedMac& m) { return m.smcCalls(); });
    }

    // What must hold while someone floods a door: the control loop keeps its second, thermal
    // protection reaches Max within 2 s of the first hot reading, the application is answered
    // within its time-out, and the daemon's memory stays close to its idle figure.
    void expectCoolingAndServiceUnaffected(bool legacy, long idleKiB) {
        long peakKiB = residentKiB();
        // The tick reads the SMC every second; client status requests never do.
        std::uint64_t calls = smcCalls();
        auto lastChange = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longestGap{};
        for (auto end = lastChange + 4s; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(50ms);
            auto now = std::chrono::steady_clock::now();
            if (std::uint64_t current = smcCalls(); current != calls) {
                longestGap = std::max(longestGap, now - lastChange);
                calls = current;
                lastChange = now;
            }
            peakKiB = std::max(peakKiB, residentKiB());
        }
        EXPECT_LT(longestGap, 1500ms) << "a control tick was held back";

        mac([](sim::SimulatedMac& m) {
            m.setLoad(1);
            return 0;
        });
        pin("node:cpu", 97);
        auto hot = std::chrono::steady_clock::now();
        bool atMax = false;
        while (!atMax && std::chrono::steady_clock::now() - hot < 2s) {
            atMax = allFans([](const sim::FanView& f) { return f.mode == 1 && f.target == 6800; });
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(atMax) << "every fan at Max within 2 s of 97 °C";

        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(ask(legacy)) << "the application's status request is answered";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        peakKiB = std::max(peakKiB, residentKiB());
        if (!testing::addressSanitized) {
            EXPECT_LT(peakKiB - idleKiB, 8 * 1024) << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
        }
        std::printf("resident memory: idle %ld KiB, under flood at most %ld KiB\n", idleKiB, peakKiB);
    }

    void floodDoor(bool legacy) {
        serveDoor(legacy);
        std::this_thread::sleep_for(1s);
        long idleKiB = residentKiB();
        std::vector<std::string> mode{"flood", "4", "15"};
        if (legacy) mode.insert(mode.begin(), "--legacy");
        pid_t flooder = start(mode);
        std::this_thread::sleep_for(2s);
        expectCoolingAndServiceUnaffected(legacy, idleKiB);
        ::kill(flooder, SIGKILL);
        waitExit(flooder);
    }
};

TEST_F(Hostile, AFloodOfUnreadRequestsNeitherStallsCoolingNorGrowsTheDaemon) { floodDoor(false); }

TEST_F(Hostile, AFloodOnTheLegacyDoorNeitherStallsCoolingNorGrowsTheDaemon) { floodDoor(true); }

TEST_F(Hostile, APeerWithAHugeSparseExecutableIsRefusedWithoutHoldingOthers) {
    serveDoor(false);
    long idleKiB = residentKiB();
    // The client's program, 64 GiB of sparse nothing, and the signed client's signature.
    const std::string huge = (clients / "huge").string();
    std::string signedBytes = readFile(signedIntruder);
    std::string signature = signedBytes.substr(fs::file_size(intruder));
    fs::copy_file(intruder, huge);
    fs::resize_file(huge, (std::uintmax_t{64} << 30) - signature.size());
    std::ofstream(huge, std::ios::binary | std::ios::app) << signature;
    fs::permissions(huge, fs::perms(0755));
    std::vector<pid_t> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(spawn(huge, {huge, "flood", "1", "8"}, "/dev/null", "/dev/null", [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        }));
    EXPECT_EQ(run(huge, {"send"}), 3) << "refused";
    expectCoolingAndServiceUnaffected(false, idleKiB);
    for (pid_t peer : peers) {
        ::kill(peer, SIGKILL);
        waitExit(peer);
    }
}

TEST_F(Hostile, TwoHundredClientsConnectingAtOnceAreAllAnswered) {
    serveDoor(false);
    long idleKiB = residentKiB();
    pid_t crowd = spawn(signedIntruder, {signedIntruder, "many", "200"});
    expectCoolingAndServiceUnaffected(false, idleKiB);
    EXPECT_EQ(waitExit(crowd), 0) << "every one of the 200 got its reply";
}

// Every thread that allocates may open an allocation arena of its own and keep it: without a bound,
// each burst of clients left the daemon a step larger. Each figure is taken at rest, once the threads
// that judged the burst's clients have ended (the pool lets one go after 10 s idle): while they live,
// their stacks count too, as many as the burst happened to need at once. The address sanitizer's
// allocator has no arenas and keeps freed memory, so the figure says nothing in that build.
TEST_F(Hostile, TwentyBurstsOfTwoHundredClientsLeaveTheDaemonsMemorySettled) {
    if (testing::addressSanitized) GTEST_SKIP() << "resident memory says nothing under the address sanitizer";
    serveDoor(false);
    auto threads = [&] { return statusFigure("Threads"); };
    // The judge of the request just answered is alive; its end shows how many threads the daemon
    // keeps at rest.
    ASSERT_TRUE(ask(false));
    const long judging = threads();
    ASSERT_TRUE(eventually([&] { return threads() < judging; }, 60s)) << judging << " threads";
    const long resting = threads();
    auto atRest = [&] {
        EXPECT_TRUE(eventually([&] { return threads() <= resting; }, 60s)) << threads() << " threads";
        return residentKiB();
    };

    const std::string app = (clients / "app").string();
    std::string afterEach;
    long second = 0;
    for (int burst = 1; burst <= 20; ++burst) {
        std::vector<pid_t> crowd;
        for (int i = 0; i < 200; ++i) crowd.push_back(spawn(app, {app, "status"}));
        int answered = 0;
        for (pid_t one : crowd) answered += waitExit(one) == 0;
        ASSERT_EQ(answered, 200) << "burst " << burst;
        afterEach += " " + std::to_string(residentKiB());
        if (burst == 2) second = atRest();
    }
    const long twentieth = atRest();
    std::printf("resident memory (KiB) after each burst:%s; at rest after the 2nd %ld, after the 20th %ld\n",
                afterEach.c_str(), second, twentieth);
    EXPECT_LE(twentieth - second, 2 * 1024) << "after each burst (KiB):" << afterEach;
}

TEST_F(Hostile, NobodyBorrowsTheApplicationsIdentityOnEitherDoor) {
    fs::copy_file(LIBRARY_TO_INJECT, "/tmp/inject.so");
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy door" : "service door");
        serveDoor(legacy);
        const std::string door = legacy ? "--legacy" : "--nsxpc";
        EXPECT_EQ(run(signedIntruder, {door, "send"}, false), 0) << "the signed client itself is served";
        EXPECT_EQ(run(signedIntruder, {door, "fork", intruder}, false), 3)
            << "its forked child running other code on its connection is refused";
        EXPECT_EQ(run(intruder, {door, "exec", signedIntruder}, false), 3) << "exec after connecting is refused";
        EXPECT_EQ(run(signedIntruder, {door, "send"}, false, "/tmp/inject.so"), 3) << "an injected library is refused";
        EXPECT_EQ(run(signedIntruder, {door, "load", "/tmp/inject.so"}, false), 3)
            << "a library loaded between two requests is refused";
        std::optional<FanHelperStatus> after = ask(legacy);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->policy, FanPolicy::fixed(30, 1)) << "nobody changed the policy";
        stopHelper(SIGTERM);
        machine_.reset();
    }
}

// The daemon held back, as a busy one would be, while an unsigned process connects, writes a release
// request and runs the signed client, which is what the daemon then judges: the request was written
// before the daemon spoke, so the peer is refused and the policy stays.
TEST_F(Hostile, ARequestQueuedBeforeExecingTheSignedClientIsRefusedOnEitherDoor) {
    auto programOf = [](pid_t pid) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    };
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy door" : "service door");
        serveDoor(legacy);
        ASSERT_EQ(::kill(helper_, SIGSTOP), 0);
        pid_t queued = spawn(intruder, {intruder, legacy ? "--legacy" : "--nsxpc", "queue", signedIntruder});
        bool execed = eventually([&] { return programOf(queued) == signedIntruder; }, 20s);
        ASSERT_EQ(::kill(helper_, SIGCONT), 0);
        ASSERT_TRUE(execed) << "the signed client runs in the process that wrote the request";
        EXPECT_EQ(waitExit(queued), 3) << "refused, never greeted";
        std::optional<FanHelperStatus> after = ask(legacy);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->policy, FanPolicy::fixed(30, 1)) << "the queued release never reached the daemon";
        EXPECT_EQ(run(signedIntruder, {legacy ? "--legacy" : "--nsxpc", "send"}, false), 0)
            << "the signed client connecting as itself is served";
        stopHelper(SIGTERM);
        machine_.reset();
    }
}

TEST_F(Hostile, AMalformedInfoPlistIsRefusedByEveryValidatorWithoutACrash) {
    // A bundle signed while its Info.plist was sound, then given one whose executable name holds NULs.
    const fs::path bundle = "/tmp/Bad.app";
    fs::create_directories(bundle / "Contents/MacOS");
    writeFile((bundle / "Contents/Info.plist").string(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><dict><key>CFBundleExecutable</key>"
              "<string>Kaltro</string></dict></plist>\n");
    fs::copy_file(OSTREL_INTRUDER, bundle / "Contents/MacOS/Kaltro");
    codesigning::signBundle(bundle, FanControlIdentity::app, FanControlIdentity::team, *guardianKey_);
    writeFile((bundle / "Contents/Info.plist").string(),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><dict><key>CFBundleExecutable</key>"
                          "<string>K\0\0\0\0\0</string></dict></plist>\n",
                          117));
    const std::string requirement = "=" + FanControlIdentity::clientRequirement();
    int codesign = waitExit(spawn(OSTREL_CODESIGN, {"codesign", "--verify", "-R", requirement, bundle.string()}));
    int spctl = waitExit(spawn(OSTREL_SPCTL, {"spctl", "--assess", "--type", "execute", bundle.string()}));
    EXPECT_TRUE(codesign > 0 && codesign < 128) << codesign;
    EXPECT_TRUE(spctl > 0 && spctl < 128) << spctl;
    try {
        UpdateSignature::validateCode(bundle.string(), std::string(FanControlIdentity::app), false);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateFailure& failure) {
        EXPECT_STREQ(failure.what(), UpdateSignature::signatureFailed);
    }
}

} // namespace
} // namespace ostrel
