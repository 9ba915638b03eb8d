// Environment, own module, threads, the extended library path and memory.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/native.h"
#include "host/os2.h"
#include "host/posix/testing.h"
#include "tests/host/files_fixture.h"

namespace {

// Runs the host's process calls inside the test process itself and checks their results against
// what the system reports: environment, threads, information blocks, module name, library path and
// memory. The environment and the drive map are shared by the whole process, so tests set the
// variables first, then reload or remap the drives, and only then make the call. Thread tests pass
// the address of a local object as the thread's ULONG_PTR argument and read its results after the
// host says the thread has ended.
class Process : public host_test::HostWorld {
  protected:
    // All three names have to go: a default TMP is made only when none of them is set.
    void clearTemp() {
        ::unsetenv("TMP");
        ::unsetenv("TEMP");
        ::unsetenv("TMPDIR");
    }
};

TEST_F(Process, ScanEnvReadsTheEnvironment) {
    ::setenv("HOST_TEST_VALUE", "C:\\some where", 1);
    PCSZ value = nullptr;
    ASSERT_EQ(DosScanEnv("HOST_TEST_VALUE", &value), NO_ERROR);
    EXPECT_STREQ(value, "C:\\some where");
    // The value stays valid after the environment changed.
    ::setenv("HOST_TEST_VALUE", "other", 1);
    EXPECT_STREQ(value, "C:\\some where");
    ::setenv("HOST_TEST_EMPTY", "", 1);
    // A variable set to nothing is found and gives an empty string, unlike an absent one, which is
    // an error.
    ASSERT_EQ(DosScanEnv("HOST_TEST_EMPTY", &value), NO_ERROR);
    EXPECT_STREQ(value, "");
    EXPECT_NE(DosScanEnv("HOST_TEST_ABSENT", &value), NO_ERROR);
    EXPECT_NE(DosScanEnv("", &value), NO_ERROR);
    EXPECT_EQ(DosScanEnv(nullptr, &value), ERROR_INVALID_PARAMETER);
    ::unsetenv("HOST_TEST_VALUE");
    ::unsetenv("HOST_TEST_EMPTY");
}

TEST_F(Process, TmpDefaultsToAPrivateDirectoryThatChildrenSeeToo) {
    ::unsetenv("OS2_DRIVE_C");  // the default map: C: is /
    // The reload has to follow the unset, so that the path conversion and the scan below both work
    // on the default map.
    host::posix::TestHelper::reloadDriveMap();
    clearTemp();
    std::string runtime = makeDir("run");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    PCSZ value = nullptr;
    ASSERT_EQ(DosScanEnv("TMP", &value), NO_ERROR);
    std::string expected;
    // With C: standing for /, a runtime directory /a/run gives C:\a\run\os2-tmp.
    ASSERT_EQ(host::nativeToOs2(runtime + "/os2-tmp", expected), NO_ERROR);
    EXPECT_EQ(std::string(value), expected);
    EXPECT_EQ(expected.substr(0, 3), "C:\\");
    struct stat st;
    // lstat does not follow links, so a link to a directory would fail the check below.
    ASSERT_EQ(::lstat((runtime + "/os2-tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // TEMP and TMPDIR stay absent; a child started now sees the same TMP.
    EXPECT_NE(DosScanEnv("TEMP", &value), NO_ERROR);
    // The shell reads TMP from the environment it inherits, so a match shows that the scan stored
    // the default there and did not merely return it. printf adds no newline, which lets the
    // output be compared exactly.
    host_test::ChildProcess child({"/bin/sh", "-c", "printf '%s' \"$TMP\""});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.readAll(), expected);
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(Process, TmpDefaultFallsBackToTheHomeCacheAndIsPrivate) {
    ::unsetenv("OS2_DRIVE_C");
    host::posix::TestHelper::reloadDriveMap();
    clearTemp();
    // A runtime directory whose os2-tmp is a link is not used.
    std::string runtime = makeDir("run");
    makeDir("elsewhere");
    // The link leads to a real directory, so the link itself is the only ground for passing it
    // over.
    ASSERT_EQ(::symlink(native("elsewhere").c_str(), (runtime + "/os2-tmp").c_str()), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string home = makeDir("home");
    ::setenv("HOME", home.c_str(), 1);
    std::string cached = home + "/.cache/os2/tmp";
    // The directory exists before the scan, so the host has to take it over and correct its mode,
    // not just create it with the right one.
    makeDir("home/.cache/os2/tmp");
    ::chmod(cached.c_str(), 0777);  // tightened, being ours
    PCSZ value = nullptr;
    ASSERT_EQ(DosScanEnv("TMP", &value), NO_ERROR);
    std::string os2 = "C:" + cached;
    std::replace(os2.begin(), os2.end(), '/', '\\');
    EXPECT_EQ(std::string(value), os2);
    struct stat st;
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    // One of the three set: nothing is added.
    clearTemp();
    ::setenv("TEMP", "D:\\T", 1);
    // clearTemp also removed the TMP that the first scan had added, so TEMP alone is what prevents
    // a default here.
    EXPECT_NE(DosScanEnv("TMP", &value), NO_ERROR);
    ASSERT_EQ(DosScanEnv("TEMP", &value), NO_ERROR);
    EXPECT_STREQ(value, "D:\\T");
}

// Carries results out of a probeThread. The plain fields are written by the thread and read by the
// test only after DosWaitThread has succeeded; the atomics may be touched while both run. It must
// outlive its thread.
struct Probe {
    size_t stack = 0;
    TID tid = 0;
    PTIB tib = nullptr;
    // Set before the thread is created, it lets the thread run straight through; left false, it
    // keeps the thread alive until the test sets it.
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
};

// Records the stack size, block and id as seen from inside the thread, then waits for release. If
// the attributes can't be read, stack stays 0 and the size checks fail.
void probeThread(ULONG_PTR argument) {
    auto* probe = reinterpret_cast<Probe*>(argument);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stack);
        pthread_attr_destroy(&attr);
    }
    DosGetInfoBlocks(&probe->tib, nullptr);
    probe->tid = probe->tib->tib_ptib2->tib2_ultid;
    while (!probe->release.load()) {
        usleep(1000);
    }
    // Counted last, so a 1 after the wait means the body ran to its end exactly once.
    probe->ran.fetch_add(1);
}

// Ends at once, for tests that need many finished threads. The argument must be the address of a
// live atomic<int>.
void countThread(ULONG_PTR argument) {
    reinterpret_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

TEST_F(Process, ThreadGetsTheRequestedStackAndItsArgument) {
    std::string trace = traceToFile();
    Probe probe;
    probe.release = true;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, probeThread, reinterpret_cast<ULONG_PTR>(&probe), 0, 288000),
              NO_ERROR);
    // In OS/2 the initial thread has id 1, so a created one is above it.
    EXPECT_GT(tid, 1U);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(probe.ran.load(), 1);
    // At least, not exactly: the system may round the size up.
    EXPECT_GE(probe.stack, 288000U);
    EXPECT_EQ(probe.tid, tid);
    // Waited for once; after that the thread is gone.
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID);

    // A tiny request still gets a usable stack.
    Probe small;
    small.release = true;
    ASSERT_EQ(DosCreateThread(&tid, probeThread, reinterpret_cast<ULONG_PTR>(&small), 0, 100),
              NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_GE(small.stack, static_cast<size_t>(PTHREAD_STACK_MIN));

    // The trace holds the sizes as requested, so the second line says 100 although that thread's
    // stack was larger. The failed wait adds no line.
    auto lines = traceLines(trace);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], (nlohmann::json{{"event", "thread"}, {"stack", 288000}}));
    EXPECT_EQ(lines[1], (nlohmann::json{{"event", "thread"}, {"stack", 100}}));
}

