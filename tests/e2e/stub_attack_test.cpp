// The built stub against a second local user: the victim runs it, the attacker, an
// unprivileged user in the victim's group, plants links, FIFOs, twins and look-alike run
// directories in the places they share, and renames what appears there while it runs. No file
// behind a planted link or swapped name is touched, no program but the copy is started, and
// the trace follows no link and never blocks. Cases that need two users run only as root (the
// test makes them up as user ids of no account) and say so when skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "archive/archive_errors.h"
#include "host/os2.h"
#include "tests/e2e/expect.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

constexpr uid_t VICTIM = 45691;
constexpr uid_t ATTACKER = 45692;
constexpr gid_t SHARED = 45690;  // the group both belong to

bool root() {
    return ::geteuid() == 0;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `act` as the attacker in a child of its own; true when it returned true.
bool asAttacker(const std::function<bool()>& act) {
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t groups[] = {SHARED};
        if (::setgroups(1, groups) != 0 || ::setgid(SHARED) != 0 || ::setuid(ATTACKER) != 0) {
            ::_exit(126);
        }
        ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The attacker at work while the victim's stub runs: `step` again and again until stopped.
// Not root, the user plays her, where what she does needs no rights of her own.
class Attack {
  public:
    explicit Attack(std::function<void()> step) {
        pid_ = ::fork();
        if (pid_ == 0) {
            gid_t groups[] = {SHARED};
            if (root() &&
                (::setgroups(1, groups) != 0 || ::setgid(SHARED) != 0 || ::setuid(ATTACKER) != 0)) {
                ::_exit(126);
            }
            for (;;) {
                step();
            }
        }
    }
    ~Attack() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;

  private:
    pid_t pid_ = -1;
};

// A scenario whose files are the victim's, run as the victim (umask 002, as in a group that
// shares its work), with the scenario's root open to the group: the attacker can reach
// what the test gives the group, and nothing else.
void makeVictims(Scenario& t) {
    for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), VICTIM, SHARED), 0);
    }
    ASSERT_EQ(::chown(t.root.c_str(), VICTIM, SHARED), 0);
    fs::permissions(t.root, fs::perms::owner_all | fs::perms::group_exec);
    t.uid = VICTIM;
    t.gid = SHARED;
    t.umask = 002;
}

// A trace, log and error file of the victim's, for a run as the victim.
void ownedByVictim(const fs::path& path) {
    writeText(path, "");
    ASSERT_EQ(::chown(path.c_str(), VICTIM, SHARED), 0);
}

// The last run started a copy from a run directory in `tmp` (OS/2 form), whole from its
// start to its end, and showed no message.
void expectStartedFromAWholeCopy(const RunResult& run, const std::string& tmp) {
    expectNoMessage(run);
    ASSERT_FALSE(run.sessions.empty());
    ASSERT_FALSE(run.events("session").empty());
    runDirectoryOf(run.events("session").back(), tmp);
    const json& session = run.sessions.back();
    EXPECT_EQ(session["marker"], OWN_COPY.marker);
    EXPECT_EQ(session["filesAtStart"], runDirectorySizes(OWN_COPY));
    EXPECT_EQ(session["files"], runDirectorySizes(OWN_COPY));
}

#define NEED_ROOT()                                                                   \
    if (!root()) {                                                                    \
        GTEST_SKIP() << "not root: no second user to attack as, no victim to run as"; \
    }

