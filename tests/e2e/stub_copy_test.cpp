// The built stub's copy of the installer: judged by the data's own evidence (not by the
// sizes records declare), what the name rules pass over failing nothing, exactly its own
// files removed again (what the installer leaves stays, and a line says where), and every
// failure of the temporary directory or of writing the copy explained in one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "archive/archive_errors.h"
#include "host/os2.h"
#include "tests/e2e/expect.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

constexpr uid_t NEWCOMER = 45693;

size_t lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

fs::path stubWith(const Scenario& t, const std::function<void(fixtures::RawArchive&)>& change,
                  const InstallerCopy& copy = OWN_COPY) {
    fixtures::RawArchive raw = Scenario::rawArchive(copy);
    change(raw);
    return t.writeRawStub(raw);
}

// The files of a run directory as the runner saw them, the marker aside (it also lists the
// members that were tried and passed over).
json withoutMarker(json sizes) {
    sizes.erase("TVXRUN.LCK");
    return sizes;
}

// The size a record declares is not read, and members the name rules pass over fail nothing:
// each such copy is started, whole. A pack without one of the installer's files is not.
TEST(StubCopy, TheCopyIsJudgedByItsOwnData) {
    // 64 MiB that compress to a few KB: 8 blocks of 8 MiB zeros.
    static const fixtures::Bytes large = fixtures::zeroBlocksStream(8 << 20, 8);
    ASSERT_FALSE(large.empty());
    struct Case {
        const char* name;
        std::function<void(fixtures::RawArchive&)> change;
        json extra;  // files beyond the copy's, with their sizes
    };
    const Case cases[] = {
        {"a 64 MiB member that declares 100 bytes",
         [](fixtures::RawArchive& raw) {
             fixtures::RawFile& bulk = raw.packs[0].files.back();
             bulk.data = large;
             bulk.header.unpackedSize = 100;
         },
         {{"bulk.dat", 64 << 20}}},
        {"a stored member that declares more than it has",
         [](fixtures::RawArchive& raw) {
             raw.addFile(raw.packs[0], "notes.txt", fixtures::toBytes("notes"), METHOD_STORED)
                 .header.unpackedSize = 1000;
         },
         {{"notes.txt", 5}}},
        {"a member in a folder that does not exist",
         [](fixtures::RawArchive& raw) {
             raw.addFile(raw.packs[0], "docs\\README.TXT", fixtures::toBytes("read me"),
                         METHOD_STORED);
         },
         json::object()},
        {"a member with a parent component",
         [](fixtures::RawArchive& raw) {
             raw.addFile(raw.packs[0], "sub\\..\\y.txt", fixtures::toBytes("y"), METHOD_STORED);
         },
         json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        InstallerCopy copy{"1.0.13", "own archive", 1};
        RunResult run = t.run(stubWith(t, c.change, copy));
        expectNoMessage(run);
        ASSERT_EQ(run.sessions.size(), 1U);
        json expected = withoutMarker(runDirectorySizes(copy));
        for (const auto& [name, size] : c.extra.items()) {
            expected[name] = size;
        }
        EXPECT_EQ(withoutMarker(run.sessions[0]["files"]), expected);
        EXPECT_TRUE(everythingIn(t.tmp).empty());
        EXPECT_EQ(everythingIn(t.start_), std::vector<std::string>{"SETUP.EXE"});
    }

    Scenario t;
    t.stderrFile = t.root / "stderr.txt";
    RunResult run = t.run(stubWith(t, [](fixtures::RawArchive& raw) {
        raw.packs[0].files.erase(raw.packs[0].files.begin() + 1);  // tvxrtl.dll
    }));
    expectMessage(run, messageD(ARCERR_CORRUPT));
    EXPECT_TRUE(run.sessions.empty());
    EXPECT_TRUE(everythingIn(t.tmp).empty());
    std::string said = readText(t.stderrFile);
    EXPECT_EQ(lines(said), 1U) << said;
    EXPECT_NE(said.find("has no tvxrtl.dll"), std::string::npos) << said;
}

// The installer writes its log and a folder into its working directory, the run directory:
// they stay, with the directory, and one line names it; the copy and its marker go.
TEST(StubCopy, WhatTheInstallerLeavesStays) {
    Scenario t;
    t.stderrFile = t.root / "stderr.txt";
    RunResult run =
        t.run(t.writeStub(OWN_COPY), {{"E2E_RUNNER_LEAVE", "INSTALL.LOG,LOGS/,LOGS/step1.txt"}});
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    std::vector<std::string> dirs = everythingIn(t.tmp);
    ASSERT_EQ(dirs.size(), 4U);
    fs::path runDir = t.tmp / dirs[0];
    EXPECT_EQ(everythingIn(runDir),
              (std::vector<std::string>{"INSTALL.LOG", "LOGS", "LOGS/step1.txt"}));
    std::string said = readText(t.stderrFile);
    EXPECT_EQ(lines(said), 1U) << said;
    EXPECT_NE(said.find(runDir.string()), std::string::npos) << said;
    EXPECT_NE(said.find(t.os2(runDir)), std::string::npos) << said;
    // A later run leaves that directory alone: it is no leftover of a killed run.
    RunResult next = t.run(t.writeStub(OWN_COPY));
    expectNoMessage(next);
    EXPECT_EQ(everythingIn(t.tmp).size(), 4U);
}

// A file-size limit (ulimit -f) smaller than a member: the write fails instead of killing the
// stub (SIGXFSZ is ignored), the failure is reported as the full disk it amounts to (112) and
// explained, and the run directory is gone.
TEST(StubCopy, AFileSizeLimitEndsTheCopyAndTheCleanUpRuns) {
    Scenario t;
    t.stderrFile = t.root / "stderr.txt";
    fs::path exe = t.writeStub(InstallerCopy{"1.0.13", "own archive", 2 << 20});
    RunResult run = t.run(exe, {}, {"sh", "-c", "ulimit -f 1024 && exec \"$0\""});
    expectMessage(run, messageD(ERROR_DISK_FULL));
    EXPECT_TRUE(run.sessions.empty());
    EXPECT_TRUE(everythingIn(t.tmp).empty());
    std::string said = readText(t.stderrFile);
    EXPECT_EQ(lines(said), 1U) << said;
    EXPECT_NE(said.find("bulk.dat"), std::string::npos) << said;
    EXPECT_NE(said.find(t.tmp.string()), std::string::npos) << said;
    EXPECT_NE(said.find("ulimit -f"), std::string::npos) << said;
}

// Each failure of the temporary directory: message D with its code, and one line with the
// directory as given and as a native path, the cause in words and what to do.
TEST(StubCopy, FailuresOfTheTemporaryDirectoryAreExplained) {
    struct Case {
        const char* name;
        std::function<std::string(Scenario&)> prepare;  // gives TMP
        unsigned code;
        const char* cause;
    };
    const Case cases[] = {
        {"missing", [](Scenario& t) { return t.os2(t.root / "MISSING"); }, ERROR_PATH_NOT_FOUND,
         "does not exist"},
        {"a file",
         [](Scenario& t) {
             std::ofstream(t.root / "FILE") << "a file";
             return t.os2(t.root / "FILE");
         },
         ERROR_PATH_NOT_FOUND, "is no directory"},
        {"on a drive that is not mapped", [](Scenario&) { return std::string("Q:\\TMP"); },
         ERROR_INVALID_DRIVE, "not mapped"},
        {"read-only",
         [](Scenario& t) {
             fs::permissions(t.tmp, fs::perms::owner_read | fs::perms::owner_exec);
             return t.os2(t.tmp);
         },
         ERROR_ACCESS_DENIED, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        std::string tmp = c.prepare(t);
        if (::geteuid() == 0) {
            // Root may write what is read-only: the stub runs as a user of its own.
            for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), NEWCOMER, NEWCOMER), 0);
            }
            ASSERT_EQ(::chown(t.root.c_str(), NEWCOMER, NEWCOMER), 0);
            t.uid = NEWCOMER;
            t.gid = NEWCOMER;
        }
        fs::path exe = t.writeStub(OWN_COPY);
        t.stderrFile = t.root / "stderr.txt";
        RunResult run = t.run(exe, {{"TMP", tmp}});
        expectMessage(run, messageD(c.code));
        EXPECT_TRUE(run.sessions.empty());
        std::string said = readText(t.stderrFile);
        EXPECT_EQ(lines(said), 1U) << said;
        EXPECT_NE(said.find("\"" + tmp + "\""), std::string::npos) << said;
        EXPECT_NE(said.find(c.cause), std::string::npos) << said;
        EXPECT_NE(said.find("set TMP"), std::string::npos) << said;
        if (c.code != ERROR_INVALID_DRIVE) {
            EXPECT_NE(said.find(t.root.string()), std::string::npos) << said;  // native
        }
        fs::permissions(t.tmp, fs::perms::owner_all);
        EXPECT_TRUE(everythingIn(t.tmp).empty());
    }
}