TEST_F(Process, WaitingForThreads) {
    Probe probe;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, probeThread, reinterpret_cast<ULONG_PTR>(&probe), 0, 65536),
              NO_ERROR);
    TID same = tid;
    // The thread can't end before release is set, so this result doesn't depend on timing.
    EXPECT_EQ(DosWaitThread(&same, DCWW_NOWAIT), 294U);  // still running
    probe.release = true;
    // An id of 0 waits for whichever thread ends and writes its id back.
    TID any = 0;
    ASSERT_EQ(DosWaitThread(&any, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(any, tid);
    // The wait above stored an id here, so it must be 0 again to ask for any thread.
    any = 0;
    EXPECT_EQ(DosWaitThread(&any, DCWW_WAIT), ERROR_INVALID_THREADID);  // none left

    PTIB tib = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&tib, nullptr), NO_ERROR);
    TID self = tib->tib_ptib2->tib2_ultid;
    // A thread waiting for itself would never return, so the call refuses.
    EXPECT_EQ(DosWaitThread(&self, DCWW_WAIT), ERROR_INVALID_THREADID);
    TID unknown = 999999;
    EXPECT_EQ(DosWaitThread(&unknown, DCWW_WAIT), ERROR_INVALID_THREADID);
    // This thread has already been waited for, yet the bad option is what gets reported.
    EXPECT_EQ(DosWaitThread(&tid, 7), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&tid, nullptr, 0, 0, 65536), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&tid, countThread, 0, 1, 65536), ERROR_INVALID_PARAMETER);
}

