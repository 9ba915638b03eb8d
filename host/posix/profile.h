// The user profile of the POSIX host: a text file of "[Application]" lines, each followed by
// its "Key=Value" lines. Names are compared exactly; a value is the bytes up to the end of its
// line ("\n", or "\r\n" in a file edited that way). Lines that are neither (blank lines,
// comments) are kept as they are and otherwise ignored.
//
// The file is USER_INI (a native path when it begins with "/", else an OS/2 path on the drive
// map), by default $XDG_CONFIG_HOME/os2/OS2.INI or $HOME/.config/os2/OS2.INI; the setting is
// read at every call. A missing file is an empty profile.
//
// Readers take a shared lock, writers an exclusive one held from reading the old file to
// renaming the new one over it, both on the sidecar file "<profile>.lock" (the profile itself
// is replaced by each change, so it cannot carry the lock). A change is written to a new file
// in the same directory, flushed and renamed over the old one: every other line keeps its
// bytes, and a process that dies midway leaves the old profile whole.
#pragma once

#include "host/os2.h"
#include "host/services.h"

namespace host::posix {

class PosixProfileService : public ProfileService {
  public:
    // Only HINI_USERPROFILE is known. With pszApp and pszKey given: copies the value, or
    // pszDefault when the key is absent (nothing when that is null), with its terminator,
    // truncated to cchBufferMax bytes (the last one always the terminator); returns the bytes
    // copied including the terminator. A null pszApp lists the applications that have keys, a
    // null pszKey the keys of pszApp: each name zero-terminated, one more zero after the
    // last, truncated likewise; returns the bytes copied. Returns 0 (and copies nothing but
    // a terminator when there is room) for another profile handle, a null buffer, or a
    // profile file that exists but cannot be read.
    ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                                ULONG cchBufferMax) override;

    // Sets pszApp's pszKey to pszData; a null pszData deletes the key, a null pszKey the
    // whole application (every section of that name). Deleting what is absent succeeds and
    // leaves the file untouched. Refused (FALSE, file untouched) for another profile handle,
    // a null or empty application, an application name with a line break, a key that is
    // empty, starts with "[", or holds "=" or a line break, and a value with a line break,
    // which this format cannot store. Trace event "profile-write" on success.
    BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) override;
};

}  // namespace host::posix
