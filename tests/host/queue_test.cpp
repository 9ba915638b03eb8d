// System queues: names held system-wide across processes, elements in order, waiting
// readers, and the queue directory's checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/os2.h"
#include "host/posix/queues.h"
#include "host/posix/testing.h"
#include "tests/host/ipc_fixture.h"

namespace {

using ipctest::ScopedEnv;
using ipctest::TempDir;
using ipctest::Tool;
using ipctest::toolPath;

// Written in lower case, as the file in os2-queues is named. Other spellings in the tests then
// show that names compare without regard to case.
constexpr PCSZ QUEUE_NAME = "\\queues\\tolvex_stub.que";

// Gives each test a queue directory of its own, so a name held by another test or by a running
// program cannot clash. The order of the members matters: the setting reads dir.path(), so dir
// must be built first, and it is destroyed last.
class QueueTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path()};
};

TEST_F(QueueTest, NameIsHeldUntilClosed) {
    HQUEUE hq = NULLHANDLE;
    // The temporary directory is fresh, so this first create must also make os2-queues. The mode
    // checked below, 0700, is the one DirectoryMustBePrivate insists on.
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, QUEUE_NAME), NO_ERROR);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "os2-queues").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ipctest::exists(dir / "os2-queues/tolvex_stub.que"));

    HQUEUE again = NULLHANDLE;
    // Only the letter case differs from the held name, and the same process asks. A duplicate is
    // therefore refused even to the owner.
    EXPECT_EQ(DosCreateQueue(&again, QUE_FIFO, "\\QUEUES\\TOLVEX_STUB.QUE"), ERROR_QUE_DUPLICATE);
    PID owner = 0;
    HQUEUE opened = NULLHANDLE;
    ASSERT_EQ(DosOpenQueue(&owner, &opened, "\\Queues\\Tolvex_Stub.que"), NO_ERROR);
    EXPECT_EQ(owner, static_cast<PID>(::getpid()));
    // An open in the owning process gives back the same handle value, not a second reference. That
    // is why one close below ends the queue for both variables.
    EXPECT_EQ(opened, hq);

    // Closing through the handle that the open gave ends the queue and frees the name.
    ASSERT_EQ(DosCloseQueue(opened), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(DosOpenQueue(&owner, &opened, QUEUE_NAME), ERROR_QUE_NAME_NOT_EXIST);
    // The lock file goes with the queue, and the create after it shows that the name can be taken
    // again at once.
    EXPECT_FALSE(ipctest::exists(dir / "os2-queues/tolvex_stub.que"));
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST_F(QueueTest, RefusesBadNamesAndFlags) {
    HQUEUE hq = NULLHANDLE;
    // In turn: no name, no prefix, nothing after the prefix, a wrong prefix, a wildcard, a quote,
    // a control character, and a drive before the prefix.
    for (PCSZ name : {static_cast<PCSZ>(nullptr), "tolvex.que", "\\queues\\", "\\QUEUE\\x",
                      "\\queues\\a*b", "\\queues\\a\"b", "\\queues\\a\nb", "C:\\queues\\x"}) {
        EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, name), ERROR_QUE_INVALID_NAME)
            << (name ? name : "(null)");
    }
    // The prefix has 8 characters, so the whole name has 8 + 252 = 260 and is refused for its
    // length alone.
    std::string tooLong = "\\queues\\" + std::string(252, 'a');
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, tooLong.c_str()), ERROR_QUE_INVALID_NAME);
    // The name itself has only 108 characters, but each tilde takes three bytes once escaped. The
    // limit on the file name has to be checked after escaping, not before.
    std::string longFile = "\\queues\\" + std::string(100, '~');  // its file name: 300 bytes
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, longFile.c_str()), ERROR_QUE_INVALID_NAME);
    // The order values run from QUE_FIFO, 0, to QUE_PRIORITY, 2, and QUE_CONVERT_ADDRESS is 4. So
    // 3 names no order and 8 is no known flag.
    EXPECT_EQ(DosCreateQueue(&hq, 3, QUEUE_NAME), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateQueue(&hq, 8, QUEUE_NAME), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateQueue(nullptr, QUE_FIFO, QUEUE_NAME), ERROR_INVALID_PARAMETER);
    // Names that could leave the directory or clash as files stay inside as distinct files.
    HQUEUE a = NULLHANDLE;
    HQUEUE b = NULLHANDLE;
    // The second name is what a percent escape of the first looks like. If the percent sign were
    // not escaped as well, both would map to one file and the second create would fail. Both
    // queues stay open until the files are counted.
    ASSERT_EQ(DosCreateQueue(&a, QUE_FIFO, "\\queues\\..\\x"), NO_ERROR);
    ASSERT_EQ(DosCreateQueue(&b, QUE_FIFO, "\\queues\\%2E%2E%5Cx"), NO_ERROR);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "os2-queues")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
    // Taken literally, "..\x" seen from os2-queues would have ended up here.
    EXPECT_FALSE(ipctest::exists(dir / "x"));
    EXPECT_EQ(DosCloseQueue(a), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(b), NO_ERROR);
}

