// Share modes within one process and among processes that use the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/crt.h"
#include "host/os2.h"
#include "tests/host/files_fixture.h"

namespace {

// Checks that opens of one file respect each other's access and share modes, whether they come
// from DosOpen or crt::sopen, from this process or from another. A table of mode pairs covers the
// rules within one process. For other processes, a helper program opens the same file, reports its
// return code as a line of text and keeps the file until its input ends, so the tests wait for
// that line before they go on. The short names below keep the mode combinations readable.
constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG R = OPEN_ACCESS_READONLY;
constexpr ULONG W = OPEN_ACCESS_WRITEONLY;
constexpr ULONG RW = OPEN_ACCESS_READWRITE;
constexpr ULONG DN = OPEN_SHARE_DENYNONE;
constexpr ULONG DW = OPEN_SHARE_DENYWRITE;
constexpr ULONG DR = OPEN_SHARE_DENYREAD;
constexpr ULONG DRW = OPEN_SHARE_DENYREADWRITE;

class Sharing : public host_test::HostWorld {
  protected:
    void SetUp() override {
        HostWorld::SetUp();
        // Also creates the directory "c", which the mapping after it points to.
        writeFile("c/shared.dat", "content");
        mapDrive('C', native("c"));
    }

    // Opens the one shared file, in capitals although it is stored in small letters. The action is
    // dropped; the tests here look at return codes and at the content.
    static APIRET open(ULONG mode, HFILE& handle, ULONG flags = OPEN_EXISTING) {
        ULONG action = 0;
        handle = 0;
        return DosOpen("C:\\SHARED.DAT", &handle, &action, 0, FILE_NORMAL, flags, mode, nullptr);
    }

    static std::string hex(ULONG value) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
        return text;
    }

    // Holds the file open until its input ends.
    std::unique_ptr<host_test::ChildProcess> holder(ULONG mode) {
        // Mode and flags travel as hexadecimal text on the command line; the pipes let a test read
        // the report and end the program.
        return std::make_unique<host_test::ChildProcess>(
            std::vector<std::string>{host_test::toolPath("files_holder"), "C:\\shared.dat",
                                     hex(mode), hex(OPEN_EXISTING)},
            host_test::ChildProcess::Pipes::InputAndOutput);
    }
};

// The return code is the one expected for the second open while the first is still held.
struct Pair {
    ULONG first;
    ULONG second;
    APIRET rc;
};

// Each opener's access must be allowed by every other's share mode, both ways.
const Pair SHARE_PAIRS[] = {
    {R | DN, R | DN, 0},
    {R | DN, W | DN, 0},
    {R | DW, R | DW, 0},
    {R | DW, R | DN, 0},
    {R | DW, W | DN, ERROR_SHARING_VIOLATION},
    {W | DN, R | DW, ERROR_SHARING_VIOLATION},
    {R | DR, R | DN, ERROR_SHARING_VIOLATION},
    {R | DN, W | DR, ERROR_SHARING_VIOLATION},
    {W | DR, W | DN, 0},
    {W | DW, W | DN, ERROR_SHARING_VIOLATION},
    {RW | DRW, R | DN, ERROR_SHARING_VIOLATION},
    {R | DN, RW | DRW, ERROR_SHARING_VIOLATION},
    {W | DR, R | DW, ERROR_SHARING_VIOLATION},
    {RW | DN, RW | DN, 0},
};

TEST_F(Sharing, WithinOneProcess) {
    for (const Pair& p : SHARE_PAIRS) {
        SCOPED_TRACE(testing::Message() << std::hex << p.first << " then " << p.second);
        HFILE first;
        HFILE second;
        ASSERT_EQ(open(p.first, first), NO_ERROR);
        ASSERT_EQ(open(p.second, second), p.rc);
        // A refused second open left no handle, so there is nothing to close.
        if (p.rc == NO_ERROR) {
            EXPECT_NE(second, first);
            EXPECT_EQ(DosClose(second), NO_ERROR);
        }
        // The share mode ends with its handle.
        EXPECT_EQ(DosClose(first), NO_ERROR);
        // The same mode that may have been refused above must now succeed, which also shows that
        // the refused attempt left no claim behind.
        ASSERT_EQ(open(p.second, second), NO_ERROR);
        EXPECT_EQ(DosClose(second), NO_ERROR);
    }
}

