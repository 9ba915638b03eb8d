// Joining paths, the current drive and directory, and deleting a set of files in one
// directory. Free functions without state; callable from any thread, but the drive and
// directory they read and change are the process's, shared by all threads.
#pragma once

#include "host/os2.h"

// The files of an unpacked installer copy, always deleted together.
constexpr ULONG INSTALLER_FILE_COUNT = 5;
extern const char* const InstallerFiles[INSTALLER_FILE_COUNT];

// Writes dir, a backslash unless dir already ends in one, and name into dest, which holds at
// least CCHMAXPATH (260) bytes. Only the backslash counts as a separator; nothing is trimmed
// or checked. An empty dir gives name alone (a name in the current directory). A result that
// would not fit in 260 bytes with its terminator is refused by writing an empty path, never a
// shortened one that could name another file; the host call that uses it then fails.
void BuildPath(char* dest, const char* dir, const char* name);

// Fills a 260-byte buffer with the current drive and directory ("C:\TEMP\WORK", "D:\" at a
// root). When the drive can't be read the buffer is left as it was; when the directory can't,
// the buffer holds the drive and its backslash alone. Returns the host's code.
APIRET QueryCurrentDrivePath(char* buffer);

// Makes dir the current drive (when it starts with a letter and a colon) and directory of the
// process. ERROR_INVALID_PARAMETER for a null dir; otherwise the code of setting the
// directory (a failure to change the drive is not looked at).
APIRET ChangeDrivePath(const char* dir);

// Called with each name a search delivers; false ends the search.
using MatchFn = bool (*)(void* context, const char* name);

// Searches dir\pattern for entries with these attributes (DosFindFirst's), one match a call
// into a buffer of one standard entry, and calls each with every name until it returns false.
// The search is closed in any case, after a failed first call too. Returns the code of the
// last find call: NO_ERROR when `each` ended it, ERROR_NO_MORE_FILES when the matches ran out
// (a call that succeeds without a match counts so too), or the host's code of a failure.
APIRET ForEachMatch(const char* dir, const char* pattern, ULONG attributes, MatchFn each,
                    void* context);

// Deletes dir\name for each of the first count names, in order, stopping at the first delete
// that fails; the names behind it are not tried. Returns the code of the last delete
// attempted, 0 when all succeeded or count is 0.
APIRET DeleteFilesIn(const char* dir, const char* const* names, ULONG count);