// Another process holding the name makes creation fail with 332; its death frees it.
TEST_F(QueueTest, OtherProcessHoldsTheNameWhileAlive) {
    Tool holder({toolPath("queue_holder"), "hold", "\\QUEUES\\Tolvex_Stub.QUE"});
    ASSERT_TRUE(holder.started());
    // The holder prints the result of its create. Waiting for that line makes sure the name is
    // held before this process tries it.
    ASSERT_EQ(holder.readLine(), "0");
    HQUEUE hq = NULLHANDLE;
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), ERROR_QUE_DUPLICATE);
    PID owner = 0;
    // The name is held system-wide, but an open finds only queues of the calling process.
    EXPECT_EQ(DosOpenQueue(&owner, &hq, QUEUE_NAME), ERROR_QUE_NAME_NOT_EXIST);  // not ours
    // SIGKILL gives the holder no chance to clean up, so its death alone must free the name.
    // finish() comes before the create because the name may stay held until the process has gone.
    holder.kill(SIGKILL);
    holder.finish();
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), NO_ERROR);

    // And the other way round.
    Tool second({toolPath("queue_holder"), "try", QUEUE_NAME});
    // 332 is ERROR_QUE_DUPLICATE, as the tool prints it.
    EXPECT_EQ(second.readLine(), "332");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
    Tool third({toolPath("queue_holder"), "try", QUEUE_NAME});
    EXPECT_EQ(third.readLine(), "0");
}

// Processes taking and giving up one name in a loop never hold it at the same time, also
// while lock files are removed and made anew under them.
TEST_F(QueueTest, NeverTwoHoldersAtOnce) {
    // All three processes share this path. It lies beside the queue directory, not in it, so it
    // does not mix with the lock files.
    std::string marker = dir / "held";
    // All three are started before the first finish(), so their loops overlap. The exit status
    // carries each one's verdict.
    Tool a({toolPath("queue_holder"), "stress", QUEUE_NAME, marker, "200"});
    Tool b({toolPath("queue_holder"), "stress", QUEUE_NAME, marker, "200"});
    Tool c({toolPath("queue_holder"), "stress", QUEUE_NAME, marker, "200"});
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    EXPECT_EQ(c.finish(), 0);
}

