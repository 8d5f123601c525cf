#pragma once

// The fixture of installs from the application (UpdateFixture.hpp, with more): the headless driver
// of the update service (UpdateInstallDriver.cpp) as "Contents/MacOS/Kaltro" of both builds, the feed
// and the archive of build 91, made by the release packager, on a local HTTPS server whose CA the
// namespace's CA bundle trusts, and a private system bus with polkitd and one rule for the test user.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Support/HTTPSTestServer.hpp"
#include "UpdateFixture.hpp"

namespace ostrel {
namespace {

const fs::path releaseFolder = "/tmp/release";
const fs::path chosenFolder = "/tmp/chosen";

std::vector<Json> jsonLines(const fs::path& path) {
    std::vector<Json> lines;
    std::istringstream text(slurp(path));
    for (std::string line; std::getline(text, line);) {
        try {
            lines.push_back(json::parse(line));
        } catch (const std::exception&) {
        }
    }
    return lines;
}

// Starts `program` with `arguments` as root, in the background; its process id.
pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

class UpdateInstall : public UpdateSystem {
protected:
    void SetUp() override {
        UpdateSystem::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories("/Library/Application Support"); // there on every Mac
        ASSERT_NO_FATAL_FAILURE(startPolkit());
        ASSERT_NO_FATAL_FAILURE(publishRelease());
    }

    void TearDown() override {
        for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        UpdateSystem::TearDown();
        server_.reset();
    }

    // Whether the polkit rule grants the user "org.freedesktop.policykit.exec".
    virtual bool granted() const { return true; }

    void shapeBundles(bundle::BundleContents& old, bundle::BundleContents& next) const override {
        old.kaltro = next.kaltro = OSTREL_UPDATE_DRIVER;
        old.feedURL = next.feedURL = feedAddress();
    }

