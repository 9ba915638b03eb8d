// Finding the registered installer and reading an executable's version out of its module
// description ("@#vendor:major.minor.revision#@ text", the first entry of an LX module's
// non-resident name table). No shared state: callable from any thread.
#pragma once

#include "host/os2.h"

struct VersionInfo {
    ULONG major;
    ULONG minor;
    ULONG revision;
    ULONG fourth;  // never filled; stays 0
};

// The version thresholds of the installer. Below MinimumInstallerVersion an installer is too
// old to use; below PreferredInstallerVersion a freshly unpacked copy is preferred when one
// can be had.
constexpr VersionInfo MinimumInstallerVersion = {0, 9, 14, 0};
constexpr VersionInfo PreferredInstallerVersion = {1, 0, 13, 0};

// True when a is below b, comparing major, minor and revision in turn as unsigned numbers.
constexpr bool VersionBelow(const VersionInfo& a, const VersionInfo& b) {
    if (a.major != b.major) {
        return a.major < b.major;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor;
    }
    return a.revision < b.revision;
}

// Below 0.9.14: the installer can't be used.
constexpr bool InstallerTooOld(const VersionInfo& version) {
    return VersionBelow(version, MinimumInstallerVersion);
}

// Below 1.0.13 (0.0.0, an unreadable version, included): use a fresh copy when there is one.
constexpr bool PreferFreshCopy(const VersionInfo& version) {
    return VersionBelow(version, PreferredInstallerVersion);
}

// Bytes of an LX header and where in it the offset of the non-resident name table stands.
constexpr ULONG LX_HEADER_SIZE = 196;
constexpr ULONG LX_NONRES_TABLE_FIELD = 0x88;
constexpr ULONG FORMAT_LX = 4;

// The open executable while it is read; the caller owns it, usually on its stack.
struct ExeHeaderInfo {
    HFILE handle;                   // the open file, 0 when none was opened
    BYTE lxHeader[LX_HEADER_SIZE];  // the LX header as in the file, from its "LX" signature
    ULONG format;                   // FORMAT_LX once an LX header was found and read, else 0
};

// Reads the "Tolvex"/"Path" entry of the user profile into buffer (size bytes) and checks
// that buffer\TOLVEX.EXE exists. 0 when it does; STUBERR_NOT_REGISTERED when the entry is
// missing or shorter than three characters; otherwise the host's code for the existence
// check. The buffer keeps what the profile gave, zero-terminated, also on failure.
APIRET QueryRegisteredInstaller(char* buffer, ULONG size);

// Clears info, opens path for reading (shared with all) and reads its headers: the new header
// is at offset 0 unless the file starts with an MZ header whose relocation table lies at 0x40
// or later, then at the offset in its word at 0x3C. An MZ file without a new header gives 0
// with format 0. ERROR_INVALID_EXE_SIGNATURE when the new header is not "LX"; the host's code
// when the open, a positioning or a read fails. Bytes beyond the end of the file read as
// zeros. On failure the file is closed again; on success the caller closes it with
// CloseExeHeader.
APIRET OpenExeHeader(const char* path, ExeHeaderInfo* info);

// Closes info's file when one is open; info may be null. The handle field keeps its value.
void CloseExeHeader(ExeHeaderInfo* info);

// Reads the version from the module description of the executable path (absolute or relative
// to the current directory). version must be cleared by the caller; versionText is null or a
// 256-byte buffer, made empty first. Returns 0 (a description without a readable version
// included: version then stays as cleared and versionText empty, unless the text was found
// but is not three numbers, in which case versionText holds it), STUBERR_TOO_OLD for a version
// below 0.9.14, ERROR_INVALID_EXE_SIGNATURE when the file is not an LX executable or names no
// name table, ERROR_INVALID_DATA for an empty description, or the host's code of a failed
// open, positioning or read. The file is always closed before it returns.
APIRET ReadExeVersion(const char* path, VersionInfo* version, char* versionText);
