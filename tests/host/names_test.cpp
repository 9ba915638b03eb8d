// The index of directory names: whoever changes a directory, and however quickly, resolution
// gives what a fresh scan of the directory gives, with kernel watches and with the
// directory's status alone (also with time stamps as coarse as a second).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/native.h"
#include "host/os2.h"
#include "host/posix/names.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "tests/host/files_fixture.h"

namespace {

using host::Need;
using host::ResolvedPath;
using host::posix::DirectoryRef;
using host::posix::NameIndexSettings;
using host::posix::NameLookup;
using host::posix::TestHelper;

enum class Mode { Watched, Stamped, CoarseStamps };

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = host::posix::asciiLower(c);
    }
    return text;
}

class NameIndex : public host_test::HostWorld, public testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        configure(settingsFor(GetParam()));
        makeDir("c/dir");
        mapDrive('C', native("c"));
    }

    void TearDown() override {
        TestHelper::configureNameIndex(NameIndexSettings());
        HostWorld::TearDown();
    }

    static NameIndexSettings settingsFor(Mode mode) {
        NameIndexSettings settings;
        settings.watches = mode == Mode::Watched;
        if (mode == Mode::CoarseStamps) {
            settings.stampGranularityNs = 1'000'000'000;  // as a file system of whole seconds
        }
        return settings;
    }

    static void configure(const NameIndexSettings& settings) {
        TestHelper::configureNameIndex(settings);
    }

    // The entries of a native directory that equal `name` without regard to case, read now.
    static std::vector<std::string> scan(const std::string& directory, const std::string& name) {
        std::vector<std::string> found;
        DIR* handle = ::opendir(directory.c_str());
        if (handle == nullptr) {
            return found;
        }
        while (dirent* entry = ::readdir(handle)) {
            std::string entryName = entry->d_name;
            if (entryName != "." && entryName != ".." &&
                host::posix::equalNoCase(entryName, name)) {
                found.push_back(entryName);
            }
        }
        ::closedir(handle);
        std::sort(found.begin(), found.end());
        return found;
    }

    // The directory C:\<dir> as the index holds it.
    static DirectoryRef directory(const std::string& dir) {
        host::posix::Resolution resolved;
        EXPECT_EQ(host::posix::resolveDetailed(("C:\\" + dir + "\\*").c_str(), Need::Parent,
                                               resolved, true),
                  NO_ERROR);
        return resolved.parent;
    }

    static std::vector<std::string> indexed(const std::string& dir, const std::string& name) {
        DirectoryRef held = directory(dir);
        std::vector<std::string> spellings;
        if (held != nullptr) {
            NameLookup lookup;
            EXPECT_EQ(lookup.matches(held, name, spellings), NO_ERROR);
        }
        std::sort(spellings.begin(), spellings.end());
        return spellings;
    }

    // The index knows every spelling a fresh scan finds, and resolving C:\<dir>\<name>
    // gives what the rule makes of them; `dir` is spelled as on disk, with "\".
    void expectAsScanned(const std::string& dir, const std::string& name) {
        SCOPED_TRACE(dir + "\\" + name);
        std::string nativeDir = native("c/" + slashes(dir));
        std::vector<std::string> spellings = scan(nativeDir, name);
        EXPECT_EQ(indexed(dir, name), spellings);
        std::string match;
        APIRET expected = host::posix::chooseEntry(name, spellings, match);
        ResolvedPath out;
        APIRET rc = host::resolvePath(("C:\\" + dir + "\\" + name).c_str(), Need::Parent, out);
        if (expected == ERROR_FILE_NOT_FOUND) {
            ASSERT_EQ(rc, NO_ERROR);
            EXPECT_FALSE(out.exists);
            EXPECT_EQ(out.native, nativeDir + "/" + name);
        } else if (expected != NO_ERROR) {
            EXPECT_EQ(rc, expected);
        } else {
            ASSERT_EQ(rc, NO_ERROR);
            EXPECT_TRUE(out.exists);
            EXPECT_EQ(out.native, nativeDir + "/" + match);
        }
    }

    // The same for each name as given, in capitals and in small letters.
    void expectAllAsScanned(const std::string& dir, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            for (const std::string& spelled : {name, upper(name), lower(name)}) {
                expectAsScanned(dir, spelled);
            }
        }
    }

    static std::string slashes(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }

    static void hostCreate(const std::string& os2) {
        HFILE file = 0;
        ULONG action = 0;
        ASSERT_EQ(DosOpen(os2.c_str(), &file, &action, 0, FILE_NORMAL,
                          OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
                  NO_ERROR)
            << os2;
        ASSERT_EQ(DosClose(file), NO_ERROR);
    }

    // Changes made by another process, natively.
    static void otherProcess(const std::string& directory, const std::vector<std::string>& ops) {
        std::vector<std::string> argv = {host_test::toolPath("name_changer"), directory};
        argv.insert(argv.end(), ops.begin(), ops.end());
        int status = -1;
        testsupport::runProgram(argv, &status);
        ASSERT_EQ(status, 0);
    }
};

