// The private run directory on the real host: made fresh and private in the temporary
// directory, held by its locked marker, reached through its handle, emptied of exactly what
// was written into it without following links, and the leftovers of killed runs swept away,
// only this user's and only those whose run is gone.
// Drive X: is a private directory; X:\TMP stands for the temporary directory.
#include "launcher/run_directory.h"

#include <fcntl.h>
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
        fs::permissions(tmp, fs::perms::owner_all);
        fs::create_directory(root / "START");
        HostHooks::reloadDriveMap();
        ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
    }

    // A run directory as a killed stub leaves it: its marker listing the copy's files, those
    // files, and one the installer left.
    fs::path leftover(const std::string& name, bool marker = true) {
        fs::path dir = tmp / name;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        if (marker) {
            writeText(dir / RUN_MARKER_NAME, "tolvex.exe\nTVXRTL.DLL\n");
        }
        writeText(dir / "TOLVEX.EXE", "copy");
        writeText(dir / "tvxrtl.dll", "copy");
        return dir;
    }
};

// Whether someone holds the marker's lock, as a sweep asks.
bool held(const fs::path& marker) {
    int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    bool taken = ::fcntl(fd, F_OFD_SETLK, &lock) != 0;
    ::close(fd);
    return taken;
}

TEST_F(RunDirectoryTest, AFreshPrivateDirectoryHeldByItsMarker) {
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    std::string name = std::string(run.path).substr(7);
    ASSERT_EQ(name.size(), 23U) << run.path;  // TVX, 64 random bits in hex, .RUN
    EXPECT_EQ(name.substr(0, 3), "TVX");
    EXPECT_EQ(name.substr(19), ".RUN");
    EXPECT_EQ(std::string(run.path).substr(0, 7), "X:\\TMP\\");
    fs::path native = tmp / name;
    ASSERT_TRUE(fs::is_directory(native));
    struct stat st {};
    ASSERT_EQ(::lstat(native.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    EXPECT_EQ(entriesIn(native), std::vector<std::string>{RUN_MARKER_NAME});
    EXPECT_TRUE(held(native / RUN_MARKER_NAME));

    // It is reached through its handle: a twin of its name beside it changes nothing, where a
    // path looked up by name would be ambiguous.
    fs::path twin = tmp / ("tvx" + name.substr(3, 16) + ".run");
    fs::create_directory(twin);
    ASSERT_EQ(ChangeDrivePath(run.path), NO_ERROR);
    char current[CCHMAXPATH];
    ASSERT_EQ(QueryCurrentDrivePath(current), NO_ERROR);
    EXPECT_STREQ(current, run.path);
    ASSERT_EQ(RecordRunFile("TOLVEX.EXE"), NO_ERROR);
    HFILE file = NULLHANDLE;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("TOLVEX.EXE", &file, &action, 0, FILE_NORMAL, OPEN_ACTION_CREATE_IF_NEW,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    DosClose(file);
    FILESTATUS3 status;
    std::string full = std::string(run.path) + "\\TOLVEX.EXE";
    EXPECT_EQ(DosQueryPathInfo(full.c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_TRUE(fs::exists(native / "TOLVEX.EXE"));
    EXPECT_TRUE(entriesIn(twin).empty());

    RemoveRunDirectory(&run);
    EXPECT_EQ(run.area, nullptr);
    ASSERT_EQ(QueryCurrentDrivePath(current), NO_ERROR);
    EXPECT_STREQ(current, "X:\\TMP");
    EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{twin.filename().string()});
}

TEST_F(RunDirectoryTest, TheTemporaryDirectoryAsGivenOrAClearFailure) {
    const struct {
        const char* tempDir;
        APIRET rc;
    } cases[] = {
        {"..\\TMP", NO_ERROR},
        {"\\tmp", NO_ERROR},
        {"x:..\\tmp\\", NO_ERROR},
        {"", ERROR_PATH_NOT_FOUND},
        {"X:\\MISSING", ERROR_PATH_NOT_FOUND},
        {"X:\\MISSING\\DEEPER", ERROR_PATH_NOT_FOUND},
        {"X:\\START\\FILE", ERROR_PATH_NOT_FOUND},
        {"Q:\\TMP", ERROR_INVALID_DRIVE},
    };
    writeText(root / "START" / "FILE", "a file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempDir);
        RunDirectory run;
        testing::internal::CaptureStderr();
        APIRET rc = CreateRunDirectory(c.tempDir, &run);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, c.rc);
        if (rc == NO_ERROR) {
            EXPECT_EQ(std::string(run.path).substr(0, 7), "X:\\TMP\\");
            EXPECT_TRUE(said.empty()) << said;
            RemoveRunDirectory(&run);
            EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{});
            ASSERT_EQ(ChangeDrivePath("X:\\START"), NO_ERROR);
        } else {
            EXPECT_EQ(run.area, nullptr);
            // One line: the directory as given, the cause, what to do.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find(std::string("\"") + c.tempDir + "\""), std::string::npos) << said;
            EXPECT_NE(said.find("set TMP"), std::string::npos) << said;
        }
    }
    EXPECT_EQ(entriesIn(root), (std::vector<std::string>{"START", "TMP"}));
}

// Removal takes exactly what was noted, links as links, then the marker; what else is there
// (the installer's own files) stays with the directory.
TEST_F(RunDirectoryTest, RemovalTakesExactlyWhatWasNotedAndFollowsNoLink) {
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    fs::path native = tmp / std::string(run.path).substr(7);
    for (const char* name : {"tolvex.exe", "TVXRTL.DLL", "link-to-file"}) {
        ASSERT_EQ(RecordRunFile(name), NO_ERROR);
    }
    writeText(native / "TOLVEX.EXE", "copy");  // made in another case: the same file
    writeText(native / "TVXRTL.DLL", "copy");
    writeText(native / "INSTALL.LOG", "the installer's");
    fs::create_directory(root / "OUTSIDE");
    writeText(root / "OUTSIDE" / "kept", "kept");
    fs::create_symlink(root / "OUTSIDE" / "kept", native / "link-to-file");

    testing::internal::CaptureStderr();
    RemoveRunDirectory(&run);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(entriesIn(native), std::vector<std::string>{"INSTALL.LOG"});
    EXPECT_EQ(entriesIn(root / "OUTSIDE"), std::vector<std::string>{"kept"});
    EXPECT_NE(said.find(native.string()), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    // The directory left so, without a marker, is no leftover for a later run to take.
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    ClearRunDirectory();
    RemoveRunDirectory(&run);
    EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{native.filename().string()});
}

// A name whose case twin exists is passed over, as is one that exists; after a bounded number
// of tries the failure is clear: 5, one line, and nothing made.
TEST_F(RunDirectoryTest, TakenNamesAndTwinsArePassedOverAFewTimesThenAClearError) {
    struct NameGuard {
        ~NameGuard() { HostHooks::setRunNameBits(nullptr); }
    } restore;
    static uint64_t next = 0;
    HostHooks::setRunNameBits([] { return next++; });
    next = 0;
    fs::create_directory(tmp / "tvx0000000000000000.run");  // a twin of the first
    writeText(tmp / "TVX0000000000000001.RUN", "taken");    // the second exists
    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    EXPECT_STREQ(run.path, "X:\\TMP\\TVX0000000000000002.RUN");
    EXPECT_EQ(next, 3U);
    RemoveRunDirectory(&run);

    HostHooks::setRunNameBits([] { return uint64_t{0}; });  // only the twinned name
    testing::internal::CaptureStderr();
    EXPECT_EQ(CreateRunDirectory("X:\\TMP", &run), ERROR_ACCESS_DENIED);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.area, nullptr);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("no fresh name"), std::string::npos) << said;
    EXPECT_EQ(entriesIn(tmp),
              (std::vector<std::string>{"TVX0000000000000001.RUN", "tvx0000000000000000.run"}));
}

