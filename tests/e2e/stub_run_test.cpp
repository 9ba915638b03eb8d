// The built stub, joined to archives made by the writer, run from start to end: which
// installer it starts, what it unpacks and leaves behind, what it tells the user and how it
// ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/expect.h"
#include "tests/e2e/scenario.h"
#include "tests/support/lx_builder.h"
#include "tests/support/processor_time.h"

namespace e2e {
namespace {

// Runs the built stub as a process inside a scenario directory and judges it from outside: the
// events it traced, the sessions its installer logged, its messages, and what is left on disk. A
// test first prepares the registered directory, archives and environment, then writes the stub,
// runs it and reads the RunResult. The cases that need the installer held in mid-run use start and
// finish instead, with a gate file between them that must be written before finish can return.
// Tests that loop over cases build a Scenario per round, so that no file, profile entry or trace
// carries over into the next.
class StubRun : public ::testing::Test {
  protected:
    // GoogleTest constructs a new fixture object for every test, so this scenario starts fresh
    // each time. Tests that loop leave it unused and make their own.
    Scenario s;
};

TEST_F(StubRun, WithoutARegisteredInstallerItUnpacksStartsAndRemovesTheCopy) {
    fs::path exe = s.writeStub(OWN_COPY);
    RunResult run = s.run(exe);
    expectNoMessage(run);

    std::vector<json> windows = run.events("window");
    // ASSERT rather than EXPECT: with no window event, the index on the next line would read past
    // the end of the vector.
    ASSERT_EQ(windows.size(), 1U);
    const json& w = windows[0];
    EXPECT_EQ(w["text"], "Please wait while Tolvex unpacks itself...");
    EXPECT_EQ(w["x"], 212);
    EXPECT_EQ(w["y"], 344);
    EXPECT_EQ(w["cx"], 600);
    EXPECT_EQ(w["cy"], 80);
    EXPECT_EQ(w["flags"], 0x8B);
    EXPECT_EQ(w["style"], 0x00400000);
    EXPECT_EQ(w["fcf"], 0x1100);
    EXPECT_EQ(w["clientStyle"], 0x501);
    EXPECT_EQ(w["fg"], 0x000000);
    EXPECT_EQ(w["bg"], 0xFFFFFF);
    EXPECT_EQ(w["font"], "9.WarpSans Bold");

    std::vector<json> sessions = run.events("session");
    ASSERT_EQ(sessions.size(), 1U);
    const json& session = sessions[0];
    // The copy was unpacked into a private run directory of its own in the temporary
    // directory, and started from there.
    std::string runDir = runDirectoryOf(session, s.os2(s.tmp));
    EXPECT_EQ(session["program"], runDir + "\\TOLVEX.EXE");
    EXPECT_EQ(session["title"], session["program"]);
    // The switches tell where the installer came from: -S goes with an unpacked copy, and -d names
    // a registered directory. With nothing registered there is -S alone, a registered installer
    // started directly gets -d alone, and a copy that replaces a registered one gets both.
    EXPECT_EQ(session["inputs"], "-I -S " + s.os2(exe));
    EXPECT_EQ(session["termq"], "\\queues\\tolvex_stub.que");
    EXPECT_EQ(session["related"], 1);
    EXPECT_EQ(session["fgbg"], 1);
    EXPECT_EQ(session["traceopt"], 0);
    EXPECT_EQ(session["inherit"], 1);
    EXPECT_EQ(session["type"], 0);
    EXPECT_EQ(session["control"], 0);
    EXPECT_EQ(session["libpath"], runDir);
    EXPECT_EQ(session["cwd"], runDir);

    ASSERT_EQ(run.sessions.size(), 1U);
    // Written out in full, not built with os2(), so that a wrong path conversion in the scenario
    // cannot hide behind an equally wrong expectation.
    EXPECT_EQ(run.sessions[0]["tail"], "-I -S D:\\START\\SETUP.EXE");
    EXPECT_EQ(run.sessions[0]["marker"], OWN_COPY.marker);
    EXPECT_EQ(run.sessions[0]["beginlibpath"], runDir);
    EXPECT_EQ(run.sessions[0]["tmp"], s.os2(s.tmp));  // the person's own value
    // The installer saw the whole copy, and only it (the owner marker aside).
    json sizes = runDirectorySizes(OWN_COPY);
    EXPECT_EQ(run.sessions[0]["files"], sizes);

    // The run directory was made and removed again.
    std::vector<json> made = run.events("create-dir");
    ASSERT_EQ(made.size(), 1U);
    // The same runDir is expected in the session, the creation and the deletion, which ties all
    // three to one directory.
    EXPECT_EQ(made[0]["path"], runDir);
    EXPECT_EQ(made[0]["rc"], 0);
    std::vector<json> removed = run.events("delete-dir");
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(removed[0]["path"], runDir);
    EXPECT_EQ(removed[0]["rc"], 0);

    // The temporary directory is as it was, and the profile was not touched.
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
    EXPECT_TRUE(run.events("profile-write").empty());
    // No installer was registered, so the profile never existed; a stub that merely created an
    // empty one would fail here.
    EXPECT_FALSE(fs::exists(s.profile));
}

TEST_F(StubRun, WithNothingRegisteredAndNoCopyAnywhereItAsksForAnInstallation) {
    fs::path exe = s.writeStub(std::nullopt);
    s.writeArchive(s.start_ / "APP.TVX", false, std::nullopt);  // an archive without the pack
    RunResult run = s.run(exe);
    expectMessage(run, MESSAGE_C);
    EXPECT_TRUE(run.events("session").empty());
    EXPECT_TRUE(run.events("profile-write").empty());
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

TEST_F(StubRun, ATooOldRegisteredInstallerWithoutACopyIsReportedWithItsVersion) {
    // The version numbers in these tests fall into three classes: 0.9.13 is too old to be started
    // at all, 1.0.12 is started only when no copy can be had, and 1.0.13 or later is started
    // without looking for a copy.
    s.registerInstaller("0.9.13");
    fs::path exe = s.writeStub(std::nullopt);
    RunResult run = s.run(exe);
    expectMessage(run, messageB(s.os2(s.reg), "0.9.13"));
    EXPECT_TRUE(run.events("session").empty());
    EXPECT_TRUE(run.events("profile-write").empty());
}

TEST_F(StubRun, AnOlderRegisteredInstallerIsStartedWhenNoCopyCanBeHad) {
    s.registerInstaller("1.0.12");
    fs::path exe = s.writeStub(std::nullopt);
    RunResult run = s.run(exe);
    expectNoMessage(run);
    EXPECT_EQ(run.events("window").size(), 1U);  // the unpack was tried
    std::vector<json> sessions = run.events("session");
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0]["program"], s.os2(s.reg) + "\\TOLVEX.EXE");
    // No -S, since this is the registered installer and not an unpacked copy. The directory
    // follows -d without a space.
    EXPECT_EQ(sessions[0]["inputs"], "-I -d" + s.os2(s.reg) + " " + s.os2(exe));
}

TEST_F(StubRun, AnOlderRegisteredInstallerGivesWayToAFreshCopy) {
    s.registerInstaller("1.0.12");
    fs::path exe = s.writeStub(OWN_COPY);
    RunResult run = s.run(exe);
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    // The program started is the fresh copy, yet the registered directory is still handed over
    // with -d.
    EXPECT_EQ(run.sessions[0]["tail"], "-I -S -d" + s.os2(s.reg) + " " + s.os2(exe));
    EXPECT_EQ(run.sessions[0]["marker"], OWN_COPY.marker);
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

TEST_F(StubRun, ARecentRegisteredInstallerIsStartedAtOnce) {
    for (const char* version : {"1.0.13", "2.0.0"}) {
        Scenario t;
        t.registerInstaller(version);
        fs::path exe = t.writeStub(OWN_COPY);
        RunResult run = t.run(exe);
        expectNoMessage(run);
        // The stub carries a good copy of its own, so the missing window shows that it did not
        // even begin to unpack it.
        EXPECT_TRUE(run.events("window").empty()) << version;
        std::vector<json> sessions = run.events("session");
        ASSERT_EQ(sessions.size(), 1U) << version;
        EXPECT_EQ(sessions[0]["program"], t.os2(t.reg) + "\\TOLVEX.EXE");
        EXPECT_EQ(sessions[0]["inputs"], "-I -d" + t.os2(t.reg) + " " + t.os2(exe));
        EXPECT_TRUE(Scenario::filesIn(t.tmp).empty()) << version;
    }
}

TEST_F(StubRun, ABrokenProfileEntryIsDeletedAndExplained) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // case that captured a variable would not convert to it.
        void (*prepare)(Scenario&);
    };
    const Case cases[] = {
        {"no TOLVEX.EXE", [](Scenario& t) { t.setProfilePath(t.os2(t.reg)); }},
        {"TOLVEX.EXE not LX",
         [](Scenario& t) {
             // The temporary stream is destroyed at the end of the statement, which flushes and
             // closes the file before the stub reads it.
             std::ofstream(t.reg / "TOLVEX.EXE") << "MZ this is a DOS program";
             // The trailing backslash is deliberate: the entry may end with or without one, and
             // the message is expected to show it as the profile has it.
             t.setProfilePath(t.os2(t.reg) + "\\");
         }},
        {"a missing directory", [](Scenario& t) { t.setProfilePath("D:\\GONE"); }},
        // Its new header lies 2 GiB or more into the file, beyond any position (131): the
        // file is broken as much as one that is no LX file.
        {"TOLVEX.EXE with a header offset of 2 GiB",
         [](Scenario& t) {
             // Exactly 64 bytes, 0x00 to 0x3F, so that the offset field at 0x3C is complete and is
             // the last thing in the file.
             std::string mz(64, '\0');
             mz[0] = 'M';
             mz[1] = 'Z';
             mz[0x18] = 0x40;                     // a new-style header follows
             // The offset is little-endian, so the bytes 00 00 00 80 at 0x3C to 0x3F read as
             // 0x80000000, or 2147483648, one more than a signed 32-bit position can hold. The
             // cast is needed because 0x80 does not fit a signed char.
             mz[0x3F] = static_cast<char>(0x80);  // at 0x80000000
             std::ofstream(t.reg / "TOLVEX.EXE", std::ios::binary) << mz;
             t.setProfilePath(t.os2(t.reg));
         }},
    };
    for (const Case& c : cases) {
        Scenario t;
        c.prepare(t);
        // Read before the run, because the stub is expected to delete this entry. The text between
        // "Path=" and the line end is what the message has to quote.
        std::string entry = t.profileText();
        std::string dir = entry.substr(entry.find("Path=") + 5);
        dir = dir.substr(0, dir.find('\n'));
        fs::path exe = t.writeStub(OWN_COPY);
        RunResult run = t.run(exe);

        expectMessage(run, messageA(dir));
        std::vector<json> writes = run.events("profile-write");
        ASSERT_EQ(writes.size(), 1U) << c.name;
        EXPECT_EQ(writes[0]["app"], "Tolvex");
        EXPECT_EQ(writes[0]["key"], "Path");
        // A null value is a request to delete the key, as opposed to writing an empty string.
        EXPECT_TRUE(writes[0]["value"].is_null());
        // The whole text is compared: the other section and the Language key beside Path must
        // survive, and the Path line alone goes.
        EXPECT_EQ(t.profileText(), "[Other]\nKey=kept as it was\n[Tolvex]\nLanguage=en\n")
            << c.name;
        // A broken entry ends the run even though the stub has a good copy; it does not fall back
        // to unpacking.
        EXPECT_TRUE(run.events("window").empty()) << c.name;
        EXPECT_TRUE(run.events("session").empty()) << c.name;
    }
}

