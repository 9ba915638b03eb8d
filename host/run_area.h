// The run directory: a private directory for one run's files (an unpacked installer copy),
// made fresh and held by a handle from its creation, never looked up by its names again.
//
// It is made only where no other user can rename anything on its path: in the temporary
// directory when that and each directory above it belong to the user or to root and nobody
// else may write them (unless they are sticky, as /tmp is); otherwise in the user's private
// runtime directory, and one line on standard error says so. It is the user's, mode 0700, and
// empty when it is taken. Its marker TVXRUN.LCK, a plain file of the user's, lists every file
// name of the copy before that file is written, and is locked for as long as the run, or the
// installer session started from it, lives: a later run that finds a run directory of the
// user's with a marker nobody holds (its stub was killed) removes exactly the names listed,
// the marker, and the directory when nothing else is left. No link is followed at any step.
//
// While it exists, every path into it is resolved through its handle: a twin of its name
// that another user makes beside it changes nothing.
// Each failure prints one line on standard error: the directory or file as given and as a
// native path, the cause in words, and what to do.
#pragma once

#include "host/os2.h"

struct RunArea;

// The marker's name, which the run directory holds beside the copy.
extern const char RUN_MARKER_NAME[];  // "TVXRUN.LCK"

// Makes the run directory for the temporary directory tempDir (an OS/2 path as the setting
// gives it), after removing the run directories of killed runs there. 0 and *area, or the
// host's code (ERROR_PATH_NOT_FOUND when tempDir does not exist or is no directory, an empty
// name included; ERROR_INVALID_DRIVE; ERROR_ACCESS_DENIED when nothing may be made there or no
// fresh name could be had; ERROR_DISK_FULL), explained on standard error, *area null.
APIRET RunAreaCreate(const char* tempDir, RunArea** area);

// The run directory's OS/2 path, fully qualified.
const char* RunAreaPath(const RunArea* area);

// Notes in the marker that `name` (relative to the run directory) is about to be written.
APIRET RunAreaRecord(RunArea* area, const char* name);

// Removes every file that the marker lists (a copy that will not be started) and empties the
// list; the directory and its marker stay.
void RunAreaClear(RunArea* area);

// One line on standard error for a file of the copy that could not be made or written:
// errnoValue says why.
void RunAreaExplain(const RunArea* area, const char* name, int errnoValue);

// Removes exactly the files the marker lists, then the marker, then the directory when
// nothing else is left in it; what is left (the installer's own files) stays, and one line
// names the directory. The temporary directory's drive then has the run directory's parent
// as current directory. Releases *area; a null area is nothing to do.
void RunAreaRemove(RunArea* area);
