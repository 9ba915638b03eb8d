// Path resolution, the drive map and per-drive current directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/native.h"
#include "host/os2.h"
#include "host/posix/testing.h"
#include "tests/host/files_fixture.h"

namespace {

using host::Need;
using host::ResolvedPath;
using host::resolvePath;

// Fixture with two small trees below the test directory, c and d, mapped as drives C: and D:. The
// names are stored in mixed case, so a test that asks in another case can tell whether the answer
// carries the spelling on disk or the one it was given.
class Paths : public host_test::HostWorld {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        writeFile("c/Dir/Sub/File.TXT", "x");
        makeDir("c/dir2");
        // Foo and FOO must stay two files, which takes a case-sensitive file system. If the second
        // write replaced the first, the rows that expect ERROR_ACCESS_DENIED for an ambiguous name
        // would find a single match.
        writeFile("c/amb/Foo", "1");
        writeFile("c/amb/FOO", "2");
        writeFile("c/amb/foo.txt", "3");
        writeFile("d/x.txt", "d");
        mapDrive('C', native("c"));
        mapDrive('D', native("d"));
    }
};

// One row of the table: path, need and wildcards go into resolvePath, and rc is its answer. The
// last three fields are compared only when rc is 0, so failing rows fill them with empty strings
// and false.
struct Case {
    const char* path;
    Need need;
    bool wildcards;
    APIRET rc;
    const char* os2;     // expected OS/2 form when rc is 0
    const char* native;  // expected native form below the test directory
    bool exists;
};