// Look-alike leftovers of killed runs planted in a shared sticky TMP: a link to the
// attacker's folder whose marker links to the victim's file, a link to the victim's own home,
// the attacker's own folder. The sweep follows no link and takes nothing of anyone else's:
// the victim's file and the attacker's folders stay as they were.
TEST(StubAttack, TheSweepFollowsNoLinkAndTakesNothingOfAnotherUser) {
    NEED_ROOT();
    Scenario t;
    fs::path important = t.root / "important";
    writeText(important, "the victim's");
    fs::path home = t.root / "HOME";
    fs::create_directory(home);
    writeText(home / "TVXRUN.LCK", "precious\n");
    writeText(home / "precious", "p");
    makeVictims(t);
    fs::permissions(t.tmp, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown(t.tmp.c_str(), 0, 0), 0);  // as /tmp
    fs::path lair = t.root / "LAIR";
    fs::create_directory(lair);
    ASSERT_EQ(::chown(lair.c_str(), ATTACKER, SHARED), 0);
    ASSERT_TRUE(asAttacker([&] {
        std::error_code e;
        fs::create_directory(lair / "bait", e);
        fs::create_symlink(important, lair / "bait" / "TVXRUN.LCK", e);
        fs::create_symlink(important, lair / "bait" / "important", e);
        fs::create_directory_symlink(lair / "bait", t.tmp / "TVX00001.RUN", e);
        fs::create_directory_symlink(home, t.tmp / "TVX00002.RUN", e);
        fs::create_directory(t.tmp / "TVX00003.RUN", e);
        writeText(t.tmp / "TVX00003.RUN" / "TVXRUN.LCK", "x\n");
        writeText(t.tmp / "TVX00003.RUN" / "x", "hers");
        ::chmod((t.tmp / "TVX00003.RUN").c_str(), 0700);
        return !e;
    }));
    std::vector<std::string> planted = everythingIn(t.tmp);
    std::vector<std::string> lairBefore = everythingIn(lair);
    // While the stub runs, the links are turned between the bait and the victim's home.
    Attack flip([&] {
        std::error_code e;
        fs::path link = t.tmp / "TVX00001.RUN";
        fs::path next = t.tmp / "flip";
        fs::create_directory_symlink(home, next, e);
        fs::rename(next, link, e);
        fs::create_directory_symlink(lair / "bait", next, e);
        fs::rename(next, link, e);
    });
    RunResult run = t.run(t.writeStub(OWN_COPY));
    expectStartedFromAWholeCopy(run, t.os2(t.tmp));
    EXPECT_EQ(readText(important), "the victim's");
    EXPECT_EQ(everythingIn(home), (std::vector<std::string>{"TVXRUN.LCK", "precious"}));
    EXPECT_EQ(everythingIn(lair), lairBefore);
    EXPECT_EQ(readText(t.tmp / "TVX00003.RUN" / "x"), "hers");
}

// A TMP that the group may write, without the sticky bit: the attacker could rename a run
// directory made there and put her own in its place, or a link to the victim's folder. The
// stub makes none there; it unpacks into the victim's private directory, says so in one
// line, and starts only its own copy, while the attacker swaps whatever appears in TMP for a
// folder with her own TOLVEX.EXE or a link to the victim's folder.
TEST(StubAttack, ATmpTheGroupMayWriteIsNotUsedForTheRunDirectory) {
    NEED_ROOT();
    Scenario t;
    fs::path folder = t.root / "WORK";
    fs::create_directory(folder);
    writeText(folder / "thesis.txt", "years of work");
    makeVictims(t);
    fs::permissions(t.tmp, fs::perms::owner_all | fs::perms::group_all);
    fs::path stderrFile = t.root / "stderr.txt";
    ownedByVictim(stderrFile);
    t.stderrFile = stderrFile;
    Attack swap([&] {
        static int swaps = 0;
        std::error_code e;
        for (const auto& entry : fs::directory_iterator(t.tmp, e)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("TVX", 0) == 0 && name.find(".old") == std::string::npos) {
                struct stat st {};
                if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid != ATTACKER) {
                    fs::rename(entry.path(), t.tmp / (name + ".old"), e);
                    if (swaps++ % 2 == 0) {
                        fs::create_directory(entry.path(), e);
                        writeText(entry.path() / "TOLVEX.EXE", "#!/bin/sh\necho hers\n");
                    } else {
                        fs::create_directory_symlink(folder, entry.path(), e);
                    }
                }
            }
        }
    });
    RunResult run = t.run(t.writeStub(OWN_COPY));
    fs::path privateDir = t.queues / "os2-tmp";
    expectStartedFromAWholeCopy(run, t.os2(privateDir));
    EXPECT_TRUE(everythingIn(t.tmp).empty());
    EXPECT_TRUE(everythingIn(privateDir).empty());
    std::string said = readText(stderrFile);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("\"" + t.os2(t.tmp) + "\" (" + t.tmp.string() + ")"), std::string::npos)
        << said;
    EXPECT_NE(said.find("not sticky"), std::string::npos) << said;
    EXPECT_EQ(everythingIn(folder), std::vector<std::string>{"thesis.txt"});
}