TEST_F(StubRun, WithoutItsOwnCopyItTakesOneFromTheStartDirectory) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<InstallerCopy>>> archives;
        std::string marker;  // which archive the started copy came from
    };
    // Where two archives could both serve, they hold the same version, so the marker alone tells
    // which was chosen.
    const std::vector<Case> cases = {
        {"a .tvx before tolvex-*.exe",
         {{"SETUP.TVX", InstallerCopy{"1.0.13", "setup.tvx"}},
          {"TOLVEX-1-0.EXE", InstallerCopy{"1.0.13", "tolvex-1-0.exe"}}},
         "setup.tvx"},
        {"tolvex-*.exe when no .tvx has one",
         {{"OTHER.TVX", std::nullopt}, {"TOLVEX-1-0.EXE", InstallerCopy{"1.0.13", "tolvex"}}},
         "tolvex"},
        {"a too old candidate is skipped",
         {{"A.TVX", InstallerCopy{"0.9.13", "old"}}, {"B.TVX", InstallerCopy{"1.0.13", "b"}}},
         "b"},
    };
    for (const Case& c : cases) {
        Scenario t;
        for (const auto& [name, copy] : c.archives) {
            // The flag puts the stub in front of the archive, as a self-extracting file has it.
            // The suffix test is case-sensitive, so names in the table must be in upper case.
            t.writeArchive(t.start_ / name, name.ends_with(".EXE"), copy);
        }
        fs::path exe = t.writeStub(std::nullopt);
        RunResult run = t.run(exe);
        expectNoMessage(run);
        ASSERT_EQ(run.sessions.size(), 1U) << c.name;
        EXPECT_EQ(run.sessions[0]["marker"], c.marker) << c.name;
        // The installer is given the stub's own file to install from, not the archive that its
        // copy came out of.
        EXPECT_EQ(run.sessions[0]["tail"], "-I -S " + t.os2(exe)) << c.name;
        EXPECT_TRUE(Scenario::filesIn(t.tmp).empty()) << c.name;
    }
}

