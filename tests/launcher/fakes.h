// Test doubles for the launcher's tests: a private temporary directory, a profile with the
// one entry the launcher reads, a file service wrapper that counts and records, and session
// and process services that record what the launch passes and answer as the host would.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/services.h"
#include "tests/support/temp_dir.h"

namespace launchertest {

using testsupport::ScopedEnv;
using testsupport::TempDir;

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

// Forwards every call and records opens, closes, positionings, reads and existence checks.
// Path queries named in `existing` succeed without asking the target.
class RecordingFiles : public host::FileServiceWrapper {
  public:
    using FileServiceWrapper::FileServiceWrapper;

    struct Open {
        std::string path;
        ULONG size, attribute, flags, mode;
        bool eas;
    };
    std::vector<Open> opens;
    int closes = 0;
    std::set<HFILE> openHandles;
    std::vector<LONG> seeks;
    std::vector<ULONG> reads;
    std::vector<std::string> pathQueries;
    std::vector<ULONG> pathQueryLevels;
    std::vector<std::string> deletes;
    std::set<std::string> existing;

    APIRET DosOpen(PCSZ path, PHFILE file, PULONG action, ULONG size, ULONG attribute, ULONG flags,
                   ULONG mode, PEAOP2 eas) override;
    APIRET DosClose(HFILE file) override;
    APIRET DosSetFilePtr(HFILE file, LONG offset, ULONG method, PULONG actual) override;
    APIRET DosRead(HFILE file, PVOID buffer, ULONG size, PULONG actual) override;
    APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID buffer, ULONG size) override;
    APIRET DosDelete(PCSZ path) override;
};

// Records the extended library path and the releases of queue elements.
class RecordingProcess : public host::ProcessServiceWrapper {
  public:
    using ProcessServiceWrapper::ProcessServiceWrapper;

    std::vector<std::pair<std::string, ULONG>> libpaths;
    std::vector<void*> freed;

    APIRET DosSetExtLIBPATH(PCSZ path, ULONG flags) override;
    APIRET DosFreeMem(PVOID block) override;
};

// Queues and sessions without processes: a started session "ends" at once, so the next read
// of its termination queue delivers {session id, status}. Each call can be made to fail.
class FakeSessions : public host::SessionService {
  public:
    // What the launch put into the start record, with the strings copied.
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
    bool openGivesSecondHandle = false;  // DosOpenQueue hands out a handle of its own
    USHORT exitStatus = 0;

    std::vector<std::pair<ULONG, std::string>> creates;  // priority, name
    std::vector<std::string> openNames;
    std::vector<Start> starts;
    std::vector<Read> reads;
    std::vector<HQUEUE> closed;
    std::set<HQUEUE> live;
    void* lastElement = nullptr;

    APIRET DosCreateQueue(PHQUEUE queue, ULONG priority, PCSZ name) override;
    APIRET DosOpenQueue(PPID owner, PHQUEUE queue, PCSZ name) override;
    APIRET DosWriteQueue(HQUEUE, ULONG, ULONG, PVOID, ULONG) override { return ERROR_QUE_EMPTY; }
    APIRET DosReadQueue(HQUEUE queue, PREQUESTDATA request, PULONG length, PPVOID data,
                        ULONG element, BOOL32 wait, PBYTE priority, HEV semaphore) override;
    APIRET DosCloseQueue(HQUEUE queue) override;
    APIRET DosStartSession(PSTARTDATA start, PULONG session, PPID process) override;

  private:
    std::map<std::string, HQUEUE> names_;
    HQUEUE next_ = 0x100;
    bool ended_ = false;
    USHORT element_[2] = {};
};

}  // namespace launchertest
