// The kit of host doubles for every test, fuzz target and benchmark: one double per service
// area, installed with host::ScopedService, and the host's test hooks for those outside the
// host (tests/host/ uses host/posix/testing.h itself).
//
// The wrappers (RecordingFiles, RecordingProcess, RecordingPresentation, and RecordingSessions
// given a target) record what they are asked and forward it to the service that was
// installed before; FakeProfile, and RecordingSessions without a target, answer on their own.
// Records are plain members, for a test to read and clear.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/os2.h"
#include "host/posix/testing.h"
#include "host/services.h"

namespace testsupport {

// What tests outside the host may do to its state: reload the drive map after changing
// OS2_DRIVE_<L>, inspect and reset Presentation Manager, edit profile text.
using HostHooks = host::posix::TestHelper;
using host::posix::WindowRecord;

// The calls of several doubles in one order (the main thread's, say). Thread-safe.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call);
};

// ---- Files ------------------------------------------------------------------------------

enum class FileOp {
    DosOpen,
    DosSetFilePtr,
    DosRead,
    DosWrite,
    DosClose,
    DosQueryPathInfo,
    DosDelete,
    DosCreateDir,
    DosDeleteDir,
    DosQueryCurrentDisk,
    DosQueryCurrentDir,
    DosSetDefaultDisk,
    DosSetCurrentDir,
    DosFindFirst,
    DosFindNext,
    DosFindClose,
    CrtSopen,
    CrtRead,
    CrtWrite,
    CrtLseek,
    CrtTell,
    CrtFilelength,
    CrtFstat,
    CrtGetuid,
    CrtClose,
};

// One call of the file service as the hook sees it; what a call does not have stays 0 or
// null.
struct FileCall {
    FileOp op;
    // DosOpen, DosQueryPathInfo, DosDelete, DosCreateDir, DosDeleteDir, DosSetCurrentDir,
    // CrtSopen: the path;
    // DosFindFirst: the pattern.
    const char* path = nullptr;
    // The file, search or C library handle of a call on one.
    long handle = 0;
    // DosSetFilePtr, CrtLseek: the offset. DosRead, DosWrite, CrtRead, CrtWrite: the count.
    // DosQueryPathInfo: the level. DosQueryCurrentDir, DosSetDefaultDisk: the drive.
    // DosFindFirst: the attributes. CrtSopen: the open flags.
    long value = 0;
    // Where the call puts what it gives: the buffer of DosRead, CrtRead, DosQueryPathInfo,
    // DosQueryCurrentDir, DosFindFirst and DosFindNext; the drive map of DosQueryCurrentDisk;
    // the crt::FileStatus of CrtFstat.
    void* buffer = nullptr;
    // DosQueryCurrentDisk: the drive. DosQueryCurrentDir: the room, in and out.
    // DosFindFirst, DosFindNext: the match count, in and out.
    PULONG number = nullptr;

    // Makes the call on the service behind the double; its result (an OS/2 error number, or
    // what the C library function returns).
    long proceed() const { return forward_(context_); }

    long (*forward_)(const void*) = nullptr;
    const void* context_ = nullptr;
};

// The per-call fault hook: every call goes through it when it is set, and its result is the
// call's, from call.proceed() or one of its own (a failure, say, or an answer).
using FileHook = std::function<long(FileCall& call)>;

// A hook that fails the call of `op` that comes after `skip` others of those whose value is
// `value` (every one when it is -1) with `result`; every other call goes through.
FileHook failNthCall(FileOp op, long result, long skip = 0, long value = -1);

// Records the calls and forwards them, through the hook when there is one. A call's
// arguments are recorded before the hook sees it, its outcome (handles given) after.
class RecordingFiles : public host::FileServiceWrapper {
  public:
    explicit RecordingFiles(host::FileService& target = host::fileService())
        : FileServiceWrapper(target) {}

    FileHook hook;
    // Off: nothing is recorded, and the double allocates nothing of its own (for counts of
    // the heap, and long fuzzing runs).
    bool recording = true;
    // Path queries of these paths succeed without asking the target.
    std::set<std::string> existing;

    struct Open {
        std::string path;
        ULONG size, attribute, flags, mode;
        bool eas;
        APIRET rc;
    };
    struct First {
        std::string fileSpec;
        HDIR handleIn;
        ULONG attributes, size, count, level;
    };

    std::vector<Open> opens;
    int closes = 0;
    std::set<HFILE> openHandles;  // opened through the double and not yet closed
    std::vector<LONG> seeks;      // offsets from the beginning; -1 for another method
    std::vector<ULONG> reads;     // the counts asked for
    std::vector<std::string> pathQueries;
    std::vector<ULONG> pathQueryLevels;
    std::vector<std::string> deletes;
    std::vector<std::string> dirsCreated, dirsDeleted;  // DosCreateDir, DosDeleteDir (asked)
    std::vector<ULONG> dirDrives, dirRooms;             // of DosQueryCurrentDir
    std::vector<ULONG> defaultDisks;                    // DosSetDefaultDisk
    std::vector<std::string> setDirs;                   // DosSetCurrentDir
    std::vector<First> firsts;
    std::vector<std::pair<ULONG, ULONG>> nexts;  // size, count
    std::vector<HDIR> handlesGiven;              // by DosFindFirst
    std::vector<HDIR> findCloses;
    std::vector<std::string> readOpens;  // crt::sopen for reading only (archives, say)

