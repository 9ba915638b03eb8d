// Paths and drives of the POSIX host: the OS/2 view (drive letters, backslashes, names
// without regard to case) over native directories, as DESIGN.md describes.
//
// The drive map comes from OS2_DRIVE_<L> (default C: = /). The current drive and one current
// directory per drive are process-wide state kept here, not the process's native working
// directory. All functions are thread-safe.
#pragma once

#include <string>

#include "host/os2.h"

namespace host::posix {

// How much of a path must exist for resolvePath to succeed.
enum class Need {
    Existing,  // every component
    Parent,    // every component but the last, which may be missing (to create it)
};

struct ResolvedPath {
    std::string native;   // native absolute path; components matched to existing entries
    std::string os2;      // fully qualified OS/2 form: "C:\DIR\NAME" ("C:\" for a root)
    bool exists = false;  // the last component exists
};

// Resolves an OS/2 path, absolute or relative to the current directory of its drive. Each
// component matches an exact entry first, else the single entry equal to it without regard
// to ASCII case; "." and ".." are applied, ".." stopping at the drive's root. Refuses paths
// over 259 characters or components over 255 (ERROR_FILENAME_EXCED_RANGE), forbidden
// characters (ERROR_INVALID_NAME; `*` and `?` too unless allowWildcards), unmapped drives
// (ERROR_INVALID_DRIVE), a missing directory on the way (ERROR_PATH_NOT_FOUND) and, with
// Need::Existing, a missing last component (ERROR_FILE_NOT_FOUND).
APIRET resolvePath(PCSZ path, Need need, ResolvedPath& out, bool allowWildcards = false);

// The OS/2 form of a native absolute path on the drive map: the drive whose native directory
// is the longest prefix. ERROR_PATH_NOT_FOUND when no drive maps it.
APIRET nativeToOs2(const std::string& native, std::string& os2);

// Native directory that is current on the current drive (a session's working directory);
// empty when the current drive has no mapping.
std::string currentNativeDirectory();

// Maps errno to the OS/2 error number that fits.
APIRET errnoToApiret(int error);

// Rereads OS2_DRIVE_<L> and resets the current drive and directories as at start-up. For
// tests that change the drive map; no other thread may use the host meanwhile.
void reloadDriveMap();

}  // namespace host::posix
