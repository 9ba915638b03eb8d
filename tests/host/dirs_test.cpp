// Directories the program makes and removes (DosCreateDir, DosDeleteDir), the fully qualified
// name of a path (DosQueryPathInfo, FIL_QUERYFULLNAME), and the status of an open file
// (crt::fstat).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/crt.h"
#include "host/os2.h"
#include "tests/host/files_fixture.h"

namespace {

namespace fs = std::filesystem;

// Builds a small tree with C: on c and D: on d. The far directory belongs to no drive and is
// reached only through the two links in Work, so a change there shows that a call went through a
// link.
class Dirs : public host_test::HostWorld {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        makeDir("c/Work/Full");
        writeFile("c/Work/Full/inside", "x");
        writeFile("c/Work/File.txt", "x");
        makeDir("c/Work/Empty");
        makeDir("far/target");
        writeFile("far/target/kept", "k");
        ASSERT_EQ(::symlink(native("far/target").c_str(), native("c/Work/Link").c_str()), 0);
        // far/none is not created, so this link has no target; creating a directory through it
        // would make one appear there.
        ASSERT_EQ(::symlink(native("far/none").c_str(), native("c/Work/Dangling").c_str()), 0);
        makeDir("d");
        mapDrive('C', native("c"));
        mapDrive('D', native("d"));
    }