    APIRET DosOpen(PCSZ path, PHFILE file, PULONG action, ULONG size, ULONG attribute, ULONG flags,
                   ULONG mode, PEAOP2 eas) override;
    APIRET DosSetFilePtr(HFILE file, LONG offset, ULONG method, PULONG actual) override;
    APIRET DosRead(HFILE file, PVOID buffer, ULONG size, PULONG actual) override;
    APIRET DosWrite(HFILE file, const void* buffer, ULONG size, PULONG actual) override;
    APIRET DosClose(HFILE file) override;
    APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID buffer, ULONG size) override;
    APIRET DosDelete(PCSZ path) override;
    APIRET DosCreateDir(PCSZ path, PEAOP2 eas) override;
    APIRET DosDeleteDir(PCSZ path) override;
    APIRET DosQueryCurrentDisk(PULONG disk, PULONG logical) override;
    APIRET DosQueryCurrentDir(ULONG disk, PBYTE buffer, PULONG room) override;
    APIRET DosSetDefaultDisk(ULONG disk) override;
    APIRET DosSetCurrentDir(PCSZ path) override;
    APIRET DosFindFirst(PCSZ fileSpec, PHDIR handle, ULONG attributes, PVOID buffer, ULONG size,
                        PULONG count, ULONG level) override;
    APIRET DosFindNext(HDIR handle, PVOID buffer, ULONG size, PULONG count) override;
    APIRET DosFindClose(HDIR handle) override;
    int crtSopen(const char* path, int flags, int share, int mode) override;
    int crtRead(int handle, void* buffer, unsigned int count) override;
    int crtWrite(int handle, const void* buffer, unsigned int count) override;
    long crtLseek(int handle, long offset, int origin) override;
    long crtTell(int handle) override;
    long crtFilelength(int handle) override;
    int crtFstat(int handle, crt::FileStatus* status) override;
    unsigned int crtGetuid() override;
    int crtClose(int handle) override;

  private:
    template <class Forward>
    long run(FileCall& call, const Forward& forward);
};

// ---- Process and threads ----------------------------------------------------------------

// Opened once, waited for with a limit (a test that is failing must still end).
class Gate {
  public:
    void open();
    bool wait();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Records the extended library path, the blocks freed, the threads started and the waits
// for them, and forwards every call. A thread's start can fail, something can run just
// before it, and the thread can be made to begin only once somebody waits for it.
class RecordingProcess : public host::ProcessServiceWrapper {
  public:
    explicit RecordingProcess(host::ProcessService& target = host::processService(),
                              CallLog* log = nullptr)
        : ProcessServiceWrapper(target), log_(log) {}

    struct Start {
        PFNTHREAD function;
        ULONG_PTR argument;
        ULONG flags, stack;
        TID tid;
        APIRET rc;
    };

    APIRET failStart = NO_ERROR;
    void (*beforeStart)() = nullptr;
    bool startOnceWaitedFor = false;

    std::vector<std::pair<std::string, ULONG>> libpaths;
    std::vector<void*> freed;
    std::vector<Start> starts;
    std::vector<std::pair<TID, APIRET>> waits;

    APIRET DosSetExtLIBPATH(PCSZ path, ULONG flags) override;
    APIRET DosFreeMem(PVOID block) override;
    APIRET DosCreateThread(PTID tid, PFNTHREAD function, ULONG_PTR argument, ULONG flags,
                           ULONG stack) override;
    APIRET DosWaitThread(PTID tid, ULONG option) override;

  private:
    struct Late {
        PFNTHREAD function;
        ULONG_PTR argument;
        Gate* gate;
    };
    static void lateStart(ULONG_PTR late);

    CallLog* log_;
    Gate waited_;
    std::vector<std::unique_ptr<Late>> late_;
};

// ---- Profile -----------------------------------------------------------------------------

// The user profile with at most the entry "Tolvex"/"Path". Answers as the host does: the value
// (or the default) with its terminator, cut to the buffer; the count includes the terminator.
class FakeProfile : public host::ProfileService {
  public:
    std::optional<std::string> path;
    struct Query {
        HINI hini;
        std::string app, key, fallback;
        ULONG size;
    };
    std::vector<Query> queries;
    std::vector<std::optional<std::string>> writes;  // values written to Tolvex/Path

    ULONG PrfQueryProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ fallback, PVOID buffer,
                                ULONG size) override;
    BOOL PrfWriteProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ value) override;
};

// ---- Queues and sessions -----------------------------------------------------------------

// Records the queue and session calls; each can be made to fail. Without a target it runs no
// process: a started session "ends" at once, so that the next read of its termination queue
// delivers {session id, status} in a block from DosAllocMem. With one it forwards, and a read
// made to fail still takes the element first, so that no started program outlives the test.
class RecordingSessions : public host::SessionService {
  public:
    RecordingSessions() = default;
    explicit RecordingSessions(host::SessionService& target) : target_(&target) {}