// No TMP, TEMP or TMPDIR, no private directory in the runtime directory (a file is in its
// place), and a HOME that holds no directory: the copy goes to /tmp, as POSIX programs fall
// back, never to the root of the file system.
TEST(StubCopy, WithoutATemporaryDirectoryTheCopyGoesToTmpNeverTheRoot) {
    auto atRoot = [] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/")) {
            std::string name = entry.path().filename().string();
            if (name.size() > 3 && (name.substr(0, 3) == "TVX" || name.substr(0, 3) == "tvx")) {
                found.push_back(name);
            }
        }
        return found;
    };
    std::vector<std::string> before = atRoot();
    Scenario t;
    std::ofstream(t.queues / "os2-tmp") << "no directory";
    RunResult run = t.run(t.writeStub(OWN_COPY),
                          {{"TMP", ""}, {"TEMP", ""}, {"TMPDIR", ""}, {"HOME", "/proc/version"}});
    expectNoMessage(run);
    ASSERT_EQ(run.sessions.size(), 1U);
    ASSERT_EQ(run.events("session").size(), 1U);
    runDirectoryOf(run.events("session")[0], "C:\\tmp");
    EXPECT_EQ(run.sessions[0]["tmp"], "C:\\tmp");
    EXPECT_EQ(atRoot(), before);
}

}  // namespace
}  // namespace e2e
