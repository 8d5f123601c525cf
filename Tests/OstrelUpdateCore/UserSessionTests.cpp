/*
 * Checks how a user id becomes a checked account, and how that account then sets the current home
 * or builds a command line that runs a program as that user. Lookups, home reads and home writes
 * are passed in as functions, so most tests run on tables and counters without touching real
 * accounts. One test goes through the real user database in a child process that sees its own
 * passwd file. Refusals are compared by failure case or by text, and the counters show that
 * refused input stops before later steps.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>

#include "ChildProcess.hpp"
#include "OstrelUpdateCore/UpdateUserLaunch.hpp"
#include "OstrelUpdateCore/UserSessionEnvironment.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using Account = UserSessionEnvironment::Account;
using Failure = UserSessionEnvironment::Failure;
using testing::failureOf;

// The case `action` fails with, or nothing when it returns.
std::optional<Failure::Case> caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        // Each failure carries the same text whatever its case, so the case is the only way to
        // tell them apart. Exceptions of unrelated types are not caught here and reach the test.
        EXPECT_STREQ(failure.what(), UserSessionEnvironment::unavailable);
        return failure.which();
    }
    return std::nullopt;
}

const Account ann{501, "ann", "/Users/ann"};

// A user database that answers from a table and remembers every buffer size it was given. An entry
// fits when the buffer holds at least `needs` bytes.
struct FakeDatabase {
    // The uid is kept apart from the map key so that a row can answer with someone else's id, as
    // 504 does with 999. With `needs` at 0 the entry fits the first buffer, and a nonzero `error`
    // is returned before the size is looked at.
    struct Row {
        uid_t uid;
        const char* name;
        const char* dir;
        std::size_t needs = 0;
        int error = 0;
    };
    std::map<std::uint32_t, Row> rows;
    std::vector<std::size_t> sizes;

    // The returned function follows the convention of getpwuid_r: an error number as the return
    // value and the entry through `result`. It holds a pointer to this object, so the database
    // must outlive it, and clearing `sizes` between calls takes effect at once.
    UserSessionEnvironment::Lookup lookup() {
        return [this](std::uint32_t uid, passwd* entry, char*, std::size_t size, passwd** result) {
            // Recorded before the row is searched, so calls that find nothing or fail are counted
            // too.
            sizes.push_back(size);
            auto row = rows.find(uid);
            if (row == rows.end()) return 0; // no entry: success with a null result
            if (row->second.error) return row->second.error;
            if (size < row->second.needs) return ERANGE;
            entry->pw_uid = row->second.uid;
            // The passwd fields are non-const pointers, but these point at string literals and
            // must not be written through. The caller's buffer stays unused for the same reason;
            // only its size matters here.
            entry->pw_name = const_cast<char*>(row->second.name);
            entry->pw_dir = const_cast<char*>(row->second.dir);
            *result = entry;
            return 0;
        };
    }
};

TEST(UserSessionEnvironment, AccountGrowsTheBufferUpToOneMebibyteAndChecksTheEntry) {
    FakeDatabase database;
    // Row 501 needs 40,000 bytes, so 16,384 and 32,768 are too small and 65,536 fits. Row 502
    // needs 2,097,152, more than the largest buffer of 1,048,576, so the lookup gives up after
    // seven doubling attempts.
    database.rows = {{501, {501, "ann", "/Users/ann", 40'000}}, {502, {502, "bob", "/home/bob", 2 << 20}},
                     {503, {503, "eve", "/home/eve", 0, EIO}},  {504, {999, "mallory", "/home/mallory"}},
                     {505, {505, nullptr, "/home/x"}},          {506, {506, "x", nullptr}},
                     {507, {507, "root", "/home/root"}},        {508, {508, "ann", "/var/root"}}};

    EXPECT_EQ(UserSessionEnvironment::account(501, database.lookup()), ann);
    EXPECT_EQ(database.sizes, (std::vector<std::size_t>{16384, 32768, 65536}));

    database.sizes.clear();
    EXPECT_EQ(caseOf([&] { UserSessionEnvironment::account(502, database.lookup()); }), Failure::invalidAccount);
    EXPECT_EQ(database.sizes, (std::vector<std::size_t>{16384, 32768, 65536, 131072, 262144, 524288, 1048576}));

    // An error other than ERANGE, no entry, another user's entry, missing fields, a refused account.
    for (std::uint32_t uid : {503u, 504u, 505u, 506u, 507u, 508u, 600u}) {
        database.sizes.clear();
        EXPECT_EQ(caseOf([&] { UserSessionEnvironment::account(uid, database.lookup()); }), Failure::invalidAccount)
            << uid;
        // A single call shows that only ERANGE leads to another attempt with a larger buffer.
        EXPECT_EQ(database.sizes.size(), 1u) << uid;
    }

    // Root and the all-ones id never reach the database.
    database.sizes.clear();
    // These two ids are refused up front; the all-ones value is the unsigned form of -1, which
    // system calls use for "no id".
    for (std::uint32_t uid : {0u, 0xFFFF'FFFFu})
        EXPECT_EQ(caseOf([&] { UserSessionEnvironment::account(uid, database.lookup()); }), Failure::invalidAccount);
    EXPECT_TRUE(database.sizes.empty());
}

TEST(UserSessionEnvironment, ValidRefusesRootSystemHomesAndNulBytes) {
    using namespace std::string_literals;
    struct Case {
        Account account;
        std::uint32_t user;
        bool valid;
    };
    // The rows for 0 and 0xFFFFFFFF pass the same id twice, so the id itself must be what is
    // refused, not a mismatch. "rooter" is accepted because names and homes are compared whole,
    // not by prefix. The `s` suffix keeps the bytes after an embedded NUL, which a plain literal
    // would drop.
    for (const auto& c : std::vector<Case>{
             {ann, 501, true},
             {{501, "ann", "/home/ann"}, 501, true},
             {{501, "rooter", "/home/rooter"}, 501, true},
             {ann, 502, false},
             {{0, "ann", "/Users/ann"}, 0, false},
             {{0xFFFF'FFFF, "ann", "/Users/ann"}, 0xFFFF'FFFF, false},
             {{501, "root", "/Users/ann"}, 501, false},
             {{501, "", "/Users/ann"}, 501, false},
             {{501, "ann", "/"}, 501, false},
             {{501, "ann", "/var/root"}, 501, false},
             {{501, "ann", "/root"}, 501, false},
             {{501, "ann", "Users/ann"}, 501, false},
             {{501, "ann", ""}, 501, false},
             {{501, "an\0n"s, "/Users/ann"}, 501, false},
             {{501, "ann", "/Users/ann\0/x"s}, 501, false},
         })
        EXPECT_EQ(UserSessionEnvironment::valid(c.account, c.user), c.valid) << c.account.name << " " << c.account.home;
}

TEST(UserSessionEnvironment, PrepareCurrentHomeWritesOnlyWhenNeededAndReadsBack) {
    // Stands in for one process's home setting: `value` is what a read returns, and the two
    // counters record how far the call got.
    struct Home {
        std::optional<std::string> value = std::nullopt;
        std::optional<std::string> afterWrite =
            std::nullopt; // what a read gives after a write (the written text when empty)
        bool writeWorks = true;
        int writes = 0;
        int resolves = 0;
    };
    // Wires a Home into the call under test. Without a resolver of its own, a case gets `ann` for
    // whatever id is asked, which is what lets the 502 case below produce an account with the
    // wrong id.
    auto prepare = [](Home& home, std::uint32_t user, std::uint32_t effective,
                      std::function<Account(std::uint32_t)> resolve = nullptr) {
        if (!resolve) resolve = [](std::uint32_t) { return ann; };
        return UserSessionEnvironment::prepareCurrentHome(
            user, effective,
            [&](std::uint32_t uid) {
                ++home.resolves;
                return resolve(uid);
            },
            [&] { return home.value; },
            [&](const std::string& text) {
                ++home.writes;
                // A write that fails leaves the old value in place, while one that works may still
                // store something else through `afterWrite`.
                if (home.writeWorks) home.value = home.afterWrite ? home.afterWrite : text;
                return home.writeWorks;
            });
    };

    Home already{.value = "/Users/ann"};
    EXPECT_FALSE(prepare(already, 501, 501));
    EXPECT_EQ(already.writes, 0);

    // An unset home and a wrong one are treated alike: one write, and a true result to say that
    // something changed.
    for (std::optional<std::string> start : {std::optional<std::string>{}, std::optional<std::string>{"/tmp"}}) {
        Home home{.value = start};
        EXPECT_TRUE(prepare(home, 501, 501));
        EXPECT_EQ(home.writes, 1);
        EXPECT_EQ(home.value, "/Users/ann");
    }

    Home failing{.writeWorks = false};
    EXPECT_EQ(caseOf([&] { prepare(failing, 501, 501); }), Failure::homeUnavailable);
    // The write reports success here, yet the read afterwards gives another folder. Success
    // therefore depends on the value read back, not on the write's own result.
    Home elsewhere{.afterWrite = "/Users/other"};
    EXPECT_EQ(caseOf([&] { prepare(elsewhere, 501, 501); }), Failure::homeUnavailable);

    // User 501 with effective id 0 is a mismatch and is refused before any account is resolved.
    Home setuid;
    EXPECT_EQ(caseOf([&] { prepare(setuid, 501, 0); }), Failure::invalidAccount);
    EXPECT_EQ(setuid.resolves, 0);

    // The resolver's answer is checked again before use: a root home and an account for 501 when
    // 502 was asked both fail, and neither reaches the write.
    Home rootHome;
    EXPECT_EQ(caseOf([&] {
                  prepare(rootHome, 501, 501, [](std::uint32_t) { return Account{501, "ann", "/var/root"}; });
              }),
              Failure::invalidAccount);
    Home otherUser;
    EXPECT_EQ(caseOf([&] { prepare(otherUser, 502, 502); }), Failure::invalidAccount);
    EXPECT_EQ(rootHome.writes + otherUser.writes, 0);

    Home unknown;
    // An exception from the resolver comes through with its own text and is not turned into an
    // account failure.
    EXPECT_EQ(failureOf(
                  [&] { prepare(unknown, 501, 501, [](std::uint32_t) -> Account { throw UpdateFailure("lookup"); }); }),
              "lookup");
}

// The lookup through the real user database, with an /etc/passwd of our own bound over the real one
// in a private mount namespace of a child process: nothing outside the child sees it.
TEST(UserSessionEnvironment, AccountReadsLongEntriesOfTheRealUserDatabase) {
    // Making a mount namespace and binding a file over /etc/passwd both need root.
    OSTREL_REQUIRE_ROOT();
    testing::TempFolder folder;
    const std::string passwdFile = folder / "passwd";
    {
        // The enclosing block closes the stream, so the whole file is on disk before the child
        // reads it. The padding in "long" needs a buffer above 32,768 bytes, while 1,100,000 bytes
        // in "huge" exceed the 1,048,576 limit. "sysop" has an ordinary id but root's home.
        std::ofstream out(passwdFile);
        out << "root:x:0:0:root:/root:/bin/sh\n"
            << "ann:x:4501:4501:Ann:/home/ann:/bin/sh\n"
            << "long:x:4502:4502:" << std::string(40'000, 'g') << ":/home/long:/bin/sh\n"
            << "huge:x:4503:4503:" << std::string(1'100'000, 'g') << ":/home/huge:/bin/sh\n"
            << "sysop:x:4504:4504:Operator:/root:/bin/sh\n";
    }
    ::chmod(passwdFile.c_str(), 0644);

    auto child = testing::runInChild([&] {
        // The order matters: the mounts are made private after entering the new namespace and
        // before the bind, since a shared mount would pass the bind on to the parent. Status 2
        // marks a failed setup.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return 2;
        // 4505 has no line in the file. The output lists results in this order, so the expected
        // text below depends on it.
        for (std::uint32_t uid : {4501u, 4502u, 4503u, 4504u, 4505u}) {
            try {
                auto account = UserSessionEnvironment::account(uid);
                std::printf("%s:%s\n", account.name.c_str(), account.home.c_str());
            } catch (const Failure& failure) {
                std::printf("%s\n", failure.which() == Failure::invalidAccount ? "invalid" : "other");
            }
        }
        return 0;
    });
    // Checked first so that a failed namespace or mount is not mistaken for a wrong lookup.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.output, "ann:/home/ann\nlong:/home/long\ninvalid\ninvalid\ninvalid\n");
}

TEST(UpdateUserLaunch, ArgumentsRunTheProgramAsTheUserWithACleanEnvironment) {
    // Echoes the id it is given, so even 0 gets an account and a refusal has to come from the
    // argument builder.
    auto resolve = [](std::uint32_t uid) { return Account{uid, "ann", "/Users/ann"}; };
    // The commands nest: `sudo` switches to the numeric id "#501" and, with -n, fails instead of
    // asking for a password; "--" ends its options. `env -i` then drops the inherited environment,
    // leaving the four variables listed before the program.
    const std::vector<std::string> fifteen{"asuser",
                                           "501",
                                           "/usr/bin/sudo",
                                           "-n",
                                           "-H",
                                           "-u",
                                           "#501",
                                           "--",
                                           "/usr/bin/env",
                                           "-i",
                                           "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                           "HOME=/Users/ann",
                                           "USER=ann",
                                           "LOGNAME=ann",
                                           "/usr/bin/open"};
    EXPECT_EQ(UpdateUserLaunch::arguments(501, "/usr/bin/open", {}, resolve), fifteen);
    // Program arguments follow the executable as separate elements, so no shell splits or expands
    // them.
    auto sixteen = fifteen;
    sixteen.push_back("/Applications/Ostrel.app");
    EXPECT_EQ(UpdateUserLaunch::arguments(501, "/usr/bin/open", {"/Applications/Ostrel.app"}, resolve), sixteen);

    using namespace std::string_literals;
    struct Case {
        std::uint32_t user;
        std::string executable;
        std::vector<std::string> arguments;
    };
    // The executable must be an absolute path, and a NUL is refused in it as well as in any
    // argument, here the second one.
    for (const auto& c : std::vector<Case>{{501, "usr/bin/open", {}},
                                           {501, "", {}},
                                           {501, "/usr/bin/open\0x"s, {}},
                                           {501, "/usr/bin/open", {"/Applications/Ostrel.app", "a\0b"s}},
                                           {0, "/usr/bin/open", {}}})
        EXPECT_EQ(failureOf([&] { UpdateUserLaunch::arguments(c.user, c.executable, c.arguments, resolve); }),
                  "The original user's launch context is invalid.")
            << c.executable;
    // The id matches, but the name "root" makes the resolved account unusable, and the builder
    // reports that with its own text.
    EXPECT_EQ(failureOf([&] {
                  UpdateUserLaunch::arguments(501, "/usr/bin/open", {}, [](std::uint32_t) {
                      return Account{501, "root", "/Users/ann"};
                  });
              }),
              "The original user's launch context is invalid.");
    // Without a resolver argument the account lookup is used, and its own failure case comes
    // through instead of the launch message seen for user 0 above.
    EXPECT_EQ(caseOf([&] { UpdateUserLaunch::arguments(0, "/usr/bin/open", {}); }), Failure::invalidAccount);
}

} // namespace
} // namespace ostrel
