// The private run directory on the real host: made fresh and private in the temporary
// directory, held by its owner marker, emptied and removed without following links, and the
// leftovers of killed runs swept away, only this user's and only those whose run is gone.
// Drive X: is a private directory; X:\TMP stands for the temporary directory.
#include "launcher/run_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/path_helpers.h"
#include "tests/support/host_kit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileCall;
using testsupport::FileOp;
using testsupport::HostHooks;
using testsupport::RecordingFiles;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct DriveMapRestore {
    ~DriveMapRestore() { HostHooks::reloadDriveMap(); }
};

std::vector<std::string> entriesIn(const fs::path& dir) {
    return testsupport::entryNames(dir.string());
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class RunDirectoryTest : public testing::Test {
  protected:
    TempDir rootDir;
    fs::path root = rootDir.path();
    fs::path tmp = root / "TMP";
    DriveMapRestore restoreMap;
    ScopedEnv driveX{"OS2_DRIVE_X", root.c_str()};
    ScopedEnv trace{"OS2_TRACE", nullptr};

    void SetUp() override {
        fs::create_directory(tmp);
        fs::create_directory(root / "START");
        HostHooks::reloadDriveMap();
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
    }

    // A run directory as a killed stub leaves it: its marker and a few files.
    fs::path leftover(const std::string& name, bool marker = true) {
        fs::path dir = tmp / name;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        if (marker) {
            writeText(dir / RUN_OWNER_FILE, "12345\n");
        }
        writeText(dir / "tolvex.exe", "copy");
        writeText(dir / ".hidden", "copy");
        return dir;
    }
};

TEST_F(RunDirectoryTest, AFreshPrivateDirectoryHeldByItsMarker) {
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    EXPECT_STREQ(run.tempDir, "X:\\TMP");
    std::string name = std::string(run.path).substr(7);
    ASSERT_EQ(name.size(), 12U) << run.path;  // TVXnnnnn.RUN: a name FAT holds too
    EXPECT_EQ(name.substr(0, 3), "TVX");
    EXPECT_EQ(name.substr(8), ".RUN");
    EXPECT_EQ(std::string(run.path).substr(0, 7), "X:\\TMP\\");
    fs::path native = tmp / name;
    ASSERT_TRUE(fs::is_directory(native));
    struct stat st {};
    ASSERT_EQ(::stat(native.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    EXPECT_EQ(entriesIn(native), std::vector<std::string>{RUN_OWNER_FILE});
    EXPECT_NE(run.owner, NULLHANDLE);

    // Held: nobody else opens the marker, so no sweep takes the directory.
    std::string marker = std::string(run.path) + "\\" + RUN_OWNER_FILE;
    HFILE other = NULLHANDLE;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(marker.c_str(), &other, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              ERROR_SHARING_VIOLATION);
    SweepRunDirectories(run.tempDir);
    EXPECT_TRUE(fs::is_directory(native));

    // A second run gets a directory of its own.
    RunDirectory second;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP\\", &second), NO_ERROR);
    EXPECT_STRNE(second.path, run.path);
    RemoveRunDirectory(&second);
    RemoveRunDirectory(&run);
    EXPECT_EQ(run.owner, NULLHANDLE);
    EXPECT_TRUE(entriesIn(tmp).empty());
}

TEST_F(RunDirectoryTest, TheTemporaryDirectoryIsMadeAbsoluteOnce) {
    const struct {
        const char* tempDir;
        APIRET rc;
        const char* qualified;
    } cases[] = {
        {"..\\TMP", NO_ERROR, "X:\\TMP"},
        {"\\tmp", NO_ERROR, "X:\\TMP"},
        {"x:..\\tmp\\", NO_ERROR, "X:\\TMP"},
        {"", ERROR_PATH_NOT_FOUND, nullptr},
        {"X:\\MISSING", ERROR_PATH_NOT_FOUND, nullptr},
        {"X:\\MISSING\\DEEPER", ERROR_PATH_NOT_FOUND, nullptr},
        {"Q:\\TMP", ERROR_INVALID_DRIVE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempDir);
        RunDirectory run;
        ASSERT_EQ(CreateRunDirectory(c.tempDir, &run), c.rc);
        if (c.qualified != nullptr) {
            EXPECT_STREQ(run.tempDir, c.qualified);
            // The directory is where the name led from the start directory, also when the
            // current directory changes.
            ASSERT_EQ(ChangeDrivePath(run.path), NO_ERROR);
            RemoveRunDirectory(&run);
            EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{});
            ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
        } else {
            EXPECT_EQ(run.owner, NULLHANDLE);
            EXPECT_FALSE(fs::exists(root / "MISSING"));
        }
    }
    EXPECT_EQ(entriesIn(root), (std::vector<std::string>{"START", "TMP"}));
}

// An entry that exists under the name chosen is never used: the next name is tried, and when
// none can be made nothing is left behind.
TEST_F(RunDirectoryTest, AnExistingEntryIsNeverUsed) {
    RecordingFiles files(host::fileService());
    int refused = 0;
    int refuse = 3;
    files.hook = [&](FileCall& call) -> long {
        if (call.op == FileOp::DosCreateDir && refused < refuse) {
            ++refused;
            // Someone else's directory under that name, planted there.
            fs::create_directory(tmp / (std::string(call.path).substr(7)));
            return ERROR_ACCESS_DENIED;
        }
        return call.proceed();
    };
    host::ScopedService<host::FileService> guard(files);
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    ASSERT_EQ(files.dirsCreated.size(), 4U);
    EXPECT_EQ(files.dirsCreated.back(), run.path);
    std::vector<std::string> tried(files.dirsCreated.begin(), files.dirsCreated.end());
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(std::unique(tried.begin(), tried.end()), tried.end()) << "a name tried twice";
    for (size_t i = 0; i + 1 < files.dirsCreated.size(); i++) {
        EXPECT_TRUE(entriesIn(tmp / files.dirsCreated[i].substr(7)).empty());  // untouched
    }
    RemoveRunDirectory(&run);

    // No name can be had at all: 5, and nothing of ours stays.
    refused = 0;
    refuse = 1000;
    fs::remove_all(tmp);
    fs::create_directory(tmp);
    files.dirsCreated.clear();
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), ERROR_ACCESS_DENIED);
    EXPECT_EQ(files.dirsCreated.size(), 32U);
    EXPECT_EQ(run.owner, NULLHANDLE);
    for (const std::string& name : entriesIn(tmp)) {
        EXPECT_TRUE(entriesIn(tmp / name).empty()) << name;
    }
}