TEST_F(Sharing, ReplacingCountsAsWritingAndIsCheckedFirst) {
    HFILE reader;
    ASSERT_EQ(open(R | DW, reader), NO_ERROR);
    HFILE other;
    // R | DN beside R | DW is allowed in the table, so it is the replacing that causes the refusal
    // here.
    EXPECT_EQ(open(R | DN, other, OPEN_ACTION_REPLACE_IF_EXISTS), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(crt::sopen("C:\\shared.dat", crt::WRONLY | crt::CREAT | crt::TRUNC, crt::DENYNO), -1);
    EXPECT_EQ(errno, EACCES);
    // Neither attempt emptied the file: the share modes are checked before anything is truncated.
    EXPECT_EQ(readFile(native("c/shared.dat")), "content");
    EXPECT_EQ(DosClose(reader), NO_ERROR);
}

TEST_F(Sharing, CrtAndDosOpenShareOneProtocol) {
    // The archive reader's open: reading, denying writers; a second reader is fine.
    int archive = crt::sopen("C:\\shared.dat", crt::RDONLY | crt::BINARY, crt::DENYWR);
    ASSERT_GT(archive, 0);
    HFILE handle;
    EXPECT_EQ(open(R | DN, handle), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(open(RW | DN, handle), ERROR_SHARING_VIOLATION);
    errno = 0;
    EXPECT_EQ(crt::sopen("C:\\shared.dat", crt::RDWR, crt::DENYNO), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(crt::close(archive), 0);
    // The very open that was refused above succeeds once the crt handle is closed.
    EXPECT_EQ(open(RW | DN, handle), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

TEST_F(Sharing, AmongProcesses) {
    {
        auto other = holder(RW | DW);
        ASSERT_TRUE(other->started());
        // Waiting for this line makes sure the other process holds the file before the opens below
        // are tried.
        ASSERT_EQ(other->readLine(), "rc 0");
        HFILE handle;
        EXPECT_EQ(open(R | DN, handle), NO_ERROR);  // it denies writers only
        EXPECT_EQ(DosClose(handle), NO_ERROR);
        EXPECT_EQ(open(W | DN, handle), ERROR_SHARING_VIOLATION);
        // The other process would let us read, but our DW forbids the write access it already has.
        EXPECT_EQ(open(R | DW, handle), ERROR_SHARING_VIOLATION);  // it writes
        EXPECT_EQ(crt::sopen("C:\\shared.dat", crt::RDWR, crt::DENYNO), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(other->finish(), 0);
        // Its share mode went with it.
        EXPECT_EQ(open(RW | DRW, handle), NO_ERROR);
        // ... and now ours keeps others out.
        auto second = holder(R | DN);
        // 32 is ERROR_SHARING_VIOLATION: reading is refused because our handle denies it. The
        // program then ends with exit code 1.
        EXPECT_EQ(second->readLine(), "rc 32");
        EXPECT_EQ(second->finish(), 1);
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
}

// Check and take are one step: of several processes that all want the file alone, exactly
// one gets it.
TEST_F(Sharing, ExclusiveOpenersRaceForTheFile) {
    // All wait at a gate that opens for them at once.
    std::string gate = writeFile("gate", "");
    // O_CLOEXEC matters: a flock lock belongs to the open file, so a copy inherited by a child
    // would keep the gate shut after we close ours.
    int gateFd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(gateFd, LOCK_EX), 0);
    ::setenv("FILES_HOLDER_GATE", gate.c_str(), 1);
    std::vector<std::unique_ptr<host_test::ChildProcess>> racers;
    for (int i = 0; i < 8; ++i) {
        racers.push_back(holder(RW | DRW));
    }
    ::unsetenv("FILES_HOLDER_GATE");
    // All eight must report before the gate opens; otherwise early ones could finish their open
    // before the others have started.
    for (auto& racer : racers) {
        ASSERT_EQ(racer->readLine(), "waiting");
    }
    ::close(gateFd);
    int winners = 0;
    for (auto& racer : racers) {
        // A program that ends without a report gives an empty line, which fails the check below.
        std::string line = racer->readLine().value_or("");
        EXPECT_TRUE(line == "rc 0" || line == "rc 32") << line;
        winners += line == "rc 0" ? 1 : 0;
    }
    // The winner keeps the file because its input stays open while racers lives, so a slow racer
    // cannot become a second winner.
    EXPECT_EQ(winners, 1);
}

}  // namespace
