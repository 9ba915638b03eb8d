// Joining paths, the current drive and directory, and deleting the installer's files.
#include "launcher/path_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/result_codes.h"
#include "tests/support/host_kit.h"
#include "tests/support/lx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FileCall;
using testsupport::FileOp;
using testsupport::RecordingFiles;
using testsupport::TempDir;

std::string built(const std::string& dir, const std::string& name) {
    char dest[CCHMAXPATH];
    std::memset(dest, 'x', sizeof dest);
    BuildPath(dest, dir.c_str(), name.c_str());
    return dest;
}

TEST(BuildPath, JoinsWithExactlyOneBackslash) {
    struct Case {
        const char* dir;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\TEMP", "C:\\TEMP\\X.EXE"},
        {"C:\\TEMP\\", "C:\\TEMP\\X.EXE"},
        {"C:\\", "C:\\X.EXE"},
        {"C:", "C:\\X.EXE"},
        {"D:/tmp/", "D:/tmp/\\X.EXE"},  // only the backslash counts as a separator
        {"", "X.EXE"},                  // no directory: the name in the current directory
    };
    for (const Case& c : cases) {
        EXPECT_EQ(built(c.dir, "X.EXE"), c.expected) << c.dir;
    }
}

TEST(BuildPath, RefusesAResultBeyond260BytesWithAnEmptyPath) {
    const std::string name = "TOLVEX.EXE";
    // 248 + backslash + 10 = 259 characters: fits with its terminator.
    EXPECT_EQ(built(std::string(248, 'a'), name), std::string(248, 'a') + "\\" + name);
    EXPECT_EQ(built(std::string(248, 'a') + "\\", name), std::string(248, 'a') + "\\" + name);
    // One more character would need 261 bytes: nothing is written but the terminator, so no
    // shortened path can name another file.
    EXPECT_EQ(built(std::string(249, 'a'), name), "");
    EXPECT_EQ(built(std::string(250, 'a') + "\\", name), "");
    EXPECT_EQ(built("C:\\", std::string(257, 'n')), "");
}

// Answers the drive and directory queries as a host at a given place would, and the changes
// with codes of its own; the file double records the calls.
struct Place {
    APIRET diskRc = NO_ERROR, dirRc = NO_ERROR;
    ULONG drive = 3;
    std::string dir;
    APIRET setDirRc = NO_ERROR, setDiskRc = NO_ERROR;
};

void answerAt(RecordingFiles& files, Place& place) {
    files.hook = [&place](FileCall& call) -> long {
        switch (call.op) {
            case FileOp::DosQueryCurrentDisk:
                if (place.diskRc != NO_ERROR) {
                    return place.diskRc;
                }
                *call.number = place.drive;
                *static_cast<PULONG>(call.buffer) = 0x3FFFFFF;
                return NO_ERROR;
            case FileOp::DosQueryCurrentDir:
                if (place.dirRc != NO_ERROR) {
                    return place.dirRc;
                }
                std::memcpy(call.buffer, place.dir.c_str(), place.dir.size() + 1);
                return NO_ERROR;
            case FileOp::DosSetDefaultDisk:
                return place.setDiskRc;
            case FileOp::DosSetCurrentDir:
                return place.setDirRc;
            default:
                return call.proceed();
        }
    };
}