TEST_F(StubRun, ATooOldCopyInTheStubItselfIsAnError) {
    // With nothing registered, and with a registered installer too old itself: the unpack's
    // own code is reported, not the messages about a copy that could not be found.
    for (bool registered : {false, true}) {
        Scenario t;
        if (registered) {
            t.registerInstaller("0.9.13");
        }
        fs::path exe = t.writeStub(InstallerCopy{"0.9.13", "old"});
        // This copy would start without trouble, so a search of the start directory would turn the
        // expected error into a success.
        t.writeArchive(t.start_ / "SETUP.TVX", false,
                       OWN_COPY);  // not searched: the stub had a pack
        RunResult run = t.run(exe);
        expectMessage(run, messageD(15021));
        EXPECT_TRUE(run.events("session").empty()) << registered;
        EXPECT_TRUE(run.events("profile-write").empty()) << registered;
        EXPECT_TRUE(Scenario::filesIn(t.tmp).empty()) << registered;  // the copy was deleted
    }
}

TEST_F(StubRun, ARegisteredInstallerWithoutAReadableVersionGivesWayToACopy) {
    // An unreadable version ranks below 0.9.13 but is not reported as too old: the installer gives
    // way to a copy if there is one, and is started itself if there is none.
    for (bool copy : {true, false}) {
        Scenario t;
        lxfixture::LxImage image;
        image.description = "Tolvex stand-in installer";  // no version in it: 0.0.0
        ASSERT_TRUE(
            lxfixture::writeFile((t.reg / "TOLVEX.EXE").string(), lxfixture::buildLxImage(image)));
        t.setProfilePath(t.os2(t.reg));
        fs::path exe = t.writeStub(copy ? std::optional<InstallerCopy>(OWN_COPY) : std::nullopt);
        RunResult run = t.run(exe);
        expectNoMessage(run);
        EXPECT_EQ(run.events("window").size(), 1U) << copy;  // the unpack was tried
        std::vector<json> sessions = run.events("session");
        ASSERT_EQ(sessions.size(), 1U) << copy;
        std::string dir = copy ? runDirectoryOf(sessions[0], t.os2(t.tmp)) : t.os2(t.reg);
        EXPECT_EQ(sessions[0]["program"], dir + "\\TOLVEX.EXE") << copy;
        EXPECT_TRUE(run.events("profile-write").empty()) << copy;
        EXPECT_TRUE(Scenario::filesIn(t.tmp).empty()) << copy;
    }
}

