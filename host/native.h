// What programs beside the stub (the archive tool, the archive writer, tests, benchmarks)
// may use of the host's native side: converting between native and OS/2 paths, resolving an
// OS/2 path to the native entry it stands for, and the OS/2 error number of an errno.
//
// The stub itself sees only os2.h and crt.h. All functions are thread-safe.
#pragma once

#include <string>

#include "host/os2.h"

namespace host {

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

// The OS/2 error number that fits an errno value; ERROR_GEN_FAILURE (31) when none does.
APIRET errnoToApiret(int error);

// An I/O error without a better number.
constexpr APIRET ERROR_GEN_FAILURE = 31;

}  // namespace host