TEST(QueryCurrentDrivePath, GivesDriveAndDirectory) {
    RecordingFiles files(host::fileService());
    Place fake;
    answerAt(files, fake);
    host::ScopedService<host::FileService> guard(files);
    char buffer[CCHMAXPATH];

    fake.drive = 4;
    fake.dir = "";
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\");  // a root: the backslash alone

    fake.drive = 3;
    fake.dir = "TEMP\\WORK";
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "C:\\TEMP\\WORK");
    // The current drive's directory, into the 257 bytes behind "C:\".
    EXPECT_EQ(files.dirDrives, (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(files.dirRooms, (std::vector<ULONG>{257, 257}));
}

TEST(QueryCurrentDrivePath, FailuresAreReturnedUnchanged) {
    RecordingFiles files(host::fileService());
    Place fake;
    answerAt(files, fake);
    host::ScopedService<host::FileService> guard(files);
    char buffer[CCHMAXPATH] = "untouched";

    fake.diskRc = ERROR_INVALID_DRIVE;
    EXPECT_EQ(QueryCurrentDrivePath(buffer), ERROR_INVALID_DRIVE);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_TRUE(files.dirDrives.empty());

    fake.diskRc = NO_ERROR;
    fake.dirRc = ERROR_PATH_NOT_FOUND;
    EXPECT_EQ(QueryCurrentDrivePath(buffer), ERROR_PATH_NOT_FOUND);
    EXPECT_STREQ(buffer, "C:\\");  // a string still, not "C:\" and stale bytes
}

TEST(ChangeDrivePath, SetsTheDriveOnlyForADriveQualifiedPath) {
    struct Case {
        const char* dir;
        std::vector<ULONG> disks;
    };
    const Case cases[] = {
        {"d:\\temp", {4}}, {"D:\\temp", {4}}, {"c:", {3}}, {"\\temp", {}},
        {"temp", {}},      {"", {}},  // the host is asked to set an empty directory
    };
    for (const Case& c : cases) {
        RecordingFiles files(host::fileService());
        Place fake;
        answerAt(files, fake);
        host::ScopedService<host::FileService> guard(files);
        fake.setDirRc = 123;
        EXPECT_EQ(ChangeDrivePath(c.dir), 123U) << c.dir;
        EXPECT_EQ(files.defaultDisks, c.disks) << c.dir;
        EXPECT_EQ(files.setDirs, std::vector<std::string>{c.dir}) << c.dir;
    }
}

TEST(ChangeDrivePath, IgnoresAFailedDriveChangeAndRefusesNull) {
    RecordingFiles files(host::fileService());
    Place fake;
    answerAt(files, fake);
    host::ScopedService<host::FileService> guard(files);
    fake.setDiskRc = ERROR_INVALID_DRIVE;
    EXPECT_EQ(ChangeDrivePath("q:\\x"), NO_ERROR);
    EXPECT_EQ(files.setDirs, std::vector<std::string>{"q:\\x"});

    EXPECT_EQ(ChangeDrivePath(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(files.setDirs.size(), 1U);
}

bool exists(const TempDir& dir, const char* name) {
    return std::filesystem::exists(dir.file(name));
}

TEST(DeleteFilesIn, StopsAtTheFirstFailure) {
    TempDir dir;
    for (ULONG i = 0; i < INSTALLER_FILE_COUNT; i++) {
        if (i != 1) {  // the second file, tvxrtl.dll, is missing
            ASSERT_TRUE(lxfixture::writeFile(dir.file(InstallerFiles[i]), {1, 2, 3}));
        }
    }
    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);

    EXPECT_EQ(DeleteFilesIn(dir.path().c_str(), InstallerFiles, INSTALLER_FILE_COUNT),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(files.deletes,
              (std::vector<std::string>{dir.path() + "\\tolvex.exe", dir.path() + "\\tvxrtl.dll"}));
    EXPECT_FALSE(exists(dir, "tolvex.exe"));
    EXPECT_TRUE(exists(dir, "tolvex.hlp"));
    EXPECT_TRUE(exists(dir, "tolvex.tmf"));
    EXPECT_TRUE(exists(dir, "tolvex.ini"));
}

TEST(DeleteFilesIn, DeletesEveryFileAndNothingForACountOfZero) {
    TempDir dir;
    for (const char* name : InstallerFiles) {
        ASSERT_TRUE(lxfixture::writeFile(dir.file(name), {1}));
    }
    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);

    EXPECT_EQ(DeleteFilesIn(dir.path().c_str(), InstallerFiles, 0), NO_ERROR);
    EXPECT_TRUE(files.deletes.empty());

    // With a trailing backslash the names follow it directly.
    EXPECT_EQ(DeleteFilesIn((dir.path() + "\\").c_str(), InstallerFiles, INSTALLER_FILE_COUNT),
              NO_ERROR);
    EXPECT_EQ(files.deletes.size(), INSTALLER_FILE_COUNT);
    EXPECT_EQ(files.deletes[0], dir.path() + "\\tolvex.exe");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DeleteFilesIn, ATooLongPathDeletesNothing) {
    TempDir dir;
    // 255 characters: joined with a name, more than the 259 a path may have.
    std::string longDir = dir.path() + "\\" + std::string(255 - dir.path().size() - 1, 'd');
    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);
    EXPECT_NE(DeleteFilesIn(longDir.c_str(), InstallerFiles, 1), NO_ERROR);
    EXPECT_EQ(files.deletes, std::vector<std::string>{""});
}

}  // namespace

// On the real host, with drive D: mapped to a private directory.
class DriveTest : public testing::Test {
  protected:
    TempDir root;
    std::filesystem::path startDir = std::filesystem::current_path();
    testsupport::ScopedEnv driveD{"OS2_DRIVE_D", root.path().c_str()};

    void SetUp() override {
        std::filesystem::create_directory(root.path() + "/Work");
        testsupport::HostHooks::reloadDriveMap();
    }
    void TearDown() override {
        std::filesystem::current_path(startDir);
        unsetenv("OS2_DRIVE_D");
        testsupport::HostHooks::reloadDriveMap();
    }
};

TEST_F(DriveTest, ChangeAndQueryTheCurrentDrivePath) {
    char buffer[CCHMAXPATH];
    ASSERT_EQ(ChangeDrivePath("d:\\"), NO_ERROR);
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\");  // the root: one backslash and nothing else

    ASSERT_EQ(ChangeDrivePath("d:\\work"), NO_ERROR);
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\Work");

    // Without a drive only the directory changes; the drive stays D:.
    ASSERT_EQ(ChangeDrivePath("\\"), NO_ERROR);
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\");

    // A missing directory gives the host's code; an unmapped drive is not looked at, and the
    // directory is then looked for there.
    EXPECT_EQ(ChangeDrivePath("d:\\missing"), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(ChangeDrivePath("q:\\"), NO_ERROR);
    EXPECT_NE(ChangeDrivePath(""), NO_ERROR);
    ASSERT_EQ(QueryCurrentDrivePath(buffer), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\");
}
