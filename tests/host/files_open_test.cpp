// DosOpen and the calls on an open handle; path information, deletion and the read-only
// attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "host/crt.h"
#include "host/os2.h"
#include "tests/host/files_fixture.h"

namespace {

// Runs DosOpen, the calls on its handles, DosQueryPathInfo, DosDelete and the crt functions
// against real files in a temporary directory. The tests prepare files by native path below "c",
// reach them through drive C:, and look at the disk again by native path, so that a wrong return
// code and a wrong effect both show. The crt calls and the Dos calls work on the same handles, and
// one test passes a handle from one set to the other. The mode below reads and denies nothing to
// other openers.
constexpr ULONG READ_SHARED = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                              OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
// Pins the numeric value: 0x2000 + 0x0100 + 0x0080 + 0x0040 = 0x21C0, with OPEN_ACCESS_READONLY
// adding no bit.
static_assert(READ_SHARED == 0x21C0);

class Files : public host_test::HostWorld {
  protected:
    void SetUp() override {
        // The base must run first: it creates root_, which native() builds on, and clears the
        // drive letters, which would undo an earlier mapping.
        HostWorld::SetUp();
        makeDir("c");
        mapDrive('C', native("c"));
    }

    // Takes attribute and size in the opposite order to DosOpen, so that both can be left out.
    // Handle and action are zeroed first; a value left by an earlier open therefore cannot pass
    // for a result of this one.
    APIRET open(const char* path, ULONG flags, ULONG mode, HFILE& handle, ULONG& action,
                ULONG attribute = FILE_NORMAL, ULONG size = 0) {
        handle = 0;
        action = 0;
        return DosOpen(path, &handle, &action, size, attribute, flags, mode, nullptr);
    }
};

TEST_F(Files, OpenActionsOnMissingAndExistingFiles) {
    struct Case {
        bool exists;
        ULONG flags;
        APIRET rc;
        ULONG action;
        const char* content;  // afterwards; nullptr: no file
    };
    // The low hex digit of the flags says what to do with an existing file, the next digit what to
    // do with a missing one. In the last three rows, 0x0000 would fail either way, 0x0003 has no
    // valid low digit, and 0x0021 has a valid low digit but not a valid second one. All three are
    // bad parameters, not failed opens.
    const Case cases[] = {
        {false, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, ERROR_OPEN_FAILED, 0,
         nullptr},
        {false, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, 0, FILE_CREATED, ""},
        {false, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, 0, FILE_CREATED, ""},
        {false, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, 0, FILE_CREATED, ""},
        {true, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, 0, FILE_EXISTED, "old"},
        {true, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, 0, FILE_EXISTED, "old"},
        {true, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, 0, FILE_TRUNCATED, ""},
        {true, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, ERROR_OPEN_FAILED, 0, "old"},
        {true, 0x0000, ERROR_INVALID_PARAMETER, 0, "old"},
        {true, 0x0003, ERROR_INVALID_PARAMETER, 0, "old"},
        {true, 0x0021, ERROR_INVALID_PARAMETER, 0, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exists " << c.exists << " flags " << c.flags);
        // Rows share one file name, so the file left by the previous row goes first. The result is
        // ignored because there may be none.
        std::string path = native("c/f.txt");
        ::unlink(path.c_str());
        if (c.exists) {
            writeFile("c/f.txt", "old");
        }
        HFILE handle;
        ULONG action;
        // An unexpected return code ends the whole test here, so later rows do not run.
        ASSERT_EQ(
            open("C:\\f.txt", c.flags, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, handle, action),
            c.rc);
        // A refused open gives no handle to close, and its action is not compared.
        if (c.rc == NO_ERROR) {
            EXPECT_NE(handle, 0U);
            EXPECT_EQ(action, c.action);
            EXPECT_EQ(DosClose(handle), NO_ERROR);
        }
        // Checked after failures too: a refused open must neither create the file nor empty it. In
        // the row with both FAIL_IF_EXISTS and CREATE_IF_NEW, "old" has to survive.
        if (c.content == nullptr) {
            EXPECT_NE(::access(path.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(readFile(path), c.content);
        }
    }
}

TEST_F(Files, RefusesBadArguments) {
    writeFile("c/f", "x");
    HFILE handle;
    ULONG action;
    const ULONG openExisting = OPEN_ACTION_OPEN_IF_EXISTS;
    EXPECT_EQ(open("C:\\f", openExisting, 0x0003 | OPEN_SHARE_DENYNONE, handle, action),
              ERROR_INVALID_PARAMETER);  // no such access
    // OPEN_ACCESS_READONLY is 0, so this mode has no bits at all; a share mode has to be named,
    // there is no default.
    EXPECT_EQ(open("C:\\f", openExisting, OPEN_ACCESS_READONLY, handle, action),
              ERROR_INVALID_PARAMETER);  // no share mode
    EXPECT_EQ(open("C:\\f", openExisting, 0x8000 | OPEN_SHARE_DENYNONE, handle, action),
              ERROR_INVALID_PARAMETER);  // direct disk access
    // The mode is valid here, since a share mode alone means read access; the directory attribute
    // is what gets refused.
    EXPECT_EQ(open("C:\\f", openExisting, OPEN_SHARE_DENYNONE, handle, action, FILE_DIRECTORY),
              ERROR_INVALID_PARAMETER);
    // These two call DosOpen directly because the helper passes valid pointers for handle and
    // action.
    EXPECT_EQ(DosOpen(nullptr, &handle, &action, 0, 0, openExisting, READ_SHARED, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen("C:\\f", nullptr, &action, 0, 0, openExisting, READ_SHARED, nullptr),
              ERROR_INVALID_PARAMETER);
    // Path errors come through unchanged.
    EXPECT_EQ(open("C:\\no\\f", openExisting, READ_SHARED, handle, action), ERROR_PATH_NOT_FOUND);
    // The fixture unsets the drive variables and this class maps C: alone, so Q: leads nowhere.
    EXPECT_EQ(open("Q:\\f", openExisting, READ_SHARED, handle, action), ERROR_INVALID_DRIVE);
    EXPECT_EQ(open("C:\\f*", openExisting, READ_SHARED, handle, action), ERROR_INVALID_NAME);
    // A directory is no file.
    EXPECT_EQ(open("C:\\", openExisting, READ_SHARED, handle, action), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosClose(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(12345), ERROR_INVALID_HANDLE);
}

TEST_F(Files, ReadSeekAndWrite) {
    writeFile("c/data.bin", "0123456789");
    HFILE handle;
    ULONG action;
    // The file on disk is data.bin; drive letter and name are matched without regard to case.
    ASSERT_EQ(open("c:\\DATA.BIN", OPEN_ACTION_OPEN_IF_EXISTS, READ_SHARED, handle, action), 0U);
    char buffer[32] = {};
    // 99 is none of the expected results, so a call that leaves its output alone is noticed.
    ULONG got = 99;
    ULONG at = 99;
    // The position runs through the next calls: 4, then 7 after reading three bytes, 5 after going
    // back two, and 7 again as 10 - 3.
    ASSERT_EQ(DosSetFilePtr(handle, 4, FILE_BEGIN, &at), NO_ERROR);
    EXPECT_EQ(at, 4U);
    ASSERT_EQ(DosRead(handle, buffer, 3, &got), NO_ERROR);
    EXPECT_EQ(got, 3U);
    EXPECT_EQ(std::string(buffer, 3), "456");
    ASSERT_EQ(DosSetFilePtr(handle, -2, FILE_CURRENT, &at), NO_ERROR);
    EXPECT_EQ(at, 5U);
    ASSERT_EQ(DosSetFilePtr(handle, -3, FILE_END, &at), NO_ERROR);
    EXPECT_EQ(at, 7U);
    // A short read at the end is no error.
    ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    EXPECT_EQ(got, 3U);
    // The position is now 10, the end of the file. Reading there still succeeds, and the count of
    // 0 is the sign of the end.
    ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    EXPECT_EQ(got, 0U);
    // A negative position is refused and the position stays.
    EXPECT_EQ(DosSetFilePtr(handle, -11, FILE_END, &at), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(DosSetFilePtr(handle, -1, FILE_BEGIN, &at), ERROR_NEGATIVE_SEEK);
    // Moving by 0 from the current position only asks where it is: still 10 after both refusals.
    ASSERT_EQ(DosSetFilePtr(handle, 0, FILE_CURRENT, &at), NO_ERROR);
    EXPECT_EQ(at, 10U);
    // Origins are 0, 1 and 2 for begin, current and end; 3 is none of them.
    EXPECT_EQ(DosSetFilePtr(handle, 0, 3, &at), ERROR_INVALID_PARAMETER);
    // Opened for reading: no writing.
    ULONG wrote = 0;
    EXPECT_EQ(DosWrite(handle, "x", 1, &wrote), ERROR_ACCESS_DENIED);
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(DosRead(handle, buffer, 1, &got), ERROR_INVALID_HANDLE);

    ASSERT_EQ(open("C:\\data.bin", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, handle, action),
              0U);
    // The file has 10 bytes, and moving past its end is allowed. The write at 12 then leaves bytes
    // 10 and 11 as zeros.
    ASSERT_EQ(DosSetFilePtr(handle, 12, FILE_BEGIN, &at), NO_ERROR);
    ASSERT_EQ(DosWrite(handle, "ab", 2, &wrote), NO_ERROR);
    EXPECT_EQ(wrote, 2U);
    EXPECT_EQ(DosRead(handle, buffer, 1, &got), ERROR_ACCESS_DENIED);
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    // The length is passed because the text holds zero bytes and would otherwise stop at the
    // first: 10 old bytes, 2 zeros and 2 new ones make 14.
    EXPECT_EQ(readFile(native("c/data.bin")), std::string("0123456789\0\0ab", 14));
}

TEST_F(Files, CreatedAndReplacedFilesTakeTheGivenSize) {
    HFILE handle;
    ULONG action;
    // The last argument is the initial size: the file has 100 bytes though nothing is written to
    // it.
    ASSERT_EQ(
        open("C:\\sized", OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
             OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, handle, action, FILE_NORMAL, 100),
        0U);
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    struct stat st;
    ASSERT_EQ(::stat(native("c/sized").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
    // The size is left at its default of 0, so replacing the file cuts it from 100 bytes to none.
    ASSERT_EQ(open("C:\\sized", OPEN_ACTION_REPLACE_IF_EXISTS,
                   OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, handle, action),
              0U);
    EXPECT_EQ(action, FILE_TRUNCATED);
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    ASSERT_EQ(::stat(native("c/sized").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// We run as root here and in CI: the read-only attribute must hold all the same.
TEST_F(Files, ReadOnlyFilesAreNeitherWrittenNorDeleted) {
    // Mode 0444 has no write bit, which is what makes the file read-only to the host.
    std::string path = writeFile("c/ro.txt", "keep", 0444);
    HFILE handle;
    ULONG action;
    for (ULONG access : {OPEN_ACCESS_WRITEONLY, OPEN_ACCESS_READWRITE}) {
        EXPECT_EQ(open("C:\\ro.txt", OPEN_ACTION_OPEN_IF_EXISTS, access | OPEN_SHARE_DENYNONE,
                       handle, action),
                  ERROR_ACCESS_DENIED);
    }
    // Only read access is asked for, but replacing would empty the file, so it is refused as well.
    EXPECT_EQ(open("C:\\ro.txt", OPEN_ACTION_REPLACE_IF_EXISTS, READ_SHARED, handle, action),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("C:\\RO.TXT"), ERROR_ACCESS_DENIED);
    errno = 0;
    EXPECT_EQ(crt::sopen("C:\\ro.txt", crt::RDWR | crt::BINARY, crt::DENYNO), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(crt::sopen("C:\\ro.txt", crt::WRONLY | crt::CREAT | crt::TRUNC, crt::DENYNO), -1);
    // Two of the refused opens asked for replacement or truncation; the content shows that the
    // refusal came before any change.
    EXPECT_EQ(readFile(path), "keep");
    // Reading is fine.
    ASSERT_EQ(open("C:\\ro.txt", OPEN_ACTION_OPEN_IF_EXISTS, READ_SHARED, handle, action), 0U);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    // The attribute is the owner's write bit alone.
    ::chmod(path.c_str(), 0200);
    // With 0200 the owner may write but nobody may read, and the deletion still goes through.
    EXPECT_EQ(DosDelete("C:\\ro.txt"), NO_ERROR);
}

TEST_F(Files, PathInformation) {
    std::string path = writeFile("c/Info.dat", std::string(1234, 'i'), 0644);
    struct tm when {};
    when.tm_year = 2021 - 1900;
    when.tm_mon = 6;
    when.tm_mday = 14;
    when.tm_hour = 13;
    when.tm_min = 45;
    when.tm_sec = 31;
    // Lets mktime work out whether daylight saving time applies, so the local hour stays 13 in
    // whatever zone the test runs.
    when.tm_isdst = -1;
    time_t stamp = std::mktime(&when);
    struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
    // Sets access and write time alike, which the comparison of the two dates below relies on.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);

    FILESTATUS3 status;
    // Fills the structure with a pattern so that fields the call does not set are unlikely to
    // match.
    std::memset(&status, 0xEE, sizeof status);
    ASSERT_EQ(DosQueryPathInfo("C:\\info.DAT", FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(status.cbFile, 1234U);
    EXPECT_GE(status.cbFileAlloc, 0U);
    EXPECT_EQ(status.attrFile, FILE_NORMAL);
    // A packed date counts years from 1980, so 2021 is 41; the month is 7 because tm_mon 6 counts
    // from 0.
    EXPECT_EQ(status.fdateLastWrite.date, (41 << 9) | (7 << 5) | 14);
    // Seconds are stored in steps of two: 31 becomes 15, and the odd second is lost.
    EXPECT_EQ(status.ftimeLastWrite.time, (13 << 11) | (45 << 5) | 15);
    EXPECT_EQ(status.fdateLastAccess.date, status.fdateLastWrite.date);

    ::chmod(path.c_str(), 0444);
    ASSERT_EQ(DosQueryPathInfo("C:\\info.DAT", FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(status.attrFile, FILE_READONLY);
    makeDir("c/.hidden");
    ASSERT_EQ(DosQueryPathInfo("C:\\.hidden", FIL_STANDARD, &status, sizeof status), NO_ERROR);
    // The leading dot makes an entry hidden.
    EXPECT_EQ(status.attrFile, FILE_DIRECTORY | FILE_HIDDEN);
    EXPECT_EQ(status.cbFile, 0U);
    ASSERT_EQ(DosQueryPathInfo("C:\\", FIL_STANDARD, &status, sizeof status), NO_ERROR);
    // Just the directory bit is compared; other attributes of the root are left open.
    EXPECT_EQ(status.attrFile & FILE_DIRECTORY, FILE_DIRECTORY);

    // 23 bytes are too few for FILESTATUS3, and the call refuses instead of filling in a part.
    EXPECT_EQ(DosQueryPathInfo("C:\\info.DAT", FIL_STANDARD, &status, 23), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQueryPathInfo("C:\\missing", FIL_STANDARD, &status, sizeof status),
              ERROR_FILE_NOT_FOUND);
    // A missing last component is a missing file; a missing directory before it is a missing path.
    EXPECT_EQ(DosQueryPathInfo("C:\\missing\\x", FIL_STANDARD, &status, sizeof status),
              ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosQueryPathInfo("C:\\info.DAT", 2, &status, sizeof status), 124U);
    // A dangling link names nothing.
    ASSERT_EQ(::symlink("nowhere", native("c/dangling").c_str()), 0);
    EXPECT_EQ(DosQueryPathInfo("C:\\dangling", FIL_STANDARD, &status, sizeof status),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, DeleteTracesThePathAsGiven) {
    // Tracing must be on before the first DosDelete. The file then holds one line for each of the
    // five calls, failed ones included.
    std::string trace = traceToFile();
    writeFile("c/Gone.txt", "x");
    makeDir("c/adir");
    // The slash, the small drive letter and the other case still find Gone.txt; the trace must
    // keep this spelling.
    EXPECT_EQ(DosDelete("c:/GONE.txt"), NO_ERROR);
    EXPECT_NE(::access(native("c/Gone.txt").c_str(), F_OK), 0);
    EXPECT_EQ(DosDelete("C:\\GONE.txt"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosDelete("C:\\adir"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("C:\\nodir\\x"), ERROR_PATH_NOT_FOUND);
    // A symbolic link goes, not what it points to.
    writeFile("c/target", "t");
    ASSERT_EQ(::symlink(native("c/target").c_str(), native("c/link").c_str()), 0);
    EXPECT_EQ(DosDelete("C:\\link"), NO_ERROR);
    EXPECT_EQ(readFile(native("c/target")), "t");

    auto lines = traceLines(trace);
    // Has to stop the test on a mismatch, since the loop uses the index on expected, which has
    // five entries.
    ASSERT_EQ(lines.size(), 5U);
    const std::pair<const char*, APIRET> expected[] = {{"c:/GONE.txt", 0},
                                                       {"C:\\GONE.txt", 2},
                                                       {"C:\\adir", 5},
                                                       {"C:\\nodir\\x", 3},
                                                       {"C:\\link", 0}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["event"], "delete");
        EXPECT_EQ(lines[i]["path"], expected[i].first);
        EXPECT_EQ(lines[i]["rc"], expected[i].second);
        // Three members and no more: event, path and rc.
        EXPECT_EQ(lines[i].size(), 3U);
    }
}

TEST_F(Files, CrtFunctionsShareTheHandleTable) {
    int h = crt::sopen("C:\\out.bin", crt::RDWR | crt::CREAT | crt::TRUNC | crt::BINARY,
                       crt::DENYWR, crt::IREAD | crt::IWRITE);
    ASSERT_GT(h, 0);
    EXPECT_EQ(crt::write(h, "hello world", 11), 11);
    EXPECT_EQ(crt::tell(h), 11);
    EXPECT_EQ(crt::filelength(h), 11);
    // Five back from the end of 11 bytes is 6, where "world" begins.
    EXPECT_EQ(crt::lseek(h, -5, crt::SEEK_FROM_END), 6);
    char buffer[16] = {};
    EXPECT_EQ(crt::read(h, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(crt::read(h, buffer, sizeof buffer), 0);
    errno = 0;
    EXPECT_EQ(crt::lseek(h, -1, crt::SEEK_FROM_BEGIN), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(crt::lseek(h, 0, 7), -1);
    // A crt handle is a file handle.
    ULONG at = 0;
    EXPECT_EQ(DosSetFilePtr(static_cast<HFILE>(h), 0, FILE_BEGIN, &at), NO_ERROR);
    // Closing through DosClose frees the handle for both sets of calls, so crt::close then finds
    // it bad.
    EXPECT_EQ(DosClose(static_cast<HFILE>(h)), NO_ERROR);
    errno = 0;
    EXPECT_EQ(crt::close(h), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(crt::read(h, buffer, 1), -1);

    // Text mode, unknown flags and share modes are refused.
    errno = 0;
    EXPECT_EQ(crt::sopen("C:\\out.bin", crt::RDONLY | crt::TEXT, crt::DENYNO), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(crt::sopen("C:\\out.bin", crt::RDONLY, 0), -1);
    EXPECT_EQ(crt::sopen("C:\\out.bin", 3, crt::DENYNO), -1);
    // Missing files and EXCL.
    errno = 0;
    EXPECT_EQ(crt::sopen("C:\\none", crt::RDONLY | crt::BINARY, crt::DENYWR), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // out.bin still exists from above, so CREAT together with EXCL must fail.
    EXPECT_EQ(crt::sopen("C:\\out.bin", crt::RDWR | crt::CREAT | crt::EXCL, crt::DENYNO), -1);
    EXPECT_EQ(errno, EEXIST);
    // Reading a handle opened for writing only.
    h = crt::sopen("C:\\out.bin", crt::WRONLY | crt::APPEND, crt::DENYNO);
    ASSERT_GT(h, 0);
    EXPECT_EQ(crt::read(h, buffer, 1), -1);
    // The move itself succeeds, yet APPEND sends the next write to the end: the result is "hello
    // world!", not "!ello world".
    EXPECT_EQ(crt::lseek(h, 0, crt::SEEK_FROM_BEGIN), 0);
    EXPECT_EQ(crt::write(h, "!", 1), 1);  // appended all the same
    EXPECT_EQ(crt::close(h), 0);
    EXPECT_EQ(readFile(native("c/out.bin")), "hello world!");
}

}  // namespace