    // The server starts with the first bundle that names it: inside the namespace, before the bundles
    // are signed. Its CA joins the system's bundle only in this namespace.
    std::string feedAddress() const {
        if (!server_) {
            certificates_ = std::make_unique<testing::TestCertificates>("/tmp/https");
            server_ = std::make_unique<testing::HTTPSTestServer>(*certificates_);
            const std::string system = "/etc/ssl/certs/ca-certificates.crt";
            std::ofstream("/tmp/https/ca-bundle.crt") << slurp(system) << '\n' << slurp(certificates_->caFile);
            ::chmod("/tmp/https/ca-bundle.crt", 0644);
            if (::mount("/tmp/https/ca-bundle.crt", system.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ADD_FAILURE() << "bind the CA bundle: " << std::strerror(errno);
        }
        return server_->url("/served/feed.json");
    }

    // A private system bus and polkitd with one rule for the test user.
    void startPolkit() {
        fs::create_directories("/run/dbus");
        ASSERT_EQ(::mount("tmpfs", "/etc/polkit-1/rules.d", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        std::ofstream("/etc/polkit-1/rules.d/10-ostreltest.rules")
            << "polkit.addRule(function(action, subject) {\n"
            << "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"ostreltest\")\n"
            << "    return polkit.Result." << (granted() ? "YES" : "NO") << ";\n"
            << "});\n";
        ::chmod("/etc/polkit-1/rules.d/10-ostreltest.rules", 0644);
        helpers_.push_back(spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}));
        ASSERT_TRUE(eventually([] { return fs::exists("/run/dbus/system_bus_socket"); }));
        helpers_.push_back(spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"}));
        ASSERT_TRUE(eventually([] {
            return runProgram({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.PolicyKit1"})
                       .out.find("boolean true") != std::string::npos;
        })) << "polkitd owns its name";
    }

    // Build 91 packed by the release packager, its feed and archive on the server.
    void publishRelease() {
        const Outcome packed =
            runProgram({OSTREL_RELEASE_TOOL, updateSource.string(), releaseFolder.string(), server_->url("/served/")});
        ASSERT_EQ(packed.exit, 0) << packed.err;
        server_->serve("/served/feed.json", 200, slurp(releaseFolder / "feed.json"));
        server_->serve("/served/Ostrel-91.zip", 200, slurp(releaseFolder / "Ostrel-91.zip"));
    }

    // The driver of the installed build, as the user with the environment of a login; `temporary`
    // becomes its TMPDIR.
    pid_t startDriver(const std::string& temporary = {}) {
        std::vector<std::string> environment = {"HOME=/home/ostreltest", "LOGNAME=ostreltest", "PATH=/usr/bin:/bin",
                                                "USER=ostreltest"};
        if (!temporary.empty()) environment.push_back("TMPDIR=" + temporary);
        std::vector<char*> variables;
        for (std::string& variable : environment) variables.push_back(variable.data());
        variables.push_back(nullptr);
        const std::string program = (installedApp / "Contents/MacOS/Kaltro").string();
        return detachedAsUser([&] {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(argv[0], argv, variables.data());
        });
    }

    static fs::path driverFile(pid_t pid, const char* extension) {
        return fs::path("/tmp/fake-app") / (std::to_string(pid) + extension);
    }
    static std::vector<Json> events(pid_t pid) { return jsonLines(driverFile(pid, ".events")); }
    static void send(pid_t pid, const std::string& command) {
        const fs::path file = driverFile(pid, ".command");
        std::ofstream(file.string() + ".part") << command << '\n';
        ::chmod((file.string() + ".part").c_str(), 0666);
        fs::rename(file.string() + ".part", file);
    }
    // The first event of `pid` that `match` accepts, waiting up to `limit`.
    static std::optional<Json> waitFor(pid_t pid, const std::function<bool(const Json&)>& match,
                                       std::chrono::milliseconds limit = testing::settleLimit) {
        std::optional<Json> found;
        eventually(
            [&] {
                for (const Json& line : events(pid))
                    if (match(line)) return (found = line).has_value();
                return false;
            },
            limit);
        return found;
    }
    static std::function<bool(const Json&)> message(const std::string& text) {
        return [text](const Json& line) { return line.value("message", "") == text; };
    }
    static std::string history(pid_t pid) {
        std::string text;
        for (const Json& line : events(pid)) text += line.dump() + "\n";
        return text;
    }

    // A driver started since the test began, other than those in `known`.
    pid_t newDriver(const std::vector<pid_t>& known, std::chrono::milliseconds limit) {
        pid_t found = -1;
        eventually(
            [&] {
                for (const auto& [pid, ignored] : applicationRecords())
                    if (std::find(known.begin(), known.end(), pid) == known.end() &&
                        fs::exists(driverFile(pid, ".events")))
                        found = pid;
                return found > 0;
            },
            limit);
        return found;
    }

    // An archive for the open panel, readable by the user.
    static fs::path offer(const fs::path& archive, const std::string& name) {
        fs::create_directories(chosenFolder);
        fs::permissions(chosenFolder, fs::perms(0755));
        const fs::path copy = chosenFolder / name;
        fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0644));
        return copy;
    }

    // Everything below the update root with its mode, owner and content digest.
    static std::map<std::string, std::string> updateRootListing() {
        std::map<std::string, std::string> listing;
        std::error_code ignored;
        if (!fs::exists(updateRoot, ignored)) return listing;
        for (const auto& entry : fs::recursive_directory_iterator(updateRoot, ignored)) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            listing[entry.path().string()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                                             (S_ISREG(info.st_mode) ? UpdateTree::sha256(slurp(entry.path())) : "");
        }
        return listing;
    }

    // The bootstrap's "engine-" folders in the update root.
    static std::vector<fs::path> engineFolders() {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(updateRoot, ignored))
            if (entry.path().filename().string().rfind("engine-", 0) == 0) found.push_back(entry.path());
        return found;
    }

    // The command an install of build 91 chosen in the open panel would hand to the prompt.
    std::string plannedCommand(pid_t driver) {
        send(driver, "command " + offer(releaseFolder / "Ostrel-91.zip", "Ostrel-91.zip").string());
        const auto planned = waitFor(
            driver, [](const Json& line) { return line.contains("command") || line.contains("error"); }, 60s);
        if (!planned) return {};
        EXPECT_FALSE(planned->contains("error")) << planned->dump();
        return planned->value("command", "");
    }
    // Runs it as root; a trailing wait holds the shell until the background job has ended.
    static Outcome runAsRoot(const std::string& command) { return runProgram({"/bin/sh", "-c", command + "\nwait"}); }

    mutable std::unique_ptr<testing::TestCertificates> certificates_;
    mutable std::unique_ptr<testing::HTTPSTestServer> server_;
    std::vector<pid_t> helpers_;
};

} // namespace
} // namespace ostrel
