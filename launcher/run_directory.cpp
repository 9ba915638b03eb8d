#include "launcher/run_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/crt.h"
#include "launcher/path_helpers.h"

const char RUN_DIRECTORY_PATTERN[] = "TVX*.RUN";
const char RUN_OWNER_FILE[] = "TVXRUN.LCK";

namespace {

constexpr ULONG NAME_ATTEMPTS = 32;
// Search attributes: files of every kind, or directories only (the "must have" bits).
constexpr ULONG ANY_FILE = FILE_HIDDEN | FILE_SYSTEM;
constexpr ULONG DIRECTORIES_ONLY = FILE_DIRECTORY | FILE_HIDDEN | (FILE_DIRECTORY << 8);

// OS/2 names compare without regard to case.
bool sameName(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// Opens a run directory's marker with every other open denied: only a run that is gone
// lets go of it. 0 and the handle, or the host's code (ERROR_SHARING_VIOLATION: held).
APIRET takeOwner(const char* markerPath, bool create, HFILE* owner) {
    ULONG action = 0;
    ULONG flags = create ? OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS
                         : OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
    return DosOpen(markerPath, owner, &action, 0, FILE_NORMAL, flags,
                   OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE,
                   nullptr);
}

// The marker, as opened, is a plain file of the user the stub runs as.
bool ownMarker(HFILE owner) {
    crt::FileStatus status = {};
    return crt::fstat(static_cast<int>(owner), &status) == 0 &&
           (status.mode & crt::IFMT) == static_cast<unsigned int>(crt::IFREG) &&
           status.uid == crt::getuid();
}

// Empties the directory, lets go of its marker and removes both.
void removeHeld(const char* dir, HFILE owner) {
    EmptyRunDirectory(dir);
    DosClose(owner);
    char marker[CCHMAXPATH];
    BuildPath(marker, dir, RUN_OWNER_FILE);
    DosDelete(marker);
    DosDeleteDir(dir);
}

// Names differ from run to run and from attempt to attempt: the process id, where this run's
// memory lies, and how many names it has tried, mixed.
ULONG nameNumber() {
    static ULONG tried = 0;
    ULONG attempt = tried++;
    PPIB process = nullptr;
    ULONG pid = DosGetInfoBlocks(nullptr, &process) == NO_ERROR && process != nullptr
                    ? process->pib_ulpid
                    : 0;
    static const int here = 0;
    uint64_t x = (static_cast<uint64_t>(pid) << 32) ^ reinterpret_cast<uintptr_t>(&here) ^
                 (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<ULONG>(x & 0xFFFFF);
}

}  // namespace

APIRET CreateRunDirectory(const char* tempDir, RunDirectory* run) {
    std::memset(run, 0, sizeof *run);
    // Made absolute once: the worker changes the current directory, and a relative name
    // would then lead somewhere else.
    APIRET rc = DosQueryPathInfo(tempDir, FIL_QUERYFULLNAME, run->tempDir, sizeof run->tempDir);
    if (rc != NO_ERROR) {
        run->tempDir[0] = '\0';
        return rc;
    }
    SweepRunDirectories(run->tempDir);
    rc = ERROR_ACCESS_DENIED;
    for (ULONG attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        char name[16];
        std::snprintf(name, sizeof name, "TVX%05lX.RUN", static_cast<unsigned long>(nameNumber()));
        BuildPath(run->path, run->tempDir, name);
        // A name that exists (5) may be someone else's: try another.
        rc = DosCreateDir(run->path, nullptr);
        if (rc == ERROR_ACCESS_DENIED) {
            continue;
        }
        if (rc != NO_ERROR) {
            break;
        }
        char marker[CCHMAXPATH];
        BuildPath(marker, run->path, RUN_OWNER_FILE);
        HFILE owner = NULLHANDLE;
        rc = takeOwner(marker, true, &owner);
        if (rc == NO_ERROR) {
            run->owner = owner;
            return NO_ERROR;
        }
        // Another run's sweep may have taken it meanwhile; whatever is left goes.
        DosDelete(marker);
        DosDeleteDir(run->path);
        if (rc != ERROR_SHARING_VIOLATION && rc != ERROR_OPEN_FAILED) {
            break;
        }
    }
    run->path[0] = '\0';
    return rc;
}

namespace {

bool deleteUnlessMarker(void* context, const char* name) {
    if (!sameName(name, RUN_OWNER_FILE)) {
        char path[CCHMAXPATH];
        BuildPath(path, static_cast<const char*>(context), name);
        DosDelete(path);
    }
    return true;
}

bool sweepOne(void* context, const char* name) {
    const char* tempDir = static_cast<const char*>(context);
    char dir[CCHMAXPATH];
    char marker[CCHMAXPATH];
    BuildPath(dir, tempDir, name);
    BuildPath(marker, dir, RUN_OWNER_FILE);
    HFILE owner = NULLHANDLE;
    // Held: its stub still runs. Missing: not a run directory, or one still being made.
    if (takeOwner(marker, false, &owner) != NO_ERROR) {
        return true;
    }
    if (ownMarker(owner)) {
        removeHeld(dir, owner);
    } else {
        DosClose(owner);
    }
    return true;
}

}  // namespace

void EmptyRunDirectory(const char* dir) {
    ForEachMatch(dir, "*", ANY_FILE, deleteUnlessMarker, const_cast<char*>(dir));
}

void RemoveRunDirectory(RunDirectory* run) {
    if (run->owner == NULLHANDLE) {
        return;
    }
    // A directory that is current cannot go: the worker made the run directory current.
    char current[CCHMAXPATH] = {};
    if (QueryCurrentDrivePath(current) == NO_ERROR && sameName(current, run->path)) {
        ChangeDrivePath(run->tempDir);
    }
    removeHeld(run->path, run->owner);
    run->owner = NULLHANDLE;
}

void SweepRunDirectories(const char* tempDir) {
    ForEachMatch(tempDir, RUN_DIRECTORY_PATTERN, DIRECTORIES_ONLY, sweepOne,
                 const_cast<char*>(tempDir));
}