    // What the start record held, with the strings copied.
    struct Start {
        STARTDATA record;
        std::string title, program, inputs, termq;
    };
    struct Read {
        HQUEUE queue;
        ULONG element;
        BOOL32 wait;
        HEV semaphore;
    };

    APIRET failCreate = NO_ERROR, failOpen = NO_ERROR, failStart = NO_ERROR, failRead = NO_ERROR;
    bool openGivesSecondHandle = false;  // without a target: DosOpenQueue gives a handle of its own
    USHORT exitStatus = 0;               // without a target: the status a session ends with

    std::vector<std::pair<ULONG, std::string>> creates;  // priority, name
    std::vector<std::string> openNames;
    std::vector<Start> starts;
    std::vector<Read> reads;
    std::vector<HQUEUE> closed;
    std::set<HQUEUE> live;
    void* lastElement = nullptr;  // the block the last read delivered

    APIRET DosCreateQueue(PHQUEUE queue, ULONG priority, PCSZ name) override;
    APIRET DosOpenQueue(PPID owner, PHQUEUE queue, PCSZ name) override;
    APIRET DosWriteQueue(HQUEUE queue, ULONG request, ULONG length, PVOID data,
                         ULONG priority) override;
    APIRET DosReadQueue(HQUEUE queue, PREQUESTDATA request, PULONG length, PPVOID data,
                        ULONG element, BOOL32 wait, PBYTE priority, HEV semaphore) override;
    APIRET DosCloseQueue(HQUEUE queue) override;
    APIRET DosStartSession(PSTARTDATA start, PULONG session, PPID process) override;

  private:
    host::SessionService* target_ = nullptr;
    std::map<std::string, HQUEUE> names_;
    HQUEUE next_ = 0x100;
    bool ended_ = false;
    USHORT ending_[2] = {};  // session id, status
};

// ---- Presentation Manager ----------------------------------------------------------------

// Records what is asked of Presentation Manager and forwards it; the object window can be
// refused. The windows it made are looked at, as the host keeps them, at the first WinGetMsg
// after a WinCreateStdWindow. The log names calls on another anchor block than the one
// WinInitialize gave last, or with filters.
class RecordingPresentation : public host::PresentationServiceWrapper {
  public:
    explicit RecordingPresentation(host::PresentationService& target = host::presentationService(),
                                   CallLog* log = nullptr)
        : PresentationServiceWrapper(target), log_(log) {}

    struct StdCreate {
        HWND parent;
        ULONG style, flags;
        PCSZ clientClass;
        PCSZ title;
        ULONG clientStyle;
        HMODULE module;
        ULONG id;
        HWND frame, client;
    };
    struct Create {
        HWND parent;
        PCSZ windowClass;
        std::string name;
        ULONG style;
        LONG x, y, cx, cy;
        HWND owner, behind;
        ULONG id;
        PVOID controlData, presParams;
    };
    struct Param {
        HWND hwnd;
        ULONG id;
        std::string bytes;
    };
    struct Position {
        HWND hwnd, behind;
        LONG x, y, cx, cy;
        ULONG flags;
    };
    struct Post {
        HWND hwnd;
        ULONG msg, mp1, mp2;
    };

    bool refuseObjectWindow = false;

    HAB anchor = NULLHANDLE;         // the last one WinInitialize gave
    HWND objectWindow = NULLHANDLE;  // the last window made below HWND_OBJECT
    std::optional<StdCreate> stdCreate;
    std::vector<Create> creates;
    std::vector<Param> params;
    std::vector<std::pair<HWND, std::string>> texts;
    std::vector<Position> positions;
    std::vector<HWND> destroyed;
    std::optional<WindowRecord> frameSeen, clientSeen, objectSeen;
    HWND activeSeen = NULLHANDLE;
    std::mutex postMutex;
    std::vector<Post> posts;  // from any thread

    // Posts of one message so far (from any thread).
    size_t postsOf(ULONG msg);

    HAB WinInitialize(ULONG options) override;
    HWND WinCreateStdWindow(HWND parent, ULONG style, PULONG flags, PCSZ clientClass, PCSZ title,
                            ULONG clientStyle, HMODULE module, ULONG id, PHWND client) override;
    BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG size, PVOID bytes) override;
    BOOL WinSetWindowText(HWND hwnd, PCSZ text) override;
    LONG WinQuerySysValue(HWND desktop, LONG value) override;
    BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy,
                         ULONG flags) override;
    HWND WinCreateWindow(HWND parent, PCSZ windowClass, PCSZ name, ULONG style, LONG x, LONG y,
                         LONG cx, LONG cy, HWND owner, HWND behind, ULONG id, PVOID controlData,
                         PVOID presParams) override;
    BOOL WinGetMsg(HAB hab, PQMSG message, HWND filter, ULONG first, ULONG last) override;
    MRESULT WinDispatchMsg(HAB hab, PQMSG message) override;
    BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) override;
    BOOL WinDestroyWindow(HWND hwnd) override;

  private:
    void add(const std::string& call);
    CallLog* log_;
};

}  // namespace testsupport