// Who changes the directory: the host itself, this process natively (not through the host),
// or another process.
enum class Who { Host, Here, Other };
enum class Op { Create, Remove, Rename, Mkdir, Rmdir };

struct Step {
    Who who;
    Op op;
    const char* name;
    const char* to = nullptr;
};

TEST_P(NameIndex, AnswersAsAFreshScanWhoeverChangesTheDirectory) {
    const Step steps[] = {
        {Who::Host, Op::Create, "Alpha.txt"},
        {Who::Here, Op::Create, "ALPHA.TXT"},  // two spellings: "alpha.txt" names neither
        {Who::Other, Op::Create, "beta"},
        // The host removes neither spelling now (Creating tests that): another
        // process does.
        {Who::Other, Op::Remove, "Alpha.txt"},
        {Who::Other, Op::Rename, "ALPHA.TXT", "Gamma.txt"},
        {Who::Here, Op::Rename, "beta", "BETA"},
        {Who::Host, Op::Create, "gamma.TXT"},  // opens Gamma.txt, adds no spelling
        {Who::Other, Op::Remove, "Gamma.txt"},
        {Who::Host, Op::Create, "delta"},
        {Who::Other, Op::Create, "DELTA"},
        {Who::Here, Op::Remove, "delta"},
        {Who::Host, Op::Remove, "Delta"},
        {Who::Here, Op::Mkdir, "Sub"},
        {Who::Other, Op::Rename, "Sub", "sub2"},
        {Who::Other, Op::Mkdir, "SUB"},
        {Who::Here, Op::Rmdir, "sub2"},
        {Who::Other, Op::Rename, "BETA", "SUB2"},
    };
    const std::vector<std::string> probes = {"alpha.txt", "Beta", "gamma.txt",
                                             "delta",     "sub",  "Sub2"};
    const std::string dir = native("c/dir");
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) +
                     (step.to != nullptr ? std::string(" -> ") + step.to : std::string()));
        std::string path = dir + "/" + step.name;
        switch (step.who) {
            case Who::Host:
                if (step.op == Op::Create) {
                    hostCreate(std::string("C:\\dir\\") + step.name);
                } else {
                    ASSERT_EQ(DosDelete((std::string("C:\\dir\\") + step.name).c_str()), NO_ERROR);
                }
                break;
            case Who::Here:
                switch (step.op) {
                    case Op::Create:
                        ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)),
                                  0);
                        break;
                    case Op::Remove:
                        ASSERT_EQ(::unlink(path.c_str()), 0);
                        break;
                    case Op::Rename:
                        ASSERT_EQ(::rename(path.c_str(), (dir + "/" + step.to).c_str()), 0);
                        break;
                    case Op::Mkdir:
                        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                        break;
                    case Op::Rmdir:
                        ASSERT_EQ(::rmdir(path.c_str()), 0);
                        break;
                }
                break;
            case Who::Other: {
                const char* ops[] = {"create", "remove", "rename", "mkdir", "rmdir"};
                std::vector<std::string> args = {ops[static_cast<int>(step.op)], step.name};
                if (step.to != nullptr) {
                    args.push_back(step.to);
                }
                otherProcess(dir, args);
                break;
            }
        }
        expectAllAsScanned("dir", probes);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A change right after the index was read leaves the directory's times as they were when
