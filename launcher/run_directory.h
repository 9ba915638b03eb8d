// The private run directory: one fresh directory inside the temporary directory for each run
// that unpacks a copy of the installer, so that the copy is the stub's alone even when the
// temporary directory is shared (/tmp), and two stubs never write into the same place.
//
// Each run directory holds an owner marker, RUN_OWNER_FILE, that its stub keeps open with
// every other open denied for as long as it runs; the host lets go of it when the process
// ends, however it ends. A later run removes the run directories whose marker it can open
// that way and that are its own (the marker belongs to the user it runs as): those of stubs
// killed before they could clean up. A directory without a marker, one whose marker is held,
// or one of another user, stays.
#pragma once

#include "host/os2.h"

// Run directories are TEMPDIR\TVXnnnnn.RUN, five hex digits (a name that FAT holds too).
extern const char RUN_DIRECTORY_PATTERN[];  // "TVX*.RUN", for the search
extern const char RUN_OWNER_FILE[];         // "TVXRUN.LCK"

struct RunDirectory {
    char tempDir[CCHMAXPATH];  // the temporary directory, fully qualified
    char path[CCHMAXPATH];     // the run directory in it, fully qualified
    HFILE owner;               // the marker, held; 0 when none
};

// Makes tempDir fully qualified (a relative one against the current directory, once),
// removes the run directories that killed stubs left there (SweepRunDirectories), and makes
// a fresh run directory in it with its marker; an existing entry is never used. 0, or the
// host's code: ERROR_PATH_NOT_FOUND when the temporary directory does not exist (an empty
// name included), ERROR_ACCESS_DENIED when no fresh directory can be made there. On failure
// nothing is left and run->owner is 0.
APIRET CreateRunDirectory(const char* tempDir, RunDirectory* run);

// Deletes every file of the directory dir but an owner marker: what an unpack wrote there.
// Best effort; nothing behind a symbolic link is touched (the host follows none there).
void EmptyRunDirectory(const char* dir);

// Removes the run directory and everything in it, the marker last. When it is the current
// directory, the temporary directory becomes current first. Nothing to do when run->owner is
// 0. Best effort: what cannot be removed stays for a later run to take away.
void RemoveRunDirectory(RunDirectory* run);

// Removes the run directories of this user in tempDir (fully qualified) whose stub is gone.
void SweepRunDirectories(const char* tempDir);