// A shared sticky TMP, where the attacker cannot rename the victim's run directory but makes
// a case twin of each one as it appears (to OS/2 names the two are one) and tries to swap it:
// the stub reaches its directory by its handle, so neither stops it, and it removes only what
// it made; her twins stay hers.
TEST(StubAttack, TwinsOfTheRunDirectoryDoNotStopTheStub) {
    Scenario t;
    if (root()) {
        makeVictims(t);
        ASSERT_EQ(::chown(t.tmp.c_str(), 0, 0), 0);
    } else {
        std::printf("[   NOTE   ] not root: the user makes the twins herself\n");
    }
    fs::permissions(t.tmp, fs::perms::all | fs::perms::sticky_bit);
    Attack twin([&] {
        std::error_code e;
        for (const auto& entry : fs::directory_iterator(t.tmp, e)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("TVX", 0) == 0) {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                fs::create_directory(t.tmp / lower, e);
                if (root()) {
                    fs::rename(entry.path(), t.tmp / "stolen", e);  // refused: sticky
                }
            }
        }
    });
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        RunResult run = t.run(t.writeStub(OWN_COPY));
        expectStartedFromAWholeCopy(run, t.os2(t.tmp));
    }
    std::vector<std::string> left = everythingIn(t.tmp);
    EXPECT_FALSE(left.empty()) << "the attacker made no twin";
    for (const std::string& name : left) {
        struct stat st {};
        ASSERT_EQ(::lstat((t.tmp / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, root() ? ATTACKER : ::geteuid()) << name;
        EXPECT_EQ(name.substr(0, 3), "tvx") << name << " was left by the stub";
    }
}

// OS2_TRACE planted as a link to the victim's ~/.profile, as a FIFO, or as the attacker's own
// file, in a folder the group may write: the stub appends nothing through the link, does not
// block on the FIFO, writes nothing into another's file; one note says why, and the run goes
// on. The link and the FIFO work alike as the user's own doing, without a second user.
TEST(StubAttack, ThePlantedTraceIsNotFollowedAndNeverBlocks) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& trace, const fs::path& profile)> plant;
    };
    const Case cases[] = {
        {"a link to ~/.profile", false,
         [](const fs::path& trace, const fs::path& profile) {
             fs::create_symlink(profile, trace);
         }},
        {"a FIFO", false,
         [](const fs::path& trace, const fs::path&) {
             ASSERT_EQ(::mkfifo(trace.c_str(), 0666), 0);
         }},
        {"the attacker's own file", true,
         [](const fs::path& trace, const fs::path&) {
             writeText(trace, "");
             ::chmod(trace.c_str(), 0666);
             ASSERT_EQ(::chown(trace.c_str(), ATTACKER, SHARED), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root()) {
            std::printf("[   NOTE   ] not root: no file of another user can be planted\n");
            continue;
        }
        Scenario t;
        fs::path profile = t.root / ".profile";
        writeText(profile, "PATH=/usr/bin\n");
        fs::path shared = t.root / "SHARED";
        fs::create_directory(shared);
        fs::path stderrFile = t.root / "stderr.txt";
        if (root()) {
            makeVictims(t);
            ownedByVictim(stderrFile);
            ASSERT_EQ(::chown(shared.c_str(), VICTIM, SHARED), 0);
            fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
        }
        fs::path trace = shared / "trace.jsonl";
        c.plant(trace, profile);
        t.stderrFile = stderrFile;
        RunResult run = t.run(t.writeStub(OWN_COPY), {{"OS2_TRACE", trace.string()}},
                              {"timeout", "-s", "KILL", "60"});
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.sessions.size(), 1U);
        EXPECT_EQ(run.sessions[0]["files"], runDirectorySizes(OWN_COPY));
        EXPECT_EQ(readText(profile), "PATH=/usr/bin\n");
        if (fs::is_regular_file(fs::symlink_status(trace))) {
            EXPECT_EQ(readText(trace), "");
        }
        std::string said = readText(stderrFile);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("OS2_TRACE " + trace.string() + " is not used"), std::string::npos)
            << said;
    }
}

