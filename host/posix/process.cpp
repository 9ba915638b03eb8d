// Environment, own module, threads, extended library path and memory of the POSIX host.
//
// Choices where the platform leaves room:
// - DosScanEnv hands out a copy of the value that lives for the rest of the run, so that a
//   later change of the environment cannot pull it away; an absent variable gives
//   ERROR_ENVVAR_NOT_FOUND.
// - Threads are detached POSIX threads; DosWaitThread waits on the host's record of them.
//   The record of a thread that ended stays until it is waited for, but only the last 64
//   such records are kept: a thread nobody waits for costs nothing for long. Waiting for a
//   thread that is unknown (or long gone) gives ERROR_INVALID_THREADID, as for oneself.
//   A thread id of 0 waits for any thread the host started.
// - A requested stack below PTHREAD_STACK_MIN (0 included) gets PTHREAD_STACK_MIN;
//   CREATE_SUSPENDED is not offered (ERROR_INVALID_PARAMETER).
// - DosSetExtLIBPATH replaces %BEGINLIBPATH% and %ENDLIBPATH% by the current values; a
//   result over 1023 characters gives ERROR_BAD_LENGTH. A null or empty value clears.
// - DosAllocMem gives zeroed heap blocks; DosFreeMem of null gives ERROR_INVALID_PARAMETER,
//   of a block it did not give out ERROR_INVALID_ADDRESS (freeing nothing).
#include "host/posix/process.h"

#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/posix/defaults.h"
#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"

extern char** environ;

namespace host::posix {
namespace {

// The module handle of the executable (pib_hmte); DosQueryModuleName knows only this one.
constexpr HMODULE EXECUTABLE_MODULE = 1;
constexpr size_t MAX_LIBPATH = 1023;
constexpr size_t ENDED_RECORDS_KEPT = 64;

// ---- Environment ---------------------------------------------------------------------------

std::mutex& environmentMutex() {
    static std::mutex mutex;
    return mutex;
}

// Values handed out by DosScanEnv; node-based, so every pointer stays valid.
std::set<std::string>& scannedValues() {
    static std::set<std::string> values;
    return values;
}

bool anyTempVariable() {
    return std::getenv("TMP") != nullptr || std::getenv("TEMP") != nullptr ||
           std::getenv("TMPDIR") != nullptr;
}

APIRET makeDirectoryIfMissing(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        return NO_ERROR;
    }
    return errnoToApiret(errno);
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return std::string();
}

// ---- Threads ---------------------------------------------------------------------------------

struct ThreadRecord {
    TID tid = 0;
    PFNTHREAD function = nullptr;
    ULONG_PTR argument = 0;
    bool ended = false;
    int waiters = 0;
};

struct ThreadRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<TID, ThreadRecord*> records;  // running, or ended and not yet waited for
    std::vector<TID> ended;                // in the order they ended
    uint64_t endedCount = 0;               // threads ended since start, for tests
};

ThreadRegistry& registry() {
    static ThreadRegistry* instance = new ThreadRegistry;  // outlives detached threads
    return *instance;
}

std::atomic<TID> nextTid{2};
thread_local TID currentTid = 0;

TID tidOfThisThread() {
    if (currentTid == 0) {
        currentTid = ::gettid() == ::getpid() ? 1 : nextTid.fetch_add(1);
    }
    return currentTid;
}

// Forgets an ended record (the registry's lock is held).
void dropRecord(ThreadRegistry& r, TID tid) {
    auto it = r.records.find(tid);
    if (it != r.records.end()) {
        delete it->second;
        r.records.erase(it);
    }
    for (auto e = r.ended.begin(); e != r.ended.end(); ++e) {
        if (*e == tid) {
            r.ended.erase(e);
            break;
        }
    }
}

void* threadStart(void* raw) {
    auto* record = static_cast<ThreadRecord*>(raw);
    currentTid = record->tid;
    record->function(record->argument);
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    record->ended = true;
    ++r.endedCount;
    // Without a place in the list the record is still found by its id.
    allocating([&] { r.ended.push_back(record->tid); });
    while (r.ended.size() > ENDED_RECORDS_KEPT) {
        TID oldest = r.ended.front();
        auto it = r.records.find(oldest);
        if (it != r.records.end() && it->second->waiters > 0) {
            break;
        }
        dropRecord(r, oldest);
    }
    r.changed.notify_all();
    return nullptr;
}

// ---- Information blocks ----------------------------------------------------------------------

