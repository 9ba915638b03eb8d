// The drive state behind paths.h, for the file service: drive numbers, the current drive and
// per-drive current directories, and a resolution that also reports the drive and the
// matched components. Thread-safe like paths.h.
#pragma once

#include <string>
#include <vector>

#include "host/os2.h"
#include "host/posix/paths.h"

namespace host::posix {

// Drive numbers as OS/2 counts them: 1 is A:, 26 is Z:.
ULONG currentDrive();
bool driveMapped(ULONG drive);
// Bit n set when drive n + 1 is mapped (bit 0 is A:).
ULONG mappedDrives();
// ERROR_INVALID_DRIVE when the drive has no mapping.
APIRET setCurrentDrive(ULONG drive);
// The current directory of a drive in OS/2 form without drive and leading backslash ("" at
// the root); drive 0 is the current drive. ERROR_INVALID_DRIVE when unmapped.
APIRET currentDirectory(ULONG drive, std::string& directory);

struct Resolution {
    ResolvedPath path;
    ULONG drive = 0;
    std::vector<std::string> components;  // names below the drive's root, as matched
};

// resolvePath, also giving the drive and the components.
APIRET resolveDetailed(PCSZ path, Need need, Resolution& out, bool allowWildcards = false);

// Makes a resolved directory the current directory of its drive (not the current drive).
APIRET setCurrentDirectory(const Resolution& directory);

}  // namespace host::posix
