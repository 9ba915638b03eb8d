// DosFindFirst, DosFindNext and DosFindClose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host/os2.h"
#include "tests/host/files_fixture.h"

namespace {

// Builds one small tree that each test searches through drive letters. The entries are chosen so
// that case, wildcards, sort order and attributes each decide about at least one of them.
class Search : public host_test::HostWorld {
  protected:
    // The base class goes first, because the files and drives below are laid out under its root.
    void SetUp() override {
        HostWorld::SetUp();
        for (const char* name :
             {"b.TVX", "A.tvx", "c.tvx.bak", ".hidden.tvx", "Tolvex-2.EXE", "tolvex-10.exe",
              "TOLVEX-.exe", "tolvex.exe", "x-tolvex-1.exe", "noext"}) {
            // Each file contains its own name, so its size is the length of the name: 5 bytes for
            // A.tvx.
            writeFile(std::string("start/") + name, name);
        }
        // The directory, the pipe and the dangling link all match *.tvx by name. Only their kind
        // keeps them out of a normal search.
        makeDir("start/dir.tvx");
        ::mkfifo(native("start/pipe.tvx").c_str(), 0600);
        ::symlink(native("start/nowhere").c_str(), native("start/dangling.tvx").c_str());
        // D: is the start directory itself and C: the root above it, so D:\A.tvx and
        // C:\start\A.tvx are the same file.
        mapDrive('D', native("start"));
        mapDrive('C', root_);
    }