struct ProcessBlocks {
    PIB pib{};
    std::string command;      // program \0 arguments \0 \0
    std::string environment;  // NAME=VALUE \0 ... \0
};

ProcessBlocks* processBlocks() {
    static ProcessBlocks* blocks = [] {
        auto* b = new (std::nothrow) ProcessBlocks;
        if (b == nullptr) {
            return b;
        }
        if (!allocating([&] {
                std::string raw;
                if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
                    char chunk[4096];
                    size_t n;
                    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
                        raw.append(chunk, n);
                    }
                    std::fclose(f);
                }
                size_t first = raw.find('\0');
                std::string program = raw.substr(0, first);
                std::string arguments;
                if (first != std::string::npos) {
                    for (size_t i = first + 1; i < raw.size(); ++i) {
                        arguments += raw[i] == '\0' ? ' ' : raw[i];
                    }
                    while (!arguments.empty() && arguments.back() == ' ') {
                        arguments.pop_back();
                    }
                }
                b->command = program + '\0' + arguments + '\0' + '\0';
                for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
                    b->environment += *e;
                    b->environment += '\0';
                }
                b->environment += '\0';
            })) {
            b->command.clear();
            b->environment.clear();
        }
        b->pib.pib_ulpid = static_cast<ULONG>(::getpid());
        b->pib.pib_ulppid = static_cast<ULONG>(::getppid());
        b->pib.pib_hmte = EXECUTABLE_MODULE;
        b->pib.pib_pchcmd = b->command.empty() ? nullptr : b->command.data();
        b->pib.pib_pchenv = b->environment.empty() ? nullptr : b->environment.data();
        b->pib.pib_flstatus = 0;
        b->pib.pib_ultype = 3;  // a Presentation Manager process
        return b;
    }();
    return blocks;
}

struct ThreadBlocks {
    bool ready = false;
    TIB tib{};
    TIB2 tib2{};
};

thread_local ThreadBlocks threadBlocks;

// ---- Extended library path and memory --------------------------------------------------------

struct Libpaths {
    std::mutex mutex;
    std::string begin;
    std::string end;
};

Libpaths& libpaths() {
    static Libpaths paths;
    return paths;
}

// Replaces every %NAME% (without regard to case) by value.
void substitute(std::string& text, const char* name, const std::string& value) {
    size_t length = std::strlen(name);
    for (size_t at = 0; at + length <= text.size();) {
        if (equalNoCase(std::string_view(text).substr(at, length), name)) {
            text.replace(at, length, value);
            at += value.size();
        } else {
            ++at;
        }
    }
}

struct Blocks {
    std::mutex mutex;
    std::unordered_set<void*> live;
};

Blocks& blocks() {
    static Blocks b;
    return b;
}

// ---- The private temporary directory --------------------------------------------------------

// Makes sure `path` is a directory of the calling user that nobody else may enter: creates
// it with mode 0700 when missing (its parent must exist), tightens the mode of one that is
// the user's own, and refuses (ERROR_ACCESS_DENIED) a symbolic link, a non-directory or one
// owned by someone else.
APIRET ensurePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return errnoToApiret(errno);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errnoToApiret(errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return ERROR_ACCESS_DENIED;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return errnoToApiret(errno);
    }
    return NO_ERROR;
}

}  // namespace

// ---- Shared with the other areas ---------------------------------------------------------

// The per-user temporary directory of the host, created on demand as above:
// $XDG_RUNTIME_DIR/os2-tmp, else $HOME/.cache/os2/tmp (parents made with mode 0700 if
// missing). Native path; non-zero when neither can be had.
APIRET privateTempDirectory(std::string& native) {
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/') {
            std::string candidate = std::string(runtime) + "/os2-tmp";
            if (ensurePrivateDirectory(candidate) == NO_ERROR) {
                native = candidate;
                return NO_ERROR;
            }
        }
        std::string home = homeDirectory();
        if (home.empty()) {
            return ERROR_PATH_NOT_FOUND;
        }
        std::string cache = home + "/.cache";
        APIRET rc = makeDirectoryIfMissing(cache);
        if (rc == NO_ERROR) {
            rc = makeDirectoryIfMissing(cache + "/os2");
        }
        if (rc == NO_ERROR) {
            rc = ensurePrivateDirectory(cache + "/os2/tmp");
        }
        if (rc == NO_ERROR) {
            native = cache + "/os2/tmp";
        }
        return rc;
    });
}

