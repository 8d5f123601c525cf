/*
 * Checks the pieces that turn a launchd property list into a running job, each by itself and
 * without starting anything. List text goes through parseJob to a JobDescription, resolveLaunch
 * turns that into an executable path with arguments, and runScript writes those as shell text. The
 * registration table and the ELF section reader are tested beside them. Parsing and resolving
 * report refusal with an empty result, whereas decodeTable throws.
 */
#include "Platform/Launchd/Broker.hpp"
#include "Platform/Launchd/Elf.hpp"
#include "Platform/Launchd/JobDescription.hpp"
#include "Platform/Launchd/Supervisor.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ostrel::launchd {
namespace {

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

TEST(JobDescription, ReadsTheDaemonsListsAndRefusesUnusableOnes) {
    std::string error;
    // No ExitTimeOut or ThrottleInterval is given here, so the 20 and 10 expected below are the
    // values parseJob fills in by itself. The second list sets both keys and must get its own 10
    // and 3 back.
    auto daemon = parseJob(plist("<key>Label</key><string>com.morvatek.ostrel.fanhelper</string>"
                                 "<key>BundleProgram</key><string>Contents/MacOS/OstrelFanHelper</string>"
                                 "<key>MachServices</key><dict><key>com.morvatek.ostrel.fanhelper</key><true/></dict>"
                                 "<key>AssociatedBundleIdentifiers</key><array><string>a.b</string></array>"),
                           error);
    ASSERT_TRUE(daemon) << error;
    EXPECT_EQ(daemon->exitTimeOut, 20);
    EXPECT_EQ(daemon->throttleInterval, 10);
    EXPECT_TRUE(daemon->startsAtLoad());
    EXPECT_EQ(daemon->machServices, std::vector<std::string>{"com.morvatek.ostrel.fanhelper"});

    auto legacy = parseJob(plist("<key>Label</key><string>x.legacy</string><key>Program</key><string>/p/x</string>"
                                 "<key>ExitTimeOut</key><integer>10</integer>"
                                 "<key>ThrottleInterval</key><integer>3</integer>"),
                           error);
    ASSERT_TRUE(legacy) << error;
    EXPECT_EQ(legacy->exitTimeOut, 10);
    EXPECT_EQ(legacy->throttleInterval, 3);
    EXPECT_FALSE(legacy->startsAtLoad());

    const char* refused[] = {
        "",                                                                                // not a list
        "<key>Program</key><string>/p</string>",                                           // no label
        "<key>Label</key><string>../escape</string><key>Program</key><string>/p</string>", // label names no folder
        "<key>Label</key><string>a/b</string><key>Program</key><string>/p</string>",
        "<key>Label</key><string>x</string>",                                       // no program
        "<key>Label</key><string>x</string><key>Program</key><integer>1</integer>", // wrong type
        "<key>Label</key><string>x</string><key>Program</key><string>/p</string><key>KeepAlive</key><string>y</string>",
        ("<key>Label</key><string>x</string><key>Program</key><string>/p</string>"
         "<key>ExitTimeOut</key><integer>999999</integer>"),
    };
    for (const char* body : refused) {
        // An empty body would still become a well-formed list with an empty dict once wrapped, so
        // the first case passes bare "junk" instead to cover text that is no list at all.
        EXPECT_FALSE(parseJob(std::string(body).empty() ? "junk" : plist(body), error)) << body;
    }
}

TEST(JobDescription, BundleProgramsStayInsideTheirBundle) {
    JobDescription job;
    job.label = "x";
    const std::filesystem::path bundle = "/Applications/A.app";
    const std::pair<const char*, bool> cases[] = {
        {"Contents/MacOS/Helper", true}, {"../B.app/Contents/MacOS/Helper", false}, {"Contents/../../x", false},
        {"/usr/bin/sleep", false},       {"./Contents/MacOS/Helper", false},
    };
    // Joining alone would not keep a program inside: "Contents/../../x" leads to /Applications/x,
    // and an absolute path replaces the bundle folder altogether. "./Contents/MacOS/Helper" would
    // stay inside but is refused too, so an accepted program is exactly the bundle path plus the
    // text given.
    for (const auto& [program, accepted] : cases) {
        job.bundleProgram = program;
        auto launch = resolveLaunch(job, bundle);
        EXPECT_EQ(launch.has_value(), accepted) << program;
        if (launch) {
            EXPECT_EQ(launch->executable, bundle / program);
        }
    }
    // With the bundle program cleared, the plain program path decides, and it must be absolute
    // because there is no folder to resolve it against.
    job.bundleProgram.reset();
    job.program = "relative/path";
    EXPECT_FALSE(resolveLaunch(job, std::nullopt));
    EXPECT_EQ(enclosingBundle("/Applications/A.app/Contents/Library/LaunchDaemons/x.plist"), bundle);
    EXPECT_FALSE(enclosingBundle("/Library/LaunchDaemons/x.plist"));
}

TEST(Supervisor, TheRunScriptQuotesEveryArgument) {
    Launch launch{"/A b.app/Contents/MacOS/Prog", {"name'quote", "$HOME", "`x`"}};
    std::string script = runScript("x", launch);
    // Inside single quotes the shell expands neither $HOME nor backticks. A quote in the text
    // closes the string, adds an escaped quote and reopens it, so name'quote becomes
    // 'name'\''quote'. The first argument stands before the executable and the others after it.
    EXPECT_NE(script.find("-b 'name'\\''quote' '/A b.app/Contents/MacOS/Prog' '$HOME' '`x`'"), std::string::npos)
        << script;
    EXPECT_NE(script.find("/usr/bin/env -i"), std::string::npos);
}

TEST(RegistrationTable, RoundTripsAndRefusesDamage) {
    // One entry of each kind: the app entry pairs a bare plist file name with its bundle folder,
    // while the system entry has an absolute plist path and no bundle.
    std::vector<Registration> table{
        {"com.morvatek.ostrel.fanhelper", Registration::Kind::app, "com.morvatek.ostrel.fanhelper.plist",
         "/Applications/Ostrel.app", true},
        {"x.legacy", Registration::Kind::system, "/Library/LaunchDaemons/x.legacy.plist", {}, true},
    };
    EXPECT_EQ(decodeTable(encodeTable(table)), table);
    // Damage ranges from text that is not JSON to well-formed entries with a label that climbs out
    // of its folder, an unknown kind, or an app entry that names no bundle.
    for (const char* damaged :
         {"", "{", "[]", "{\"registrations\":{}}",
          "{\"registrations\":[{\"label\":\"../x\",\"kind\":\"system\",\"plist\":\"/p\",\"approved\":true}]}",
          "{\"registrations\":[{\"label\":\"x\",\"kind\":\"other\",\"plist\":\"/p\",\"approved\":true}]}",
          "{\"registrations\":[{\"label\":\"x\",\"kind\":\"app\",\"plist\":\"p\",\"approved\":true}]}"}) {
        EXPECT_THROW(decodeTable(damaged), std::runtime_error) << damaged;
    }
}

TEST(Elf, FindsASectionAndSurvivesCutFiles) {
    // The running test binary serves as the ELF sample, so the first expectation needs that binary
    // to keep its .comment section.
    std::ifstream file("/proc/self/exe", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string self = bytes.str();
    EXPECT_TRUE(elfSection(self, ".comment"));
    EXPECT_FALSE(elfSection(self, ".ostrel_launchd_plist"));
    // The cuts leave nothing, less than the 16 identification bytes, a bare 64-byte header whose
    // section table offset points past the end, and half the file. Each must give an empty result,
    // not a read beyond the view.
    for (std::size_t size : {std::size_t(0), std::size_t(10), std::size_t(64), self.size() / 2})
        EXPECT_FALSE(elfSection(std::string_view(self).substr(0, size), ".comment")) << size;
}

} // namespace
} // namespace ostrel::launchd