    // Every name a search delivers, one call at a time, as the unpacker runs it.
    static std::vector<std::string> findAll(const char* pattern, ULONG attributes = FILE_NORMAL,
                                            APIRET* last = nullptr) {
        std::vector<std::string> names;
        HDIR dir = HDIR_CREATE;
        // Aligned because the bytes are read through a FILEFINDBUF3 pointer below.
        alignas(FILEFINDBUF3) unsigned char buffer[286];
        ULONG count = 1;
        APIRET rc =
            DosFindFirst(pattern, &dir, attributes, buffer, sizeof buffer, &count, FIL_STANDARD);
        // Ends at the first error of whatever kind. A caller that cares whether it was the normal
        // end asks for it through last.
        while (rc == NO_ERROR) {
            EXPECT_EQ(count, 1U);
            const auto* entry = reinterpret_cast<const FILEFINDBUF3*>(buffer);
            EXPECT_EQ(entry->cchName, std::strlen(entry->achName));
            names.emplace_back(entry->achName);
            // The count goes in as the number wanted and comes back as the number delivered, so it
            // is set anew for each call.
            count = 1;
            rc = DosFindNext(dir, buffer, sizeof buffer, &count);
        }
        if (last != nullptr) {
            *last = rc;
        }
        // After a failed start dir is still HDIR_CREATE, and the close merely returns an error.
        DosFindClose(dir);
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(Search, PatternsMatchWithoutCaseInCaseFreeOrder) {
    APIRET last = 0;
    EXPECT_EQ(findAll("D:\\*.tvx", FILE_NORMAL, &last), (Names{"A.tvx", "b.TVX"}));
    EXPECT_EQ(last, ERROR_NO_MORE_FILES);
    // The star also matches nothing, hence TOLVEX-.exe. The pattern covers the whole name, which
    // leaves out x-tolvex-1.exe. After the common "tolvex-" the order is decided by '.', '1', '2'.
    EXPECT_EQ(findAll("D:\\tolvex-*.exe"), (Names{"TOLVEX-.exe", "tolvex-10.exe", "Tolvex-2.EXE"}));
    // The directory part is found without regard to case as well: START leads to start.
    EXPECT_EQ(findAll("C:\\START\\*.TVX"), (Names{"A.tvx", "b.TVX"}));
    EXPECT_EQ(findAll("D:\\?.tvx"), (Names{"A.tvx", "b.TVX"}));
    // Nine of the thirteen entries. The hidden file, the directory, the pipe and the dangling link
    // stay out.
    EXPECT_EQ(findAll("D:\\*"),
              (Names{"A.tvx", "b.TVX", "c.tvx.bak", "noext", "TOLVEX-.exe", "tolvex-10.exe",
                     "Tolvex-2.EXE", "tolvex.exe", "x-tolvex-1.exe"}));
    // The same nine: "*.*" also takes names without a dot, as noext shows in the next check.
    EXPECT_EQ(findAll("D:\\*.*").size(), 9U);
    EXPECT_EQ(findAll("D:\\noext.*"), (Names{"noext"}));
    EXPECT_EQ(findAll("D:\\TOLVEX.EXE"), (Names{"tolvex.exe"}));
    // Relative to the current directory of the drive, as the start directory is.
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    EXPECT_EQ(findAll("*.tvx"), (Names{"A.tvx", "b.TVX"}));
}

TEST_F(Search, AttributesAdmitDirectoriesAndHiddenFiles) {
    // The attribute adds directories to the normal files and does not replace them.
    EXPECT_EQ(findAll("D:\\*.tvx", FILE_DIRECTORY), (Names{"A.tvx", "b.TVX", "dir.tvx"}));
    // A leading dot makes a file hidden. It sorts before the letters, so this one comes first.
    EXPECT_EQ(findAll("D:\\*.tvx", FILE_HIDDEN), (Names{".hidden.tvx", "A.tvx", "b.TVX"}));
    // A pipe counts as a system file. The dangling link is not delivered even here.
    EXPECT_EQ(findAll("D:\\*.tvx", FILE_SYSTEM), (Names{"A.tvx", "b.TVX", "pipe.tvx"}));
    // The high byte holds attributes an entry must have, the low byte those it may have. With the
    // directory bit in both, the plain files drop out.
    EXPECT_EQ(findAll("D:\\*.tvx", FILE_DIRECTORY | (FILE_DIRECTORY << 8)), (Names{"dir.tvx"}));
    // Read-only files are normal files.
    ::chmod(native("start/A.tvx").c_str(), 0444);
    EXPECT_EQ(findAll("D:\\*.tvx"), (Names{"A.tvx", "b.TVX"}));
}

TEST_F(Search, FillsTheEntry) {
    HDIR dir = HDIR_CREATE;
    FILEFINDBUF3 entry;
    ULONG count = 1;
    ASSERT_EQ(
        DosFindFirst("D:\\A.TVX", &dir, FILE_NORMAL, &entry, sizeof entry, &count, FIL_STANDARD),
        NO_ERROR);
    EXPECT_NE(dir, HDIR_CREATE);
    EXPECT_EQ(entry.oNextEntryOffset, 0U);
    EXPECT_EQ(entry.cbFile, 5U);
    EXPECT_EQ(entry.attrFile, FILE_NORMAL);
    EXPECT_EQ(entry.cchName, 5);
    EXPECT_STREQ(entry.achName, "A.tvx");
    // The date keeps the years since 1980 from bit 9 upwards, so 40 << 9 stands for 2020 with
    // month and day zero. A file written in 2020 or later is above it.
    EXPECT_GT(entry.fdateLastWrite.date, (40 << 9));
    // Another search gets a handle of its own.
    HDIR second = HDIR_CREATE;
    ASSERT_EQ(
        DosFindFirst("D:\\*.exe", &second, FILE_NORMAL, &entry, sizeof entry, &count, FIL_STANDARD),
        NO_ERROR);
    EXPECT_NE(second, dir);
    EXPECT_STREQ(entry.achName, "TOLVEX-.exe");
    // A.TVX was the only match of the first search. It is at its end although the second has more
    // to give, so each handle keeps its own position.
    EXPECT_EQ(DosFindNext(dir, &entry, sizeof entry, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(count, 0U);
    ASSERT_EQ(DosFindNext(second, &entry, sizeof entry, &count), NO_ERROR);
    EXPECT_STREQ(entry.achName, "tolvex-10.exe");
    EXPECT_EQ(DosFindClose(dir), NO_ERROR);
    EXPECT_EQ(DosFindClose(dir), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindNext(dir, &entry, sizeof entry, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindClose(second), NO_ERROR);
}

TEST_F(Search, BufferNeedsRoomOnlyUpToTheNameTerminator) {
    // The fixed part, 5 characters and the terminator. The size of the whole structure is not
    // required.
    const size_t needed = offsetof(FILEFINDBUF3, achName) + std::strlen("A.tvx") + 1;
    unsigned char buffer[sizeof(FILEFINDBUF3) + 8];
    // A known fill, so that a write past the terminator shows in the loop below.
    std::memset(buffer, 0xAB, sizeof buffer);
    HDIR dir = HDIR_CREATE;
    ULONG count = 1;
    EXPECT_EQ(
        DosFindFirst("D:\\*.tvx", &dir, FILE_NORMAL, buffer, needed - 1, &count, FIL_STANDARD),
        ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(dir, HDIR_CREATE);  // no handle was handed out
    ASSERT_EQ(DosFindFirst("D:\\*.tvx", &dir, FILE_NORMAL, buffer, needed, &count, FIL_STANDARD),
              NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer) + offsetof(FILEFINDBUF3, achName), "A.tvx");
    for (size_t i = needed; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << "written beyond the terminator at " << i;
    }
    // A match that does not fit stays for the next call.
    EXPECT_EQ(DosFindNext(dir, buffer, needed - 1, &count), ERROR_BUFFER_OVERFLOW);
    // The failed call did not move the search on, so the retry with more room gets the same entry
    // and not the end.
    ASSERT_EQ(DosFindNext(dir, buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer) + offsetof(FILEFINDBUF3, achName), "b.TVX");
    EXPECT_EQ(DosFindClose(dir), NO_ERROR);
}

TEST_F(Search, NothingToFind) {
    struct Case {
        const char* pattern;
        APIRET rc;
    };
    // An unmatched last part means no more files, while a missing directory above it is a path
    // error. Wildcards are allowed only in the last part, and '|' nowhere.
    const Case cases[] = {
        {"D:\\*.zip", ERROR_NO_MORE_FILES},         {"D:\\missing", ERROR_NO_MORE_FILES},
        {"D:\\nodir\\*.tvx", ERROR_PATH_NOT_FOUND}, {"Q:\\*.tvx", ERROR_INVALID_DRIVE},
        {"D:\\*\\x", ERROR_INVALID_NAME},           {"D:\\a|b*", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        HDIR dir = HDIR_CREATE;
        FILEFINDBUF3 entry;
        ULONG count = 1;
        EXPECT_EQ(
            DosFindFirst(c.pattern, &dir, FILE_NORMAL, &entry, sizeof entry, &count, FIL_STANDARD),
            c.rc);
        // The handle is written only on success.
        EXPECT_EQ(dir, HDIR_CREATE);
        // The caller closes also after a failed start; that is harmless.
        EXPECT_EQ(DosFindClose(dir), ERROR_INVALID_HANDLE);
    }
    HDIR dir = HDIR_CREATE;
    FILEFINDBUF3 entry;
    ULONG count = 1;
    // The pattern would match, so the information level 2 alone causes the refusal.
    EXPECT_EQ(DosFindFirst("D:\\*", &dir, FILE_NORMAL, &entry, sizeof entry, &count, 2), 124U);
    // A value other than HDIR_CREATE has to be the handle of an open search, and no search gave
    // this one out.
    HDIR unknown = 77;
    EXPECT_EQ(
        DosFindFirst("D:\\*", &unknown, FILE_NORMAL, &entry, sizeof entry, &count, FIL_STANDARD),
        ERROR_INVALID_HANDLE);
}

TEST_F(Search, TheSnapshotIsTakenAtTheStart) {
    HDIR dir = HDIR_CREATE;
    FILEFINDBUF3 entry;
    ULONG count = 1;
    ASSERT_EQ(
        DosFindFirst("D:\\*.tvx", &dir, FILE_NORMAL, &entry, sizeof entry, &count, FIL_STANDARD),
        NO_ERROR);
    EXPECT_STREQ(entry.achName, "A.tvx");
    // Without regard to case, "b." sorts before "b0". A search that read the directory again would
    // deliver this file after b.TVX, where the test expects the end.
    writeFile("start/B0.tvx", "late");
    ::unlink(native("start/b.TVX").c_str());
    ASSERT_EQ(DosFindNext(dir, &entry, sizeof entry, &count), NO_ERROR);
    // The file has been deleted by now, yet its entry from the start is still delivered.
    EXPECT_STREQ(entry.achName, "b.TVX");
    EXPECT_EQ(DosFindNext(dir, &entry, sizeof entry, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(dir), NO_ERROR);
}

}  // namespace