// A queue directory that someone else could have made is refused, with one line on
// standard error that names it, says why and what to do.
TEST_F(QueueTest, DirectoryMustBePrivate) {
    HQUEUE hq = NULLHANDLE;
    const std::string queues = dir / "os2-queues";
    const std::string remedy =
        "; remove it if you did not make it, or set XDG_RUNTIME_DIR to a directory of your own\n";
    // Captures standard error around the create alone, so that said holds just what this one call
    // wrote. The return code goes back to the caller.
    auto create = [&](std::string& said) {
        testing::internal::CaptureStderr();
        APIRET rc = DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME);
        said = testing::internal::GetCapturedStderr();
        return rc;
    };
    std::string said;
    ASSERT_EQ(::mkdir(queues.c_str(), 0700), 0);
    // mkdir() applies the umask and chmod() does not. Under a umask of 077, a mkdir() with 0750
    // would leave 0700, which is accepted.
    ASSERT_EQ(::chmod(queues.c_str(), 0750), 0);
    EXPECT_EQ(create(said), ERROR_ACCESS_DENIED);
    EXPECT_EQ(said, "os2 host: not using the queue directory " + queues +
                        ": others may enter it (mode 0750, not 0700)" + remedy);
    // Only root can give a directory away. The mode goes back to 0700 first, so that the owner is
    // the only thing wrong.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(queues.c_str(), 0700), 0);
        ASSERT_EQ(::chown(queues.c_str(), 65534, 65534), 0);
        EXPECT_EQ(create(said), ERROR_ACCESS_DENIED);
        EXPECT_EQ(said, "os2 host: not using the queue directory " + queues +
                            ": it belongs to uid 65534, not to you (uid 0)" + remedy);
    }
    ASSERT_EQ(::rmdir(queues.c_str()), 0);
    // The target is private in itself, so the refusal can only be due to the link.
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), queues.c_str()), 0);
    EXPECT_EQ(create(said), ERROR_ACCESS_DENIED);
    EXPECT_EQ(said, "os2 host: not using the queue directory " + queues +
                        ": it is a symbolic link" + remedy);
    ASSERT_EQ(::unlink(queues.c_str()), 0);
    // If open() fails, close(-1) fails too, so the one assertion covers both calls.
    ASSERT_EQ(::close(::open(queues.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EXPECT_EQ(create(said), ERROR_ACCESS_DENIED);
    EXPECT_EQ(said, "os2 host: not using the queue directory " + queues + ": it is no directory" +
                        remedy);
    // The host makes os2-queues but not the directory above it.
    ScopedEnv missing("XDG_RUNTIME_DIR", dir / "missing");
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), ERROR_PATH_NOT_FOUND);
    // Without the variable the path falls back to /tmp, with the effective uid in the name to keep
    // users apart.
    ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(host::posix::TestHelper::queueDirectory(),
              "/tmp/os2-queues-" + std::to_string(::geteuid()));
}