void ensureTempVariable() {
    std::lock_guard<std::mutex> lock(environmentMutex());
    if (anyTempVariable()) {
        return;
    }
    // Without a private one, /tmp as POSIX programs take it; never the program's own
    // fallback, the root of drive C:, which is the root of the file system here.
    allocating([&] {
        std::string native;
        std::string os2;
        if ((privateTempDirectory(native) == NO_ERROR && nativeToOs2(native, os2) == NO_ERROR) ||
            nativeToOs2("/tmp", os2) == NO_ERROR) {
            ::setenv("TMP", os2.c_str(), 0);
        }
    });
}

// ---- The service -----------------------------------------------------------------------------

APIRET PosixProcessService::DosScanEnv(PCSZ pszName, PCSZ* ppszValue) {
    if (pszName == nullptr || ppszValue == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ensureTempVariable();
    std::lock_guard<std::mutex> lock(environmentMutex());
    const char* value =
        pszName[0] == '\0' || std::strchr(pszName, '=') != nullptr ? nullptr : std::getenv(pszName);
    if (value == nullptr) {
        return ERROR_ENVVAR_NOT_FOUND;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        // Keyed by name and value, so that the same answer is one copy.
        std::string key = std::string(pszName) + '=' + value;
        auto it = scannedValues().insert(std::move(key)).first;
        *ppszValue = it->c_str() + std::strlen(pszName) + 1;
        return NO_ERROR;
    });
}

APIRET PosixProcessService::DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
    if (pppib != nullptr) {
        ProcessBlocks* blocks = processBlocks();
        if (blocks == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *pppib = &blocks->pib;
    }
    if (pptib != nullptr) {
        ThreadBlocks& t = threadBlocks;
        if (!t.ready) {
            t.tib2.tib2_ultid = tidOfThisThread();
            t.tib2.tib2_ulpri = 0x0200;  // regular class, level 0
            t.tib.tib_ptib2 = &t.tib2;
            t.tib.tib_ordinal = t.tib2.tib2_ultid;
            pthread_attr_t attr;
            if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
                void* base = nullptr;
                size_t size = 0;
                if (::pthread_attr_getstack(&attr, &base, &size) == 0) {
                    t.tib.tib_pstack = base;
                    t.tib.tib_pstacklimit = static_cast<char*>(base) + size;
                }
                ::pthread_attr_destroy(&attr);
            }
            t.ready = true;
        }
        *pptib = &t.tib;
    }
    return NO_ERROR;
}

APIRET PosixProcessService::DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
    if (hmod != EXECUTABLE_MODULE) {
        return ERROR_INVALID_HANDLE;
    }
    if (pch == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        std::string native(PATH_MAX, '\0');
        ssize_t n = ::readlink("/proc/self/exe", native.data(), native.size());
        if (n < 0) {
            return errnoToApiret(errno);
        }
        native.resize(static_cast<size_t>(n));
        std::string os2;
        APIRET rc = nativeToOs2(native, os2);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (os2.size() + 1 > cbName) {
            return ERROR_BAD_LENGTH;
        }
        std::memcpy(pch, os2.c_str(), os2.size() + 1);
        return NO_ERROR;
    });
}

APIRET PosixProcessService::DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG_PTR param, ULONG flag,
                                            ULONG cbStack) {
    constexpr ULONG STACK_COMMITTED = 0x0002;
    if (ptid == nullptr || pfn == nullptr || (flag & ~STACK_COMMITTED) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    record->tid = nextTid.fetch_add(1);
    record->function = pfn;
    record->argument = param;

    size_t stack = cbStack;
    size_t minimum = PTHREAD_STACK_MIN;
    if (stack < minimum) {
        stack = minimum;
    }
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
        size_t p = static_cast<size_t>(page);
        stack = (stack + p - 1) / p * p;
    }
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        delete record;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int error = ::pthread_attr_setstacksize(&attr, stack);
    ThreadRegistry& r = registry();
    if (error == 0) {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!allocating([&] { r.records[record->tid] = record; })) {
            error = ENOMEM;
        }
        if (error == 0) {
            *ptid = record->tid;  // before the thread runs: it may read it at once
            pthread_t thread;
            error = ::pthread_create(&thread, &attr, threadStart, record);
            if (error != 0) {
                r.records.erase(record->tid);
            }
        }
    }
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        delete record;
        return error == EAGAIN ? ERROR_MAX_THRDS_REACHED : ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        traceEvent("thread", TraceFields().unsignedNumber("stack", cbStack));
    } catch (...) {
        // The trace is best effort.
    }
    return NO_ERROR;
}