// Threads nobody waits for leave no records behind: only the most recent ended ones are
// kept for a late DosWaitThread.
TEST_F(Process, ThreadsNobodyWaitsForAreForgotten) {
    std::atomic<int> count{0};
    // Each batch has ended, as the host records it, before the next starts: the first thread
    // is the oldest record, the last the newest.
    uint64_t ended = host::posix::TestHelper::threadsEnded();
    // Starts a batch and returns once the host has counted all of it as ended; tid keeps the
    // batch's last thread. The target builds on the count at the start of the test: from 5 it goes
    // to 6, 104 and 105.
    auto start = [&](int threads, TID& tid) {
        for (int i = 0; i < threads; ++i) {
            ASSERT_EQ(
                DosCreateThread(&tid, countThread, reinterpret_cast<ULONG_PTR>(&count), 0, 65536),
                NO_ERROR);
        }
        ended += threads;
        ASSERT_TRUE(host::posix::TestHelper::waitForThreadsEnded(ended, 60000))
            << host::posix::TestHelper::threadsEnded() << " of " << ended << " ended";
    };
    TID first = 0;
    TID middle = 0;
    TID last = 0;
    start(1, first);
    start(98, middle);
    start(1, last);
    // 99 newer records have followed the first thread's, enough to push it out; the last thread's
    // has none after it.
    EXPECT_EQ(DosWaitThread(&first, DCWW_WAIT), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosWaitThread(&last, DCWW_WAIT), NO_ERROR);
}