// A stub killed outright while its installer runs: the installer keeps the run directory's
// marker, so the next runs of the same user leave its copy alone for as long as it runs; once
// it has ended, the next run takes the copy away. Repeated, since a race shows only at times.
TEST(StubAttack, AKilledStubsInstallerKeepsItsCopyUntilItEnds) {
    Scenario s;
    fs::path exe = s.writeStub(OWN_COPY);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        fs::path gate = s.root / ("gate" + std::to_string(round));
        int pid = s.start(exe, {{"E2E_RUNNER_GATE", gate.string()}});
        ASSERT_TRUE(waitForFile(gate.string() + ".started"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        s.finish(pid);
        // Two more runs of the same user while the killed one's installer still runs.
        for (int i = 0; i < 2; i++) {
            RunResult next = s.run(exe);
            EXPECT_EQ(next.status, 0);
        }
        size_t before = s.collected().sessions.size();
        std::ofstream(gate).put('1');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s.collected().sessions.size() < before + 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<json> sessions = s.collected().sessions;
        ASSERT_EQ(sessions.size(), before + 1);
        // The killed stub's installer, the last to end, saw its whole copy to its end.
        EXPECT_EQ(sessions.back()["files"], runDirectorySizes(OWN_COPY));
        EXPECT_EQ(everythingIn(s.tmp).size(), 1U + runDirectorySizes(OWN_COPY).size());
    }
    RunResult last = s.run(exe);
    EXPECT_EQ(last.status, 0);
    EXPECT_TRUE(everythingIn(s.tmp).empty());
}

// Many entries named as run directories once were (TVXnnnnn.RUN, in both cases): names are
// drawn from 64 random bits, so none of them is in the way, and none is touched.
TEST(StubAttack, FilledNamesDoNotStopTheStub) {
    Scenario t;
    for (unsigned i = 0; i < 4096; i++) {
        char name[32];
        std::snprintf(name, sizeof name, i % 2 != 0 ? "TVX%05X.RUN" : "tvx%05x.run", i);
        writeText(t.tmp / name, "");
    }
    RunResult run = t.run(t.writeStub(OWN_COPY));
    expectStartedFromAWholeCopy(run, t.os2(t.tmp));
    EXPECT_EQ(everythingIn(t.tmp).size(), 4096U);
}

// Two spellings of one archive name in the start directory (the user's A.tvx and another's
// a.TVX): neither is used, and a line names both, instead of the user's being hidden.
TEST(StubAttack, TwoSpellingsOfAnArchiveInTheStartDirectoryAreNamed) {
    Scenario t;
    t.writeArchive(t.start_ / "A.tvx", false, InstallerCopy{"1.0.13", "the user's"});
    t.writeArchive(t.start_ / "a.TVX", false, InstallerCopy{"1.0.13", "another's"});
    t.stderrFile = t.root / "stderr.txt";
    RunResult run = t.run(t.writeStub(std::nullopt));
    expectMessage(run, MESSAGE_C);
    EXPECT_TRUE(run.sessions.empty());
    std::string said = readText(t.stderrFile);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("\"A.tvx\" and \"a.TVX\""), std::string::npos) << said;
    EXPECT_NE(said.find("differ only in case"), std::string::npos) << said;
}

}  // namespace
}  // namespace e2e