TEST_F(Paths, ResolvesATableOfPaths) {
    const std::string c255(255, 'a');
    const std::string c256(256, 'a');
    // 3 characters of root plus 257 make 260, one more than the longest path accepted further
    // down.
    const std::string long260 = "C:\\" + std::string(257, 'a');
    // 3 plus 256 is 259, a length allowed for a whole path, so only the 256-character component
    // can be the cause of the refusal.
    const std::string component256 = "C:\\" + c256;
    // Rows without a drive letter rely on C: being the current drive, at its root. A ".." is
    // settled on the text before the disk is consulted: "C:\nothing\..\Dir" succeeds though
    // "nothing" does not exist, and ".." at the root stays there. Wildcards pass only when asked
    // for and only in the last component. The rows hold plain pointers, so the long strings above
    // must outlive the table.
    const Case cases[] = {
        {"C:\\Dir\\Sub\\File.TXT", Need::Existing, false, 0, "C:\\Dir\\Sub\\File.TXT",
         "c/Dir/Sub/File.TXT", true},
        {"c:/dir/sub/file.txt", Need::Existing, false, 0, "C:\\Dir\\Sub\\File.TXT",
         "c/Dir/Sub/File.TXT", true},
        {"C:\\DIR/sub\\", Need::Existing, false, 0, "C:\\Dir\\Sub", "c/Dir/Sub", true},
        {"\\Dir\\.\\Sub\\..\\Sub\\File.txt", Need::Existing, false, 0, "C:\\Dir\\Sub\\File.TXT",
         "c/Dir/Sub/File.TXT", true},
        {"C:\\..\\..\\Dir", Need::Existing, false, 0, "C:\\Dir", "c/Dir", true},
        {"C:\\nothing\\..\\Dir", Need::Existing, false, 0, "C:\\Dir", "c/Dir", true},
        {"C:\\", Need::Existing, false, 0, "C:\\", "c", true},
        {"C:", Need::Existing, false, 0, "C:\\", "c", true},
        {"D:x.txt", Need::Existing, false, 0, "D:\\x.txt", "d/x.txt", true},
        {"d:\\X.TXT", Need::Existing, false, 0, "D:\\x.txt", "d/x.txt", true},
        {"C:\\Dir\\new.txt", Need::Existing, false, ERROR_FILE_NOT_FOUND, "", "", false},
        {"C:\\Dir\\new.txt", Need::Parent, false, 0, "C:\\Dir\\new.txt", "c/Dir/new.txt", false},
        {"C:\\nodir\\f", Need::Parent, false, ERROR_PATH_NOT_FOUND, "", "", false},
        {"C:\\nodir\\f", Need::Existing, false, ERROR_PATH_NOT_FOUND, "", "", false},
        {"C:\\Dir\\Sub\\File.TXT\\x", Need::Parent, false, ERROR_PATH_NOT_FOUND, "", "", false},
        {"E:\\x", Need::Parent, false, ERROR_INVALID_DRIVE, "", "", false},
        {"e:", Need::Existing, false, ERROR_INVALID_DRIVE, "", "", false},
        {"", Need::Existing, false, ERROR_PATH_NOT_FOUND, "", "", false},
        {long260.c_str(), Need::Parent, false, ERROR_FILENAME_EXCED_RANGE, "", "", false},
        {component256.c_str(), Need::Parent, false, ERROR_FILENAME_EXCED_RANGE, "", "", false},
        {"C:\\a\"b", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\a<b", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\a>b", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\a|b", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\a\x01"
         "b",
         Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\Dir\\*.txt", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\Dir\\fil?", Need::Parent, false, ERROR_INVALID_NAME, "", "", false},
        {"C:\\Dir\\*.txt", Need::Parent, true, 0, "C:\\Dir\\*.txt", "c/Dir/*.txt", false},
        {"C:\\D*\\x", Need::Parent, true, ERROR_INVALID_NAME, "", "", false},
        {"C:\\amb\\foo", Need::Parent, false, ERROR_ACCESS_DENIED, "", "", false},
        {"C:\\AMB\\foo\\x", Need::Parent, false, ERROR_ACCESS_DENIED, "", "", false},
        // Two entries that differ only in case: neither is taken, not even the one spelled
        // exactly as asked (one of them could be written and the other one started).
        {"C:\\amb\\Foo", Need::Existing, false, ERROR_ACCESS_DENIED, "", "", false},
        {"C:\\amb\\FOO", Need::Parent, false, ERROR_ACCESS_DENIED, "", "", false},
        {"C:\\amb\\FOO.TXT", Need::Existing, false, 0, "C:\\amb\\foo.txt", "c/amb/foo.txt", true},
    };
    for (const Case& c : cases) {
        // All rows share the assertions below, so the path is attached to a failure to show which
        // row it came from.
        SCOPED_TRACE(c.path);
        // A new result for each row keeps values of an earlier success from satisfying a later
        // comparison.
        ResolvedPath out;
        ASSERT_EQ(resolvePath(c.path, c.need, out, c.wildcards), c.rc);
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(out.os2, c.os2);
            EXPECT_EQ(out.native, native(c.native));
            EXPECT_EQ(out.exists, c.exists);
        }
    }

    // The limits themselves are allowed.
    ResolvedPath out;
    // A component of exactly 255 characters, 258 with the root.
    EXPECT_EQ(resolvePath(("C:\\" + c255).c_str(), Need::Parent, out), NO_ERROR);
    makeDir("c/" + std::string(100, 'b'));
    // 3 + 100 + 1 + 155 = 259. The length is split over two components because a single one would
    // need 256 characters and break the component limit instead. The first must exist, since
    // Need::Parent refuses a missing parent.
    const std::string long259 = "C:\\" + std::string(100, 'b') + "\\" + std::string(155, 'c');
    ASSERT_EQ(long259.size(), 259U);
    EXPECT_EQ(resolvePath(long259.c_str(), Need::Parent, out), NO_ERROR);
    // A relative path that becomes too long once qualified is refused too.
    makeDir("c/" + std::string(200, 'q'));
    ASSERT_EQ(DosSetCurrentDir(("C:\\" + std::string(200, 'q')).c_str()), NO_ERROR);
    // The argument itself has only 102 characters. Joined to C:'s current directory it becomes 3 +
    // 200 + 1 + 100 = 304, so the limit has to be checked on the qualified path.
    EXPECT_EQ(resolvePath(("C:" + std::string(100, 'r')).c_str(), Need::Parent, out),
              ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(Paths, RelativePathsFollowTheCurrentDirectoryOfTheirDrive) {
    // Drives are numbered from 1 for A:, so 3 is C: and 4 is D:.
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    // Given in the wrong case on purpose: the answers below must show the stored spelling,
    // Dir\Sub.
    ASSERT_EQ(DosSetCurrentDir("C:\\dir\\SUB"), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("D:\\"), NO_ERROR);
    ResolvedPath out;
    ASSERT_EQ(resolvePath("file.txt", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.os2, "C:\\Dir\\Sub\\File.TXT");
    // Two steps up from C:\Dir\Sub reach the root, and dir2 is then looked up there.
    ASSERT_EQ(resolvePath("..\\..\\dir2", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.os2, "C:\\dir2");
    // A drive letter without a backslash after it is relative to that drive's current directory,
    // not to its root.
    ASSERT_EQ(resolvePath("C:file.txt", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/Dir/Sub/File.TXT"));
    ASSERT_EQ(resolvePath("D:x.txt", Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.os2, "D:\\x.txt");
    // The test makes no chdir call, so this directory comes from the current drive and its
    // directory as set through the Dos calls.
    EXPECT_EQ(host::currentNativeDirectory(), native("c/Dir/Sub"));
}

TEST_F(Paths, NativeToOs2UsesTheLongestMappedPrefix) {
    // E: now lies inside the tree of C:, so a file below c/Dir can be named on both drives.
    mapDrive('E', native("c/Dir"));
    std::string os2;
    ASSERT_EQ(host::nativeToOs2(native("c/Dir/Sub/File.TXT"), os2), NO_ERROR);
    // c/Dir is the longer of the two matching prefixes, which leaves Sub/File.TXT to follow E:.
    EXPECT_EQ(os2, "E:\\Sub\\File.TXT");
    // dir2 begins like Dir only when case is ignored, and it is a different directory, so C: is
    // the drive that holds it.
    ASSERT_EQ(host::nativeToOs2(native("c/dir2"), os2), NO_ERROR);
    EXPECT_EQ(os2, "C:\\dir2");
    ASSERT_EQ(host::nativeToOs2(native("d"), os2), NO_ERROR);
    // A drive's own directory becomes its root, with the backslash kept.
    EXPECT_EQ(os2, "D:\\");
    // Doubled slashes and "." components vanish from the result.
    ASSERT_EQ(host::nativeToOs2(native("d//./x.txt"), os2), NO_ERROR);
    EXPECT_EQ(os2, "D:\\x.txt");
    // A sibling that merely shares the prefix's characters is not on the drive.
    EXPECT_EQ(host::nativeToOs2(native("dd"), os2), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(host::nativeToOs2("relative/x", os2), ERROR_PATH_NOT_FOUND);

    // The default map: C: is the root, so a native path is an OS/2 path on C:.
    ::unsetenv("OS2_DRIVE_C");
    ::unsetenv("OS2_DRIVE_D");
    ::unsetenv("OS2_DRIVE_E");
    // The reload has to follow the unsetenv calls, so that the map is built without those
    // settings.
    host::posix::TestHelper::reloadDriveMap();
    // This test never creates the path: the conversion does not require it to exist.
    ASSERT_EQ(host::nativeToOs2("/tmp/a b", os2), NO_ERROR);
    EXPECT_EQ(os2, "C:\\tmp\\a b");
    ResolvedPath out;
    // The native path starts with a slash and has no drive letter, so it is taken from the root of
    // the current drive. With C: at "/", that leads back to the same directory.
    ASSERT_EQ(resolvePath(native("c/Dir").c_str(), Need::Existing, out), NO_ERROR);
    EXPECT_EQ(out.native, native("c/Dir"));
}

TEST_F(Paths, StartsOnTheDriveThatHoldsTheWorkingDirectory) {
    mapDrive('E', native("d"));
    makeDir("c/Dir/Sub/deeper");
    // The working directory must be changed before the reload, which derives the starting drive
    // and directory from it.
    ASSERT_EQ(::chdir(native("c/Dir/Sub/deeper").c_str()), 0);
    host::posix::TestHelper::reloadDriveMap();
    ULONG disk = 0;
    ULONG map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    EXPECT_EQ(disk, 3U);
    // Bit 0 stands for A:, so C:, D: and E: set bits 2, 3 and 4, together 0x1C.
    EXPECT_EQ(map, (1U << 2) | (1U << 3) | (1U << 4));
    BYTE buffer[260];
    ULONG size = sizeof buffer;
    // Drive 0 means the current drive. The answer has neither drive letter nor leading backslash.
    ASSERT_EQ(DosQueryCurrentDir(0, buffer, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Dir\\Sub\\deeper");
    // The size is both input and output, so it is set again before the next call.
    size = sizeof buffer;
    ASSERT_EQ(DosQueryCurrentDir(4, buffer, &size), NO_ERROR);
    // D: does not hold the working directory and starts at its root, which is reported as an empty
    // string.
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "");
    EXPECT_EQ(host::currentNativeDirectory(), native("c/Dir/Sub/deeper"));

    // Outside every drive: C: (when mapped) at its root.
    ASSERT_EQ(::chdir("/"), 0);
    host::posix::TestHelper::reloadDriveMap();
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    EXPECT_EQ(disk, 3U);
    EXPECT_EQ(host::currentNativeDirectory(), native("c"));
}

TEST_F(Paths, DriveAndDirectoryChanges) {
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    // Setting a directory on another drive leaves the current drive alone.
    ASSERT_EQ(DosSetCurrentDir("c:\\DIR"), NO_ERROR);
    ULONG disk = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, nullptr), NO_ERROR);
    // Still D:, although the path just set named C:.
    EXPECT_EQ(disk, 4U);
    BYTE buffer[260];
    ULONG size = sizeof buffer;
    ASSERT_EQ(DosQueryCurrentDir(3, buffer, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Dir");
    size = sizeof buffer;
    ASSERT_EQ(DosQueryCurrentDir(0, buffer, &size), NO_ERROR);
    // D: is still at its root: the change went to C: alone.
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "");

    // A directory without drive is one of the current drive.
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    // Resolved from C:\Dir, which was set while D: was current: a drive keeps its directory while
    // another one is in use.
    ASSERT_EQ(DosSetCurrentDir("Sub"), NO_ERROR);
    size = sizeof buffer;
    ASSERT_EQ(DosQueryCurrentDir(0, buffer, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Dir\\Sub");

    // Too small a buffer: the size needed, terminator included.
    size = 7;
    EXPECT_EQ(DosQueryCurrentDir(0, buffer, &size), ERROR_BUFFER_OVERFLOW);
    // Dir\Sub has 7 characters, and the terminator makes 8. The next call succeeds with exactly
    // that size.
    EXPECT_EQ(size, 8U);
    size = 8;
    EXPECT_EQ(DosQueryCurrentDir(0, buffer, &size), NO_ERROR);

    // Refusals leave everything as it was.
    EXPECT_EQ(DosSetDefaultDisk(5), ERROR_INVALID_DRIVE);
    // Zero means the current drive when a directory is queried, but here it is no drive at all.
    // Valid numbers end at 26 for Z:, so 27 is refused too.
    EXPECT_EQ(DosSetDefaultDisk(0), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetDefaultDisk(27), ERROR_INVALID_DRIVE);
    // The file exists, but it is not a directory and so cannot become the current one.
    EXPECT_EQ(DosSetCurrentDir("C:\\Dir\\Sub\\File.TXT"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("C:\\missing"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("Q:\\"), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetCurrentDir(""), ERROR_PATH_NOT_FOUND);
    size = sizeof buffer;
    EXPECT_EQ(DosQueryCurrentDir(5, buffer, &size), ERROR_INVALID_DRIVE);
    ASSERT_EQ(DosQueryCurrentDisk(&disk, nullptr), NO_ERROR);
    EXPECT_EQ(disk, 3U);
    size = sizeof buffer;
    ASSERT_EQ(DosQueryCurrentDir(0, buffer, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Dir\\Sub");
    // The process's own working directory is never touched.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_NE(std::string(cwd), native("c/Dir/Sub"));
}

TEST_F(Paths, ErrnoMapping) {
    // Several errno values may share one answer, such as ENOSPC and EDQUOT, so the mapping cannot
    // be reversed.
    const std::pair<int, APIRET> table[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_ACCESS_DENIED},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EAGAIN, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_FILE_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EBADF, ERROR_INVALID_HANDLE},
    };
    for (const auto& [error, rc] : table) {
        // A mismatch does not stop the loop, and the errno value printed with it names the row.
        EXPECT_EQ(host::errnoToApiret(error), rc) << error;
    }
}

}  // namespace