TEST_F(RunDirectoryTest, RemovalTakesEveryFileAndFollowsNoLink) {
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    fs::path native = tmp / std::string(run.path).substr(7);
    for (const char* name : {"tolvex.exe", "TVXRTL.DLL", "bulk.dat", ".dotfile", "readme"}) {
        writeText(native / name, name);
    }
    fs::permissions(native / "readme", fs::perms::owner_read);  // read-only: stays
    fs::create_directory(root / "OUTSIDE");
    writeText(root / "OUTSIDE" / "kept", "kept");
    fs::create_symlink(root / "OUTSIDE" / "kept", native / "link-to-file");
    fs::create_directory_symlink(root / "OUTSIDE", native / "link-to-dir");

    ASSERT_EQ(ChangeDrivePath(run.path), NO_ERROR);  // as the worker leaves it
    RemoveRunDirectory(&run);
    char current[CCHMAXPATH];
    ASSERT_EQ(QueryCurrentDrivePath(current), NO_ERROR);
    EXPECT_STREQ(current, "X:\\TMP");
    // What the host refuses to delete stays, and with it the directory; links went as links.
    EXPECT_EQ(entriesIn(native), (std::vector<std::string>{"link-to-dir", "readme"}));
    EXPECT_EQ(entriesIn(root / "OUTSIDE"), std::vector<std::string>{"kept"});

    fs::permissions(native / "readme", fs::perms::owner_all);
    fs::remove(native / "link-to-dir");
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    RemoveRunDirectory(&run);
    // The directory without its marker is not taken for a leftover; the new one went.
    EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{native.filename().string()});
}

// A later run removes what killed runs left, and only that.
TEST_F(RunDirectoryTest, TheSweepTakesOnlyThisUsersLeftoversWhoseRunIsGone) {
    fs::path dead = leftover("TVX00001.RUN");
    fs::path deadLower = leftover("tvx00002.run");
    fs::path held = leftover("TVX00003.RUN");
    fs::path noMarker = leftover("TVX00004.RUN", false);
    fs::path otherName = leftover("TVY00005.RUN");
    writeText(tmp / "TVX00006.RUN", "a file of that name");
    fs::path elsewhere = root / "ELSEWHERE";
    fs::create_directory(elsewhere);
    writeText(elsewhere / "precious", "p");
    fs::create_directory_symlink(elsewhere, tmp / "TVX00007.RUN");
    fs::path others;
    if (::geteuid() == 0) {
        others = leftover("TVX00008.RUN");
        ASSERT_EQ(::chown((others / RUN_OWNER_FILE).c_str(), 65534, 65534), 0);
    }
    // A live run holds its marker.
    HFILE holder = NULLHANDLE;
    ULONG action = 0;
    ASSERT_EQ(
        DosOpen("X:\\TMP\\TVX00003.RUN\\TVXRUN.LCK", &holder, &action, 0, FILE_NORMAL,
                OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT, nullptr),
        NO_ERROR);

    SweepRunDirectories("X:\\TMP");
    DosClose(holder);

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(deadLower));
    EXPECT_EQ(entriesIn(held).size(), 3U);
    EXPECT_EQ(entriesIn(noMarker).size(), 2U);
    EXPECT_EQ(entriesIn(otherName).size(), 3U);
    EXPECT_TRUE(fs::is_regular_file(tmp / "TVX00006.RUN"));
    EXPECT_TRUE(fs::is_symlink(tmp / "TVX00007.RUN"));
    EXPECT_EQ(entriesIn(elsewhere), std::vector<std::string>{"precious"});
    if (!others.empty()) {
        EXPECT_EQ(entriesIn(others).size(), 3U) << "another user's leftover was touched";
    } else {
        std::printf("[   NOTE   ] not root: another user's leftover is not tried\n");
    }
}

}  // namespace