APIRET PosixProcessService::DosWaitThread(PTID ptid, ULONG option) {
    if (ptid == nullptr || (option != DCWW_WAIT && option != DCWW_NOWAIT)) {
        return ERROR_INVALID_PARAMETER;
    }
    TID wanted = *ptid;
    if (wanted == tidOfThisThread()) {
        return ERROR_INVALID_THREADID;
    }
    ThreadRegistry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (wanted == 0) {
        for (;;) {
            // The oldest ended thread that no one waits for by its id.
            for (TID tid : r.ended) {
                auto found = r.records.find(tid);
                if (found != r.records.end() && found->second->waiters == 0) {
                    dropRecord(r, tid);
                    *ptid = tid;
                    return NO_ERROR;
                }
            }
            bool othersRun = false;
            for (auto& [tid, record] : r.records) {
                othersRun = othersRun || (!record->ended && tid != currentTid);
            }
            if (!othersRun) {
                return ERROR_INVALID_THREADID;
            }
            if (option == DCWW_NOWAIT) {
                return ERROR_THREAD_NOT_TERMINATED;
            }
            r.changed.wait(lock);
        }
    }
    auto it = r.records.find(wanted);
    if (it == r.records.end()) {
        return ERROR_INVALID_THREADID;
    }
    ThreadRecord* record = it->second;
    if (!record->ended && option == DCWW_NOWAIT) {
        return ERROR_THREAD_NOT_TERMINATED;
    }
    ++record->waiters;
    r.changed.wait(lock, [record] { return record->ended; });
    if (--record->waiters == 0) {
        dropRecord(r, wanted);
    }
    return NO_ERROR;
}

APIRET PosixProcessService::DosSetExtLIBPATH(PCSZ pszExtLIBPATH, ULONG flags) {
    if (flags != BEGIN_LIBPATH && flags != END_LIBPATH) {
        return ERROR_INVALID_PARAMETER;
    }
    Libpaths& paths = libpaths();
    std::lock_guard<std::mutex> lock(paths.mutex);
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        std::string value = pszExtLIBPATH != nullptr ? pszExtLIBPATH : "";
        substitute(value, "%BEGINLIBPATH%", paths.begin);
        substitute(value, "%ENDLIBPATH%", paths.end);
        if (value.size() > MAX_LIBPATH) {
            return ERROR_BAD_LENGTH;
        }
        (flags == BEGIN_LIBPATH ? paths.begin : paths.end) = std::move(value);
        return NO_ERROR;
    });
}

APIRET PosixProcessService::DosQueryExtLIBPATH(PSZ pszExtLIBPATH, ULONG flags) {
    if (pszExtLIBPATH == nullptr || (flags != BEGIN_LIBPATH && flags != END_LIBPATH)) {
        return ERROR_INVALID_PARAMETER;
    }
    Libpaths& paths = libpaths();
    std::lock_guard<std::mutex> lock(paths.mutex);
    const std::string& value = flags == BEGIN_LIBPATH ? paths.begin : paths.end;
    std::memcpy(pszExtLIBPATH, value.c_str(), value.size() + 1);
    return NO_ERROR;
}

APIRET PosixProcessService::DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    constexpr ULONG ACCESS_FLAGS = PAG_READ | PAG_WRITE | 0x0004;  // read, write, execute
    constexpr ULONG KNOWN_FLAGS = ACCESS_FLAGS | 0x0008 | PAG_COMMIT | 0x0040 | 0x0400;
    if (ppb == nullptr || cb == 0 || (flag & ~KNOWN_FLAGS) != 0 || (flag & ACCESS_FLAGS) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    void* block = std::calloc(1, cb);
    if (block == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Blocks& b = blocks();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!allocating([&] { b.live.insert(block); })) {
        std::free(block);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppb = block;
    return NO_ERROR;
}

APIRET PosixProcessService::DosFreeMem(PVOID pb) {
    if (pb == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Blocks& b = blocks();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.live.erase(pb) == 0) {
        return ERROR_INVALID_ADDRESS;
    }
    std::free(pb);
    return NO_ERROR;
}

ProcessService& defaultProcessService() {
    static PosixProcessService service;
    return service;
}

uint64_t TestHelper::threadsEnded() {
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.endedCount;
}

bool TestHelper::waitForThreadsEnded(uint64_t count, int timeoutMs) {
    ThreadRegistry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return r.endedCount >= count; });
}

}  // namespace host::posix