// The launch fails (no runner for an OS/2 program): message D with the code, a line on
// standard error that says which file, why and what to do, and the copy goes all the same.
TEST_F(StubRun, AFailedLaunchIsReportedAndTheCopyIsRemoved) {
    fs::path exe = s.writeStub(OWN_COPY);
    s.stderrFile = s.root / "stderr.txt";
    // An empty value in this map leaves the variable out of the stub's environment.
    RunResult run = s.run(exe, {{"OS2_SESSION_RUNNER", ""}});
    expectMessage(run, messageD(193));
    EXPECT_TRUE(run.sessions.empty());
    std::string said = readText(s.stderrFile);
    // The match stops after TVX because the rest of the run directory's name differs from run to
    // run.
    EXPECT_NE(said.find("os2 host: cannot start D:\\TMP\\TVX"), std::string::npos) << said;
    EXPECT_NE(said.find("it is an OS/2 program, and no session runner is set; set "
                        "OS2_SESSION_RUNNER to a program that runs it\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
    EXPECT_EQ(run.events("delete-dir").size(), 1U);
}

TEST_F(StubRun, ASecondStubFailsWhileTheFirstWaitsForItsInstaller) {
    // The gate holds the installer in mid-run: the file with ".started" added appears once it is
    // running, and writing the gate itself lets it end.
    fs::path gate = s.root / "gate";
    fs::path first = s.writeStub(OWN_COPY);
    int pid = s.start(first, {{"E2E_RUNNER_GATE", gate.string()}});
    ASSERT_TRUE(waitForFile(gate.string() + ".started"));

    Scenario other;
    other.env["XDG_RUNTIME_DIR"] = s.queues.string();  // the same user's queue names
    // A recent installer could be started at once, so the queue held by the first stub is the one
    // thing in this stub's way.
    other.registerInstaller("1.0.13");
    RunResult second = other.run(other.writeStub(std::nullopt));
    expectMessage(second, messageD(332));
    EXPECT_TRUE(second.sessions.empty());

    // Opened only after the second stub has ended. Any earlier, the first could finish and give up
    // the queue, and the second would then succeed.
    std::ofstream(gate).put('1');
    RunResult run = s.finish(pid);
    expectNoMessage(run);
    EXPECT_EQ(run.sessions.size(), 1U);
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

TEST_F(StubRun, TheStubSleepsWhileItsInstallerRuns) {
    fs::path gate = s.root / "gate";
    fs::path exe = s.writeStub(OWN_COPY);
    int pid = s.start(exe, {{"E2E_RUNNER_GATE", gate.string()}});
    ASSERT_TRUE(waitForFile(gate.string() + ".started"));

    // The stub's main thread over a stretch of the installer's run in which a thread of ours
    // that spins runs 300 ms.
    std::string stubMain = std::to_string(pid) + "/task/" + std::to_string(pid);
    // The path names the main thread, whose thread id on Linux equals the process id. Measuring
    // against a spinning thread's processor time instead of the clock keeps a busy machine from
    // making an idle stub look good.
    testsupport::RanWhileSpinning ran = testsupport::ranWhileSpinning(
        stubMain, std::chrono::milliseconds(300), std::chrono::seconds(10));

    std::ofstream(gate).put('1');
    RunResult run = s.finish(pid);
    expectNoMessage(run);
    // In nanoseconds: 20 ms against the spinner's 300 ms. A stub that waited in a busy loop would
    // come out near the spinner's own figure.
    EXPECT_LT(ran.watched, 20'000'000U)
        << "the stub ran " << ran.watched / 1000000 << " ms while a spinning thread ran "
        << ran.spinner / 1000000 << " ms";
}

TEST_F(StubRun, TheTemporaryDirectoryIsTheFirstOfTmpTempAndTmpdir) {
    // Each variable absent (null), naming the temporary directory ("T") or another one ("O").
    struct Case {
        const char* name;
        const char* tmp;
        const char* temp;
        const char* tmpdir;
    };
    const Case cases[] = {
        {"TEMP when TMP is absent", nullptr, "T", "O"},
        {"TMPDIR when TMP and TEMP are absent", nullptr, nullptr, "T"},
    };
    for (const Case& c : cases) {
        Scenario t;
        fs::path other = t.root / "OTHER";
        fs::create_directory(other);
        // Private to its owner, so that a stub that wrongly chose this directory would really
        // unpack there and not be turned away over its mode.
        fs::permissions(other, fs::perms::owner_all);
        std::map<std::string, std::string> env;
        for (auto [name, value] :
             {std::pair{"TMP", c.tmp}, {"TEMP", c.temp}, {"TMPDIR", c.tmpdir}}) {
            // Null becomes "", which in the map given to run means absent. The next test puts its
            // empty TMP into s.env instead, where it stays present and empty.
            env[name] = value == nullptr ? "" : t.os2(*value == 'T' ? t.tmp : other);
        }
        fs::path exe = t.writeStub(OWN_COPY);
        RunResult run = t.run(exe, env);
        expectNoMessage(run);
        std::vector<json> sessions = run.events("session");
        ASSERT_EQ(sessions.size(), 1U) << c.name;
        // Called for its check that the program lies in a run directory below the expected
        // temporary directory; the returned name is not needed.
        runDirectoryOf(sessions[0], t.os2(t.tmp));
        EXPECT_TRUE(Scenario::filesIn(other).empty()) << c.name;
        EXPECT_TRUE(Scenario::filesIn(t.tmp).empty()) << c.name;
    }
}

TEST_F(StubRun, AnEmptyTmpIsTakenAsItIsAndNothingIsWritten) {
    // Present but empty: TEMP is not consulted, and "" is no directory to unpack into.
    s.env["TMP"] = "";
    fs::path exe = s.writeStub(OWN_COPY);
    // TEMP names a usable directory, so a stub that fell through to it would start the installer
    // instead of reporting 3.
    RunResult run = s.run(exe, {{"TEMP", s.os2(s.tmp)}});
    expectMessage(run, messageD(3));
    EXPECT_TRUE(run.events("session").empty());
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
    // An empty TMP must not be taken for the current directory either, so the start directory may
    // hold nothing but the stub.
    EXPECT_EQ(Scenario::filesIn(s.start_), std::vector<std::string>{"SETUP.EXE"});
}

TEST_F(StubRun, ItSearchesTheDirectoryItWasStartedFromNotItsOwn) {
    fs::path dist = s.root / "DIST";
    fs::create_directory(dist);
    fs::path exe = dist / "SETUP.EXE";
    s.writeArchive(exe, true, std::nullopt);
    // Both archives offer the same version, and the markers differ: a search beside the stub would
    // succeed too, but with the wrong marker.
    s.writeArchive(dist / "BESIDE.TVX", false, InstallerCopy{"1.0.13", "beside the stub"});
    s.writeArchive(s.start_ / "HERE.TVX", false, InstallerCopy{"1.0.13", "start directory"});
    RunResult run = s.run(exe);
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    EXPECT_EQ(run.sessions[0]["marker"], "start directory");
    EXPECT_EQ(run.sessions[0]["tail"], "-I -S D:\\DIST\\SETUP.EXE");
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

TEST_F(StubRun, ACopyIsFoundInAStartDirectoryThatIsADrivesRoot) {
    // Drive E: is the start directory itself: the stub runs as E:\SETUP.EXE from E:\.
    fs::path exe = s.writeStub(std::nullopt);
    s.writeArchive(s.start_ / "SETUP.TVX", false, InstallerCopy{"1.0.13", "at the root"});
    // The start directory can now be reached as D:\START and as E:\, and the stub is expected to
    // see itself on E:.
    RunResult run = s.run(exe, {{"OS2_DRIVE_E", s.start_.string()}});
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    EXPECT_EQ(run.sessions[0]["marker"], "at the root");
    // One backslash after the colon: joining a name to a drive's root must not double it.
    EXPECT_EQ(run.sessions[0]["tail"], "-I -S E:\\SETUP.EXE");
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

TEST_F(StubRun, AnInstallerExitingWithAnErrorStillCountsAsStarted) {
    fs::path exe = s.writeStub(OWN_COPY);
    // Unlike a launch that fails, an installer that ran and returned 3 is no fault of the stub's:
    // there is no message, and the copy is removed as usual.
    RunResult run = s.run(exe, {{"E2E_RUNNER_EXIT", "3"}});
    expectNoMessage(run);
    EXPECT_EQ(run.sessions.size(), 1U);
    EXPECT_TRUE(Scenario::filesIn(s.tmp).empty());
}

}  // namespace
}  // namespace e2e