// they are as coarse as a second; it is seen all the same.
TEST_P(NameIndex, AChangeWithinOneTimeStampTickIsSeen) {
    const std::string dir = native("c/dir");
    for (int i = 0; i < 10; ++i) {
        std::string name = "tick" + std::to_string(i);
        expectAsScanned("dir", name);  // read into the index, missing
        if (i % 2 == 0) {
            ASSERT_EQ(::close(::open((dir + "/" + upper(name)).c_str(), O_CREAT | O_WRONLY, 0644)),
                      0);
        } else {
            otherProcess(dir, {"create", upper(name)});
        }
        std::vector<std::string> expected = {upper(name)};
        EXPECT_EQ(indexed("dir", name), expected);
        expectAsScanned("dir", name);
    }
}

// Another's change made between the host's look at the directory and its own change is not
// hidden by the host's own.
TEST_P(NameIndex, AnothersChangeBesideTheHostsOwnIsSeen) {
    const std::string dir = native("c/dir");
    DirectoryRef held = directory("dir");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(indexed("dir", "other").empty());
    ASSERT_EQ(::close(::open((dir + "/Other").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    // The host's own creation, as files.cpp makes it: the call, then the note.
    int fd = ::openat(host::posix::directoryFd(held), "mine", O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    host::posix::noteCreated(held, "mine");
    EXPECT_EQ(indexed("dir", "OTHER"), std::vector<std::string>{"Other"});
    EXPECT_EQ(indexed("dir", "MINE"), std::vector<std::string>{"mine"});
}

TEST_P(NameIndex, ALargeDirectoryWithTwoSpellingsOfOneName) {
    const std::string dir = native("c/dir");
    for (int i = 0; i < 5000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Entry%05d.Dat", i);
        ASSERT_EQ(::close(::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    }
    writeFile("c/dir/Twice", "1");
    writeFile("c/dir/TWICE", "2");
    std::vector<std::string> probes = {"twice", "Twice", "entry05000.dat"};
    for (int i = 0; i < 5000; i += 97) {
        char name[32];
        std::snprintf(name, sizeof name, "ENTRY%05d.DAT", i);
        probes.push_back(name);
    }
    for (const std::string& probe : probes) {
        expectAsScanned("dir", probe);
    }
    ASSERT_EQ(::unlink((dir + "/Twice").c_str()), 0);
    expectAsScanned("dir", "twice");
}

// A directory entered through a symbolic link whose target is replaced where the index keeps
// no directory (outside the drive): resolution follows the link as it is now.
TEST_P(NameIndex, ALinkFollowedAsItIsNow) {
    writeFile("far/x/first", "1");
    ASSERT_EQ(::symlink(native("far/x").c_str(), native("c/dir/Link").c_str()), 0);
    ResolvedPath out;
    ASSERT_EQ(host::resolvePath("C:\\DIR\\LINK\\FIRST", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/dir/Link/first"));
    ASSERT_EQ(::rename(native("far/x").c_str(), native("far/old").c_str()), 0);
    writeFile("far/x/Second", "2");
    ASSERT_EQ(host::resolvePath("C:\\dir\\link\\second", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/dir/Link/Second"));
    EXPECT_EQ(host::resolvePath("C:\\dir\\link\\first", Need::Existing, out), ERROR_FILE_NOT_FOUND);
}

TEST_P(NameIndex, ADirectoryRemovedAndMadeAgainInAnotherCase) {
    writeFile("c/dir/Sub/old", "1");
    hostCreate("C:\\DIR\\SUB\\MINE");
    ResolvedPath out;
    ASSERT_EQ(host::resolvePath("C:\\dir\\sub\\Old", Need::Existing, out), NO_ERROR);
    std::filesystem::remove_all(native("c/dir/Sub"));
    writeFile("c/dir/SUB/new", "2");
    EXPECT_EQ(host::resolvePath("C:\\dir\\sub\\old", Need::Existing, out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(host::resolvePath("C:\\dir\\sub\\mine", Need::Existing, out), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(host::resolvePath("C:\\dir\\sub\\NEW", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/dir/SUB/new"));
    std::filesystem::remove_all(native("c/dir/SUB"));
    EXPECT_EQ(host::resolvePath("C:\\dir\\sub\\new", Need::Existing, out), ERROR_PATH_NOT_FOUND);
}

// With room for three directories and 40 names, more and larger directories are still
// answered right, and the index stays within its limits.
TEST_P(NameIndex, LimitsHoldAndAnswersStayRight) {
    NameIndexSettings settings = settingsFor(GetParam());
    settings.maxDirectories = 3;
    settings.maxNames = 40;
    configure(settings);
    for (int d = 0; d < 6; ++d) {
        for (int f = 0; f < (d == 5 ? 60 : 10); ++f) {
            writeFile("c/dir/D" + std::to_string(d) + "/File" + std::to_string(f), "x");
        }
    }
    for (int round = 0; round < 3; ++round) {
        for (int d = 0; d < 6; ++d) {
            std::string dir = "dir\\D" + std::to_string(d);
            expectAllAsScanned(dir, {"file3", "file55", "missing"});
            auto counters = TestHelper::nameIndexCounters();
            EXPECT_LE(counters.directories, 3U);
            EXPECT_LE(counters.names, 40U);
        }
    }
}

TEST_P(NameIndex, ThreadsCreatingInOneDirectory) {
    constexpr int THREADS = 4;
    constexpr int FILES = 100;
    std::vector<std::thread> threads;
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < FILES; ++i) {
                std::string name = "T" + std::to_string(t) + "-" + std::to_string(i) + ".dat";
                HFILE file = 0;
                ULONG action = 0;
                std::string os2 = "C:\\dir\\" + name;
                if (DosOpen(os2.c_str(), &file, &action, 0, FILE_NORMAL,
                            OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
                    failures[t]++;
                    continue;
                }
                DosClose(file);
                ResolvedPath out;
                if (host::resolvePath(upper(os2).c_str(), Need::Existing, out) != NO_ERROR) {
                    failures[t]++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    for (int t = 0; t < THREADS; ++t) {
        expectAsScanned("dir", "t" + std::to_string(t) + "-7.DAT");
    }
}

// More changes at once than the kernel queues for a watch: the lost ones are made up for
// by reading the directory again.
TEST_P(NameIndex, MoreChangesAtOnceThanTheKernelQueues) {
    long queued = 0;
    if (FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(limit, "%ld", &queued) != 1) {
            queued = 0;
        }
        std::fclose(limit);
    }
    if (queued <= 0 || queued > 100000) {
        GTEST_SKIP() << "no queue limit that a test can exceed";
    }
    const std::string dir = native("c/dir");
    expectAsScanned("dir", "burst0");
    for (long i = 0; i <= queued; ++i) {
        std::string name = dir + "/BURST" + std::to_string(i);
        ASSERT_EQ(::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    }
    ASSERT_EQ(::unlink((dir + "/BURST7").c_str()), 0);
    expectAllAsScanned("dir", {"burst0", "burst7", "burst" + std::to_string(queued)});
}

// A directory that may be searched but not read: a name spelled as its entry is found, any
// other spelling is refused, for the directory cannot be listed to look for it.
TEST_P(NameIndex, ADirectoryThatCannotBeRead) {
    writeFile("c/dir/Locked/Exact", "x");
    ASSERT_EQ(::chmod(native("c/dir/Locked").c_str(), 0311), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    bool dropped = false;
    if (::geteuid() == 0) {
        // Root reads every directory: look as nobody.
        if (::seteuid(65534) != 0) {
            GTEST_SKIP() << "cannot give up root here";
        }
        dropped = true;
    }
    ResolvedPath out;
    APIRET exact = host::resolvePath("C:\\dir\\locked\\Exact", Need::Existing, out);
    std::string found = out.native;
    APIRET otherCase = host::resolvePath("C:\\dir\\locked\\EXACT", Need::Existing, out);
    APIRET missing = host::resolvePath("C:\\dir\\locked\\new", Need::Parent, out);
    if (dropped) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    ::chmod(native("c/dir/Locked").c_str(), 0755);
    EXPECT_EQ(exact, NO_ERROR);
    EXPECT_EQ(found, native("c/dir/Locked/Exact"));
    EXPECT_EQ(otherCase, ERROR_ACCESS_DENIED);
    EXPECT_EQ(missing, ERROR_ACCESS_DENIED);
}

std::string modeName(const testing::TestParamInfo<Mode>& info) {
    static const char* const names[] = {"Watched", "Stamped", "CoarseStamps"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, NameIndex,
                         testing::Values(Mode::Watched, Mode::Stamped, Mode::CoarseStamps),
                         modeName);

class NameIndexUse : public host_test::HostWorld {
  protected:
    void TearDown() override {
        TestHelper::configureNameIndex(NameIndexSettings());
        HostWorld::TearDown();
    }
};

// With watches, a directory is read once however many files the host makes in it, so
// extracting n files costs n lookups, not n^2/2 entries read.
TEST_F(NameIndexUse, ADirectoryIsReadOnceForManyCreations) {
    TestHelper::configureNameIndex(NameIndexSettings());
    makeDir("c/crowd");
    mapDrive('C', native("c"));
    for (int i = 0; i < 2000; ++i) {
        std::string os2 = "C:\\crowd\\File" + std::to_string(i);
        HFILE file = 0;
        ULONG action = 0;
        ASSERT_EQ(DosOpen(os2.c_str(), &file, &action, 0, FILE_NORMAL,
                          OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, nullptr),
                  NO_ERROR);
        ASSERT_EQ(DosClose(file), NO_ERROR);
    }
    ResolvedPath out;
    ASSERT_EQ(host::resolvePath("C:\\CROWD\\FILE1999", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/crowd/File1999"));
    auto counters = TestHelper::nameIndexCounters();
    if (!counters.watching) {
        GTEST_SKIP() << "no kernel watches here: every own change has the directory read again";
    }
    EXPECT_LE(counters.reads, 2U);  // the drive's root and the crowded directory
    EXPECT_EQ(counters.names, 2001U);
}

// Without watches, a directory whose status is old enough and unchanged is not read again;
// once changed, it is.
TEST_F(NameIndexUse, AnUnchangedStatusSparesTheRead) {
    NameIndexSettings settings;
    settings.watches = false;
    settings.stampMarginNs = 0;
    TestHelper::configureNameIndex(settings);
    writeFile("c/dir/File", "x");
    mapDrive('C', native("c"));
    ResolvedPath out;
    ASSERT_EQ(host::resolvePath("C:\\dir\\FILE", Need::Existing, out), NO_ERROR);
    uint64_t reads = TestHelper::nameIndexCounters().reads;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(host::resolvePath("C:\\DIR\\file", Need::Existing, out), NO_ERROR);
    }
    EXPECT_EQ(TestHelper::nameIndexCounters().reads, reads);
    writeFile("c/dir/Second", "y");
    ASSERT_EQ(host::resolvePath("C:\\dir\\SECOND", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(TestHelper::nameIndexCounters().reads, reads + 1);
}

}  // namespace