TEST_F(QueueTest, ElementsComeInTheQueuesOrder) {
    struct {
        ULONG priority;
        std::vector<ULONG> expected;  // request words in reading order
    } orders[] = {
        {QUE_FIFO, {1, 2, 3, 4}},
        {QUE_LIFO, {4, 3, 2, 1}},
        {QUE_PRIORITY, {2, 4, 1, 3}},  // priorities 0, 9, 0, 9: highest first, then oldest
    };
    int data[4];
    for (const auto& order : orders) {
        HQUEUE hq = NULLHANDLE;
        ASSERT_EQ(DosCreateQueue(&hq, order.priority, QUEUE_NAME), NO_ERROR);
        for (ULONG i = 0; i < 4; ++i) {
            // Each order gets the same four writes: words 1 to 4, lengths 0, 10, 20, 30 and
            // priorities 0, 9, 0, 9. FIFO and LIFO must therefore ignore the priority.
            ASSERT_EQ(DosWriteQueue(hq, i + 1, i * 10, &data[i], i % 2 == 1 ? 9 : 0), NO_ERROR);
        }
        for (ULONG expected : order.expected) {
            REQUESTDATA request{};
            ULONG cb = 0;
            PVOID buffer = nullptr;
            // Neither 0 nor 9, so a priority that the read leaves unset is noticed.
            BYTE priority = 0xEE;
            ASSERT_EQ(DosReadQueue(hq, &request, &cb, &buffer, 0, DCWW_NOWAIT, &priority, 0),
                      NO_ERROR);
            EXPECT_EQ(request.ulData, expected);
            EXPECT_EQ(request.pid, static_cast<PID>(::getpid()));
            // Word 3, for example, was written with i = 2: length 20, block &data[2], priority 0.
            EXPECT_EQ(cb, (expected - 1) * 10);
            EXPECT_EQ(buffer, &data[expected - 1]);  // the writer's block, not a copy
            EXPECT_EQ(priority, expected % 2 == 0 ? 9 : 0);
        }
        REQUESTDATA request{};
        ULONG cb = 0;
        PVOID buffer = nullptr;
        BYTE priority = 0;
        EXPECT_EQ(DosReadQueue(hq, &request, &cb, &buffer, 0, DCWW_NOWAIT, &priority, 0),
                  ERROR_QUE_EMPTY);
        // The queue is empty here, yet an element code that names no element gives a parameter
        // error and not ERROR_QUE_EMPTY.
        EXPECT_EQ(DosReadQueue(hq, &request, &cb, &buffer, 5, DCWW_NOWAIT, &priority, 0),
                  ERROR_INVALID_PARAMETER);
        // Priorities run from 0 to 15, so 16 is the first one refused.
        EXPECT_EQ(DosWriteQueue(hq, 0, 0, nullptr, 16), ERROR_INVALID_PARAMETER);
        ASSERT_EQ(DosCloseQueue(hq), NO_ERROR);
        EXPECT_EQ(DosWriteQueue(hq, 0, 0, nullptr, 0), ERROR_QUE_INVALID_HANDLE);
    }
}

TEST_F(QueueTest, WaitingReaderWakesForAWriteOrAClose) {
    HQUEUE hq = NULLHANDLE;
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), NO_ERROR);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader wait
        DosWriteQueue(hq, 77, 0, nullptr, 0);
    });
    REQUESTDATA request{};
    ULONG cb = 0;
    PVOID buffer = nullptr;
    BYTE priority = 0;
    // Should the write come first after all, this read still succeeds. The delay only makes the
    // waiting path likely, and the result does not depend on it.
    ASSERT_EQ(DosReadQueue(hq, &request, &cb, &buffer, 0, DCWW_WAIT, &priority, 0), NO_ERROR);
    EXPECT_EQ(request.ulData, 77u);
    writer.join();

    // Starts with a value other than the expected one, so a reader that stored nothing would fail
    // the check.
    std::atomic<APIRET> result{NO_ERROR};
    std::thread reader([&] {
        REQUESTDATA r{};
        ULONG n = 0;
        PVOID b = nullptr;
        result = DosReadQueue(hq, &r, &n, &b, 0, DCWW_WAIT, nullptr, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must wake the reader, or join() would hang. A reader that comes late finds a dead handle and
    // gets the same error.
    ASSERT_EQ(DosCloseQueue(hq), NO_ERROR);
    reader.join();
    EXPECT_EQ(result.load(), ERROR_QUE_INVALID_HANDLE);
}

// The host's own element blocks that nobody read go with the queue (no leak under ASan).
TEST_F(QueueTest, CloseFreesHostBlocksLeftUnread) {
    HQUEUE hq = NULLHANDLE;
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, QUEUE_NAME), NO_ERROR);
    PVOID block = nullptr;
    ASSERT_EQ(DosAllocMem(&block, 4, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    // Passes the block to the queue. DosWriteQueue leaves memory with its writer, as the stack
    // array in the ordering test needs, so close may free only blocks written this way.
    ASSERT_EQ(host::posix::writeHostElement(hq, 0, 4, block), NO_ERROR);
    ASSERT_EQ(DosCloseQueue(hq), NO_ERROR);
    EXPECT_NE(DosFreeMem(block), NO_ERROR);  // already freed by the close
}

}  // namespace