// A later run removes what killed runs left, and only that.
TEST_F(RunDirectoryTest, TheSweepTakesOnlyThisUsersLeftoversWhoseRunIsGone) {
    fs::path dead = leftover("TVX00001.RUN");
    fs::path deadLower = leftover("tvx00002.run");
    fs::path live = leftover("TVX00003.RUN");
    fs::path noMarker = leftover("TVX00004.RUN", false);
    fs::path otherName = leftover("TVY00005.RUN");
    fs::path open = leftover("TVX00009.RUN");
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::path leftBehind = leftover("TVX0000A.RUN");
    writeText(leftBehind / "INSTALL.LOG", "the installer's");
    writeText(tmp / "TVX00006.RUN", "a file of that name");
    fs::path elsewhere = root / "ELSEWHERE";
    fs::create_directory(elsewhere);
    writeText(elsewhere / RUN_MARKER_NAME, "precious\n");
    writeText(elsewhere / "precious", "p");
    fs::create_directory_symlink(elsewhere, tmp / "TVX00007.RUN");
    fs::path linkedMarker = leftover("TVX0000B.RUN", false);
    fs::create_symlink(elsewhere / RUN_MARKER_NAME, linkedMarker / RUN_MARKER_NAME);
    fs::path others;
    if (::geteuid() == 0) {
        others = leftover("TVX00008.RUN");
        ASSERT_EQ(::chown((others / RUN_MARKER_NAME).c_str(), 65534, 65534), 0);
    }
    // A live run, or its installer, holds its marker.
    int holder = ::open((live / RUN_MARKER_NAME).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

    RunDirectory run;
    ASSERT_EQ(CreateRunDirectory("X:\\TMP", &run), NO_ERROR);
    RemoveRunDirectory(&run);
    ::close(holder);

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(deadLower));
    EXPECT_EQ(entriesIn(leftBehind), std::vector<std::string>{"INSTALL.LOG"});
    EXPECT_EQ(entriesIn(live).size(), 3U);
    EXPECT_EQ(entriesIn(noMarker).size(), 2U);
    EXPECT_EQ(entriesIn(otherName).size(), 3U);
    EXPECT_EQ(entriesIn(open).size(), 3U);
    EXPECT_EQ(entriesIn(linkedMarker).size(), 3U);
    EXPECT_TRUE(fs::is_regular_file(tmp / "TVX00006.RUN"));
    EXPECT_TRUE(fs::is_symlink(tmp / "TVX00007.RUN"));
    EXPECT_EQ(entriesIn(elsewhere), (std::vector<std::string>{"TVXRUN.LCK", "precious"}));
    if (!others.empty()) {
        EXPECT_EQ(entriesIn(others).size(), 3U) << "another user's leftover was touched";
    } else {
        std::printf("[   NOTE   ] not root: another user's leftover is not tried\n");
    }
}

}  // namespace