TEST_F(Process, InformationBlocksAndModuleName) {
    PTIB tib = nullptr;
    PPIB pib = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), NO_ERROR);
    ASSERT_NE(tib, nullptr);
    ASSERT_NE(pib, nullptr);
    EXPECT_EQ(pib->pib_ulpid, static_cast<ULONG>(getpid()));
    EXPECT_NE(pib->pib_hmte, 0U);
    ASSERT_NE(pib->pib_pchcmd, nullptr);
    PTIB again = nullptr;
    PPIB pibAgain = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&again, &pibAgain), NO_ERROR);
    // The same thread gets the same blocks each time, so callers can compare or keep the pointers.
    EXPECT_EQ(again, tib);
    EXPECT_EQ(pibAgain, pib);
    // Another thread has a block of its own.
    Probe probe;
    probe.release = true;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, probeThread, reinterpret_cast<ULONG_PTR>(&probe), 0, 65536),
              NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    // That thread has ended, so only the addresses are compared.
    EXPECT_NE(probe.tib, tib);

    std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
    mapDrive('C', exe.parent_path().string());
    std::string expected = "C:\\" + exe.filename().string();
    char name[260];
    ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), NO_ERROR);
    EXPECT_EQ(std::string(name), expected);
    // The length must leave room for the ending null: C:\app has 6 characters, so 6 is refused and
    // 7 is enough.
    EXPECT_EQ(DosQueryModuleName(pib->pib_hmte, static_cast<ULONG>(expected.size()), name),
              ERROR_BAD_LENGTH);
    EXPECT_EQ(DosQueryModuleName(pib->pib_hmte, static_cast<ULONG>(expected.size() + 1), name),
              NO_ERROR);
    EXPECT_EQ(DosQueryModuleName(pib->pib_hmte + 1, sizeof name, name), ERROR_INVALID_HANDLE);

    // On the default map the native path is the OS/2 path on C:.
    ::unsetenv("OS2_DRIVE_C");
    host::posix::TestHelper::reloadDriveMap();
    ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), NO_ERROR);
    std::string native = exe.string();
    std::replace(native.begin(), native.end(), '/', '\\');
    EXPECT_EQ(std::string(name), "C:" + native);
    // Off the map there is no OS/2 form.
    ::setenv("OS2_DRIVE_C", "", 1);
    mapDrive('D', root_);
    EXPECT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), ERROR_PATH_NOT_FOUND);
}

TEST_F(Process, ExtendedLibraryPathIsKeptPerKind) {
    char buffer[1024];
    ASSERT_EQ(DosSetExtLIBPATH("C:\\TMP\\", BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosSetExtLIBPATH("D:\\LIB", END_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "C:\\TMP\\");
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, END_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\LIB");
    // The current value can be extended in place.
    ASSERT_EQ(DosSetExtLIBPATH("E:\\X;%beginlibpath%", BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    // The placeholder was replaced by the value held before the call, C:\TMP\, and the result
    // stored.
    EXPECT_STREQ(buffer, "E:\\X;C:\\TMP\\");
    // 1024 characters take 1025 bytes with the ending null, more than the buffer used for queries
    // here.
    EXPECT_EQ(DosSetExtLIBPATH(std::string(1024, 'x').c_str(), BEGIN_LIBPATH), ERROR_BAD_LENGTH);
    EXPECT_EQ(DosSetExtLIBPATH("x", 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryExtLIBPATH(buffer, 0), ERROR_INVALID_PARAMETER);
    // A null path clears the value and is not an error.
    ASSERT_EQ(DosSetExtLIBPATH(nullptr, BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(DosSetExtLIBPATH("", END_LIBPATH), NO_ERROR);
}

TEST_F(Process, MemoryBlocksGoBackWhereTheyCameFrom) {
    PVOID block = nullptr;
    ASSERT_EQ(DosAllocMem(&block, 4, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_NE(block, nullptr);
    // New memory reads as zeros.
    EXPECT_EQ(std::memcmp(block, "\0\0\0\0", 4), 0);
    std::memcpy(block, "abcd", 4);
    EXPECT_EQ(DosFreeMem(block), NO_ERROR);
    EXPECT_EQ(DosFreeMem(block), 487U);  // no longer ours: nothing freed twice
    int local = 0;
    // An address that never came from DosAllocMem is refused with the same code as a block already
    // freed.
    EXPECT_EQ(DosFreeMem(&local), 487U);
    EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&block, 0, PAG_COMMIT | PAG_READ), ERROR_INVALID_PARAMETER);
    // PAG_COMMIT alone is not enough: the request must also name an access such as PAG_READ or
    // PAG_WRITE.
    EXPECT_EQ(DosAllocMem(&block, 16, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(nullptr, 16, PAG_COMMIT | PAG_WRITE), ERROR_INVALID_PARAMETER);
}

}  // namespace
