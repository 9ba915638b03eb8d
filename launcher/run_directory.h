// The private run directory: one fresh directory for each run that unpacks a copy of the
// installer, so that the copy is the stub's alone even when the temporary directory is shared
// (/tmp), and two stubs never write into the same place. The host makes it, holds it by a
// handle and takes it away again (host/run_area.h): where it lies, what its marker lists and
// how the runs of killed stubs are swept are said there.
#pragma once

#include "host/os2.h"
#include "host/run_area.h"

struct RunDirectory {
    RunArea* area;          // null when none
    char path[CCHMAXPATH];  // the run directory, fully qualified
};

// Makes the run directory for tempDir (the setting as given) and makes it the current one of
// this run: the files an unpack writes are noted in its marker (RecordRunFile). 0, or the
// host's code, explained on standard error: ERROR_PATH_NOT_FOUND when the temporary directory
// does not exist (an empty name included), ERROR_ACCESS_DENIED when nothing can be made there,
// ERROR_DISK_FULL. On failure run->area is null.
APIRET CreateRunDirectory(const char* tempDir, RunDirectory* run);

// Notes that the current run directory is about to get the file `name` (relative to it): its
// removal will take it. 0 when there is no current run directory.
APIRET RecordRunFile(const char* name);

// Removes what was written into the current run directory (a copy that will not be started):
// every file noted. False when there is no current run directory.
bool ClearRunDirectory();

// One line on standard error for a file of the copy that could not be written.
void ExplainRunFile(const char* name, int errnoValue);

// Removes exactly the files noted, the marker, and the directory when nothing else is left;
// what the installer left stays, and one line names the directory. Nothing to do when
// run->area is null.
void RemoveRunDirectory(RunDirectory* run);