    // lstat reports on a link itself and not on its target. The mask keeps the set-id and sticky
    // bits along with the permissions, so a stray one fails the comparison too.
    mode_t modeOf(const std::string& relative) const {
        struct stat st;
        EXPECT_EQ(::lstat(native(relative).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(Dirs, CreateMakesAPrivateDirectoryAndNeverTakesOverAnEntry) {
    struct Case {
        const char* path;
        APIRET rc;
        const char* made;  // the native directory that must now exist, below the test's
    };
    // A single component of 256 characters, 259 with the drive prefix. The table keeps a pointer
    // into this string, so it has to outlive the loop.
    const std::string tooLong = "C:\\" + std::string(256, 'a');
    const Case cases[] = {
        {"C:\\Work\\New", NO_ERROR, "c/Work/New"},
        {"c:/work/Other/", NO_ERROR, "c/Work/Other"},
        {"C:\\Work\\Empty", ERROR_ACCESS_DENIED, nullptr},  // exists already
        {"C:\\WORK\\EMPTY", ERROR_ACCESS_DENIED, nullptr},  // the same in another case
        {"C:\\Work\\File.txt", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Work\\Link", ERROR_ACCESS_DENIED, nullptr},      // a link is not followed
        {"C:\\Work\\Dangling", ERROR_ACCESS_DENIED, nullptr},  // nor made through
        {"C:\\", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Missing\\New", ERROR_PATH_NOT_FOUND, nullptr},
        {"E:\\New", ERROR_INVALID_DRIVE, nullptr},
        {"C:\\Work\\a|b", ERROR_INVALID_NAME, nullptr},
        {tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DosCreateDir(c.path, nullptr), c.rc);
        if (c.made != nullptr) {
            EXPECT_TRUE(fs::is_directory(native(c.made)));
            EXPECT_EQ(modeOf(c.made), 0700);
        }
    }
    // The refused call on Dangling must not have made the link's target.
    EXPECT_FALSE(fs::exists(native("far/none")));
    EXPECT_TRUE(fs::is_symlink(native("c/Work/Link")));
    EXPECT_EQ(DosCreateDir(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // Any non-null address serves here: the call is expected to refuse extended attributes and to
    // create nothing.
    EAOP2* eas = reinterpret_cast<EAOP2*>(this);
    EXPECT_EQ(DosCreateDir("C:\\Work\\WithEas", eas), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(native("c/Work/WithEas")));
}

TEST_F(Dirs, ACreatedDirectoryIsPrivateWhateverTheUmask) {
    // A umask can only take bits away from the mode passed to mkdir. Under 0277 a request for 0700
    // would end as 0500, so the result has to be 0700 by other means than the request alone.
    for (mode_t mask : {0000, 0002, 0022, 0077, 0277}) {
        SCOPED_TRACE(mask);
        // to_string writes the mask in decimal, so 0022 gives m18 and 0277 gives m191; the names
        // stay distinct.
        std::string name = "m" + std::to_string(mask);
        ::umask(mask);
        ASSERT_EQ(DosCreateDir(("C:\\" + name).c_str(), nullptr), NO_ERROR);
        EXPECT_EQ(modeOf("c/" + name), 0700);
    }
}

TEST_F(Dirs, DeleteRemovesOnlyAnEmptyDirectoryAndFollowsNoLink) {
    struct Case {
        const char* path;
        APIRET rc;
        const char* gone;  // native, below the test's directory
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND and a missing parent
    // ERROR_PATH_NOT_FOUND. Links are refused whether or not they have a target, as are files and
    // the root of a drive.
    const Case cases[] = {
        {"C:\\work\\EMPTY", NO_ERROR, "c/Work/Empty"},
        {"C:\\Work\\Full", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Work\\File.txt", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Work\\Link", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Work\\Dangling", ERROR_ACCESS_DENIED, nullptr},
        {"C:\\Work\\Missing", ERROR_FILE_NOT_FOUND, nullptr},
        {"C:\\Missing\\Sub", ERROR_PATH_NOT_FOUND, nullptr},
        {"C:\\", ERROR_ACCESS_DENIED, nullptr},
        {"E:\\Sub", ERROR_INVALID_DRIVE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DosDeleteDir(c.path), c.rc);
        if (c.gone != nullptr) {
            EXPECT_FALSE(fs::exists(native(c.gone)));
        }
    }
    // The refused calls must have left everything in place, including the directory behind the
    // link and its file.
    EXPECT_EQ(readFile(native("c/Work/Full/inside")), "x");
    EXPECT_EQ(readFile(native("c/Work/File.txt")), "x");
    EXPECT_TRUE(fs::is_symlink(native("c/Work/Link")));
    EXPECT_EQ(readFile(native("far/target/kept")), "k");
    EXPECT_EQ(DosDeleteDir(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Dirs, TheCurrentDirectoryOfAnyDriveIsNotRemoved) {
    makeDir("c/Work/Here");
    makeDir("c/Work/There");
    // D: is current, C:'s current directory is Here; There is current on D: as well, mapped
    // through another name.
    mapDrive('E', native("c/Work"));
    ASSERT_EQ(DosSetCurrentDir("C:\\Work\\Here"), NO_ERROR);
    // E: is mapped to c/Work, so this makes the directory known as C:\Work\There current under
    // another drive letter.
    ASSERT_EQ(DosSetCurrentDir("E:\\There"), NO_ERROR);
    // Drives count from 1 for A:, so 4 is D:. Neither directory is now on the default drive, yet
    // both must stay protected.
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    EXPECT_EQ(DosDeleteDir("C:\\Work\\Here"), ERROR_CURRENT_DIRECTORY);
    // C: is not in this directory, so comparing the path text would miss it; the two names have to
    // be recognized as one directory.
    EXPECT_EQ(DosDeleteDir("C:\\Work\\There"), ERROR_CURRENT_DIRECTORY);
    EXPECT_TRUE(fs::is_directory(native("c/Work/Here")));
    // Once C: has moved up to Work, nothing holds Here any more and the same delete succeeds.
    ASSERT_EQ(DosSetCurrentDir("C:\\Work"), NO_ERROR);
    EXPECT_EQ(DosDeleteDir("C:\\Work\\Here"), NO_ERROR);
    EXPECT_FALSE(fs::exists(native("c/Work/Here")));
}

TEST_F(Dirs, AMadeAndRemovedDirectoryIsSeenAtOnceByTheNameIndex) {
    ASSERT_EQ(DosCreateDir("C:\\Work\\Fresh", nullptr), NO_ERROR);
    HFILE file = 0;
    ULONG action = 0;
    // Uses another case on purpose: the lookup has to find the directory made just before by its
    // new entry, Fresh.
    ASSERT_EQ(DosOpen("C:\\WORK\\FRESH\\F", &file, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    ASSERT_EQ(DosClose(file), NO_ERROR);
    // The file just created makes the directory non-empty, so the delete must fail until that file
    // is gone.
    EXPECT_EQ(DosDeleteDir("C:\\Work\\Fresh"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(DosDelete("C:\\Work\\Fresh\\f"), NO_ERROR);
    EXPECT_EQ(DosDeleteDir("C:\\Work\\fresh"), NO_ERROR);
    FILESTATUS3 status;
    EXPECT_EQ(DosQueryPathInfo("C:\\Work\\Fresh", FIL_STANDARD, &status, sizeof status),
              ERROR_FILE_NOT_FOUND);
    // The new directory gets the spelling of this call; an entry remembered from the removed Fresh
    // would give the old one.
    EXPECT_EQ(DosCreateDir("C:\\Work\\FRESH", nullptr), NO_ERROR);
    EXPECT_TRUE(fs::is_directory(native("c/Work/FRESH")));
}

TEST_F(Dirs, BothCallsAreTracedWithThePathAsGiven) {
    std::string trace = traceToFile();
    EXPECT_EQ(DosCreateDir("c:\\work\\T", nullptr), NO_ERROR);
    // A failed call is traced as well, with its error: this is the second line, with rc 5.
    EXPECT_EQ(DosCreateDir("c:\\work\\T", nullptr), ERROR_ACCESS_DENIED);
    // The path is given with a small t although the directory is T, and the trace must show it as
    // given.
    EXPECT_EQ(DosDeleteDir("c:\\work\\t"), NO_ERROR);
    std::vector<nlohmann::json> lines = traceLines(trace);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0],
              (nlohmann::json{{"event", "create-dir"}, {"path", "c:\\work\\T"}, {"rc", 0}}));
    EXPECT_EQ(lines[1],
              (nlohmann::json{{"event", "create-dir"}, {"path", "c:\\work\\T"}, {"rc", 5}}));
    EXPECT_EQ(lines[2],
              (nlohmann::json{{"event", "delete-dir"}, {"path", "c:\\work\\t"}, {"rc", 0}}));
}

TEST_F(Dirs, TheFullyQualifiedNameOfAPath) {
    ASSERT_EQ(DosSetCurrentDir("C:\\Work"), NO_ERROR);
    // Drive 3 is C:, so paths without a drive letter start from C:\Work.
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    struct Case {
        const char* path;
        APIRET rc;
        const char* full;
    };
    // Components that exist come back in the spelling they have on disk, while a missing last one
    // stays as typed: FULL\new.txt becomes C:\Work\Full\new.txt. A missing directory before the
    // last component is an error.
    const Case cases[] = {
        {"full", NO_ERROR, "C:\\Work\\Full"},
        {"FULL\\new.txt", NO_ERROR, "C:\\Work\\Full\\new.txt"},
        {"..\\work\\.\\file.TXT", NO_ERROR, "C:\\Work\\File.txt"},
        {"\\work", NO_ERROR, "C:\\Work"},
        {"D:", NO_ERROR, "D:\\"},
        {"d:x", NO_ERROR, "D:\\x"},
        {"C:\\Work\\", NO_ERROR, "C:\\Work"},
        {"missing\\x", ERROR_PATH_NOT_FOUND, nullptr},
        {"E:x", ERROR_INVALID_DRIVE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[CCHMAXPATH];
        // With the buffer full of # signs, a result without its terminating zero runs on into them
        // and fails the string comparison.
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(DosQueryPathInfo(c.path, FIL_QUERYFULLNAME, buffer, sizeof buffer), c.rc);
        if (c.full != nullptr) {
            EXPECT_STREQ(buffer, c.full);
        }
    }
    // C:\Work\Full has 12 characters and needs 13 bytes with its terminator, so 12 is just too
    // small and 13 fits exactly.
    char small[12];
    EXPECT_EQ(DosQueryPathInfo("full", FIL_QUERYFULLNAME, small, 12), ERROR_BUFFER_OVERFLOW);
    char exact[13];
    EXPECT_EQ(DosQueryPathInfo("full", FIL_QUERYFULLNAME, exact, 13), NO_ERROR);
    EXPECT_STREQ(exact, "C:\\Work\\Full");
    EXPECT_EQ(DosQueryPathInfo("full", 4, exact, 13), 124U);  // ERROR_INVALID_LEVEL
}

TEST_F(Dirs, FstatTellsOfTheFileAsOpenedNotOfItsNameNow) {
    writeFile("c/Work/owned", "twelve bytes", 0640);
    int handle = crt::sopen("C:\\work\\OWNED", crt::RDONLY | crt::BINARY, crt::DENYWR);
    ASSERT_GT(handle, 0);
    // Another file takes the name meanwhile.
    writeFile("c/Work/other", "x", 0666);
    // Renames behind the program's back: the name now leads to a file of 1 byte, while the handle
    // still refers to the one of 12 bytes with mode 0640.
    ASSERT_EQ(::rename(native("c/Work/other").c_str(), native("c/Work/owned").c_str()), 0);
    crt::FileStatus status{};
    ASSERT_EQ(crt::fstat(handle, &status), 0);
    EXPECT_EQ(status.mode & 07777, 0640U);
    EXPECT_EQ(status.mode & crt::IFMT, static_cast<unsigned>(crt::IFREG));
    // 0640 gives the group read access only, so neither of these write bits may appear.
    EXPECT_EQ(status.mode & (crt::IWGRP | crt::IWOTH), 0U);
    EXPECT_EQ(status.uid, static_cast<unsigned>(::geteuid()));
    EXPECT_EQ(status.size, 12);
    EXPECT_EQ(crt::getuid(), static_cast<unsigned>(::geteuid()));
    EXPECT_EQ(crt::close(handle), 0);

    // Cleared first, so that EBADF below can only come from the call on the closed handle.
    errno = 0;
    EXPECT_EQ(crt::fstat(handle, &status), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
