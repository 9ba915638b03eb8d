// Files the program creates: no symbolic link followed, the mode they get, no inheritance,
// names that exist in another case; and the handle numbers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "host/crt.h"
#include "host/os2.h"
#include "tests/host/files_fixture.h"

namespace {

// Opens a file that exists and creates one that does not.
constexpr ULONG OPEN_OR_CREATE = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;

class Creating : public host_test::HostWorld {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        makeDir("c");
        mapDrive('C', native("c"));
    }

    // Clears both outputs before the call, so a value left by an earlier open cannot pass for a
    // result of this one. Without an attribute argument the file is an ordinary, writable one.
    static APIRET open(const char* path, ULONG flags, ULONG mode, HFILE& handle, ULONG& action,
                       ULONG attribute = FILE_NORMAL) {
        handle = 0;
        action = 0;
        return DosOpen(path, &handle, &action, 0, attribute, flags, mode, nullptr);
    }

    // Uses lstat, so a link in place of the expected file would be reported as the link itself.
    mode_t modeOf(const std::string& relative) const {
        struct stat st;
        EXPECT_EQ(::lstat(native(relative).c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // Whether the descriptor this process holds on `path` is closed on exec (from
    // /proc/self/fdinfo); fails the test when there is not exactly one.
    static bool closedOnExec(const std::string& path) {
        int found = 0;
        bool cloexec = false;
        DIR* fds = ::opendir("/proc/self/fd");
        while (struct dirent* entry = ::readdir(fds)) {
            char target[PATH_MAX];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink does not terminate its result, so the length n delimits the text. Entries
            // that are not links, such as . and .., give -1 and are skipped.
            if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) {
                continue;
            }
            ++found;
            std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
            std::string key;
            std::string value;
            // The file holds pairs of a key with its colon and a value, which the stream reads
            // word by word.
            while (info >> key >> value) {
                if (key == "flags:") {
                    // The kernel prints the flags in octal, hence base 8.
                    cloexec = (std::strtoul(value.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
                }
            }
        }
        ::closedir(fds);
        EXPECT_EQ(found, 1) << path;
        return cloexec;
    }
};

// A link as the last component is refused when the call could create or replace the file, through
// both interfaces and whether or not the link has a target. Plain opening for reading still
// follows it, and so does a linked directory earlier in the path.
TEST_F(Creating, NeverFollowsALinkInTheLastComponent) {
    writeFile("c/target", "precious");
    ASSERT_EQ(::symlink(native("c/target").c_str(), native("c/link").c_str()), 0);
    ASSERT_EQ(::symlink(native("c/fresh").c_str(), native("c/dangling").c_str()), 0);
    HFILE handle;
    ULONG action;
    const ULONG rw = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE;
    EXPECT_EQ(open("C:\\link", OPEN_OR_CREATE, rw, handle, action), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open("C:\\link", OPEN_ACTION_REPLACE_IF_EXISTS, rw, handle, action),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(open("C:\\dangling", OPEN_OR_CREATE, rw, handle, action), ERROR_ACCESS_DENIED);
    // TRUNC would empty the target if the link were followed; the contents checked below show that
    // it was not.
    EXPECT_EQ(
        crt::sopen("C:\\LINK", crt::RDWR | crt::CREAT | crt::TRUNC | crt::BINARY, crt::DENYWR), -1);
    EXPECT_EQ(crt::sopen("C:\\dangling", crt::WRONLY | crt::CREAT, crt::DENYWR), -1);
    EXPECT_EQ(readFile(native("c/target")), "precious");
    // c/fresh is where the dangling link points, so a file there would mean that one of the calls
    // created it through the link.
    EXPECT_NE(::access(native("c/fresh").c_str(), F_OK), 0);
    // A dangling link to be opened names no file.
    EXPECT_EQ(open("C:\\dangling", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, handle, action),
              ERROR_OPEN_FAILED);
    // Cleared so that ENOENT is known to come from the next call.
    errno = 0;
    EXPECT_EQ(crt::sopen("C:\\dangling", crt::RDONLY, crt::DENYNO), -1);
    EXPECT_EQ(errno, ENOENT);

    // Opening an existing file to read it follows the link as usual.
    ASSERT_EQ(open("C:\\link", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, handle, action),
              NO_ERROR);
    char buffer[16];
    ULONG got = 0;
    ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    // The read adds no terminator, so the string is built from the number of bytes received.
    EXPECT_EQ(std::string(buffer, got), "precious");
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    // A linked directory on the way is followed too.
    makeDir("real");
    ASSERT_EQ(::symlink(native("real").c_str(), native("c/dirlink").c_str()), 0);
    // Only the directory is a link here, and the new file appears in its target, real/new.
    ASSERT_EQ(open("C:\\dirlink\\new", OPEN_OR_CREATE, rw, handle, action), NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(::access(native("real/new").c_str(), F_OK), 0);
}

TEST_F(Creating, ModeIs0755LessTheUmaskAndNeverWritableByOthers) {
    struct Case {
        mode_t umask;
        bool readOnly;
        bool viaCrt;
        mode_t expected;
    };
    // The expected mode is 0755 without the umask bits, and without the write bits for a read-only
    // file: 027 gives 0750, and read-only under 022 gives 0555. Even with a umask of 000 the group
    // and others get no write access.
    const Case cases[] = {
        {022, false, false, 0755}, {000, false, false, 0755}, {077, false, false, 0700},
        {027, false, true, 0750},  {022, true, false, 0555},  {000, true, true, 0555},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        std::string name = "f" + std::to_string(n++);
        std::string os2 = "C:\\" + name;
        ::umask(c.umask);
        if (c.viaCrt) {
            // The last argument decides on read-only here: IREAD alone asks for it, IREAD with
            // IWRITE for a writable file. DosOpen takes a file attribute instead.
            int h = crt::sopen(os2.c_str(), crt::RDWR | crt::CREAT | crt::BINARY, crt::DENYWR,
                               c.readOnly ? crt::IREAD : crt::IREAD | crt::IWRITE);
            ASSERT_GT(h, 0);
            // The creating handle may write even when the file is read-only.
            EXPECT_EQ(crt::write(h, "abc", 3), 3);
            EXPECT_EQ(crt::close(h), 0);
        } else {
            HFILE handle;
            ULONG action;
            ASSERT_EQ(
                open(os2.c_str(), OPEN_OR_CREATE, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE,
                     handle, action, c.readOnly ? FILE_READONLY : FILE_NORMAL),
                NO_ERROR);
            ULONG wrote = 0;
            // Holds for FILE_READONLY too: the attribute limits later opens, while this handle
            // keeps the access it was created with.
            EXPECT_EQ(DosWrite(handle, "abc", 3, &wrote), NO_ERROR);
            EXPECT_EQ(DosClose(handle), NO_ERROR);
        }
        EXPECT_EQ(modeOf("c/" + name), c.expected);
        EXPECT_EQ(readFile(native("c/" + name)), "abc");
    }
}

TEST_F(Creating, HandlesInheritedOnlyWhenAskedAndNeverForNewFiles) {
    writeFile("c/existing", "e");
    HFILE inherited;
    HFILE privateHandle;
    HFILE created;
    ULONG action;
    ASSERT_EQ(open("C:\\existing", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, inherited, action),
              NO_ERROR);
    // DosOpen on an existing file leaves the descriptor open across exec unless the caller asks
    // otherwise.
    EXPECT_FALSE(closedOnExec(native("c/existing")));
    ASSERT_EQ(open("C:\\new", OPEN_OR_CREATE, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, created,
                   action),
              NO_ERROR);
    // This open did not ask for OPEN_FLAGS_NOINHERIT either; being newly created is enough to
    // close the descriptor on exec.
    EXPECT_TRUE(closedOnExec(native("c/new")));
    // Must be closed before the file is opened again, because closedOnExec expects exactly one
    // descriptor on the path.
    EXPECT_EQ(DosClose(inherited), NO_ERROR);
    ASSERT_EQ(open("C:\\existing", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE | OPEN_FLAGS_NOINHERIT, privateHandle,
                   action),
              NO_ERROR);
    EXPECT_TRUE(closedOnExec(native("c/existing")));
    EXPECT_EQ(DosClose(privateHandle), NO_ERROR);
    // The crt open passes no flag about inheritance and still gives a descriptor that is closed on
    // exec, unlike DosOpen on the same file.
    int h = crt::sopen("C:\\existing", crt::RDONLY | crt::BINARY, crt::DENYWR);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(closedOnExec(native("c/existing")));
    EXPECT_EQ(crt::close(h), 0);
    EXPECT_EQ(DosClose(created), NO_ERROR);
}

TEST_F(Creating, ANameThatExistsInAnotherCaseOpensThatEntry) {
    writeFile("c/Tolvex.EXE", "old contents");
    // Neither spelling matches in case, so CREAT must find the existing entry and TRUNC must empty
    // it: only new may remain, with nothing left of the old contents.
    int h = crt::sopen("C:\\TOLVEX.exe", crt::RDWR | crt::CREAT | crt::TRUNC | crt::BINARY,
                       crt::DENYWR);
    ASSERT_GT(h, 0);
    EXPECT_EQ(crt::write(h, "new", 3), 3);
    EXPECT_EQ(crt::close(h), 0);
    HFILE handle;
    ULONG action;
    ASSERT_EQ(open("c:\\tolvex.exe", OPEN_OR_CREATE, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE,
                   handle, action),
              NO_ERROR);
    EXPECT_EQ(action, FILE_EXISTED);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(native("c"))) {
        names.insert(entry.path().filename().string());
    }
    // Exactly one entry, still in its first spelling, shows that no second file was created beside
    // it.
    EXPECT_EQ(names, std::set<std::string>{"Tolvex.EXE"});
    EXPECT_EQ(readFile(native("c/Tolvex.EXE")), "new");
}

// Two spellings of one name: whatever is asked (the exact spelling of either, or a third),
// nothing is created, opened, replaced or deleted, so one cannot be written and the other
// judged or started.
TEST_F(Creating, TwoEntriesThatDifferOnlyInCaseAreRefusedWhateverTheSpelling) {
    writeFile("c/TOLVEX.EXE", "upper");
    writeFile("c/tolvex.exe", "lower");
    // Two names match an entry exactly and the third matches neither; an exact match does not lift
    // the refusal.
    for (const char* name : {"C:\\TOLVEX.EXE", "C:\\tolvex.exe", "C:\\Tolvex.Exe"}) {
        SCOPED_TRACE(name);
        HFILE handle;
        ULONG action;
        EXPECT_EQ(
            open(name, OPEN_OR_CREATE, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, handle, action),
            ERROR_ACCESS_DENIED);
        EXPECT_EQ(open(name, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                       OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, handle, action),
                  ERROR_ACCESS_DENIED);
        EXPECT_LT(crt::sopen(name, crt::RDWR | crt::CREAT | crt::TRUNC | crt::BINARY, crt::DENYWR),
                  0);
        EXPECT_EQ(DosDelete(name), ERROR_ACCESS_DENIED);
        FILESTATUS3 status;
        EXPECT_EQ(DosQueryPathInfo(name, FIL_STANDARD, &status, sizeof status),
                  ERROR_ACCESS_DENIED);
    }
    // Both files must keep their contents after every replace, truncate and delete attempt above.
    EXPECT_EQ(readFile(native("c/TOLVEX.EXE")), "upper");
    EXPECT_EQ(readFile(native("c/tolvex.exe")), "lower");
}

TEST_F(Creating, HandlesAreNeverZeroAndAreReused) {
    writeFile("c/f", "x");
    std::set<HFILE> seen;
    HFILE handles[5];
    ULONG action;
    for (HFILE& handle : handles) {
        ASSERT_EQ(open("C:\\f", OPEN_ACTION_OPEN_IF_EXISTS,
                       OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, handle, action),
                  NO_ERROR);
        // 0 to 2 are the numbers of the standard streams, so a file handle starts at 3 and cannot
        // be mistaken for an unset 0.
        EXPECT_GE(handle, 3U);
        // insert reports false for a value already in the set, so this fails if two open handles
        // share a number.
        EXPECT_TRUE(seen.insert(handle).second);
    }
    HFILE freed = handles[2];
    EXPECT_EQ(DosClose(freed), NO_ERROR);
    HFILE again;
    ASSERT_EQ(open("C:\\f", OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE,
                   again, action),
              NO_ERROR);
    // The number freed in the middle is given out again while the other four stay open.
    EXPECT_EQ(again, freed);
    handles[2] = again;
    for (HFILE handle : handles) {
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
}

TEST_F(Creating, OnlyRegularFilesOpen) {
    // Opening a pipe for reading normally waits for a writer, and this one has none.
    ASSERT_EQ(::mkfifo(native("c/pipe").c_str(), 0600), 0);
    HFILE handle;
    ULONG action;
    // Would block forever if the pipe were opened for real.
    EXPECT_EQ(open("C:\\pipe", OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, handle, action),
              ERROR_ACCESS_DENIED);
    makeDir("c/sub");
    // A directory is refused as well, here through the crt interface, which reports it as EACCES.
    EXPECT_EQ(crt::sopen("C:\\sub", crt::RDONLY, crt::DENYNO), -1);
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
