// Paths and drives of the POSIX host: the OS/2 view over native directories.
//
// An OS/2 path has an optional drive letter and colon, "\" or "/" between names, and names
// compared without regard to ASCII case. The drive map comes from OS2_DRIVE_<L>, each an
// absolute native directory; by default C: is "/", so that every native absolute path is
// also an OS/2 path on C: ("/tmp" is "C:\tmp"). The current drive and one current directory
// per drive are process-wide state kept here, not the process's native working directory: at
// start the current drive is the one whose native directory is the longest prefix of the
// working directory. How a path resolves, and what is refused, is said at resolvePath
// (host/native.h, defined in paths.cpp). All functions are thread-safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/native.h"
#include "host/os2.h"
#include "host/posix/names.h"

namespace host::posix {

using host::currentNativeDirectory;
using host::nativeToOs2;
using host::Need;
using host::ResolvedPath;
using host::resolvePath;

// Drive numbers as OS/2 counts them: 1 is A:, 26 is Z:.
ULONG currentDrive();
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
    // The directory that holds the last component, open, for the *at calls; null for a
    // drive's root. The last component is then `leaf`: as matched, or as given when it is
    // missing or a search pattern.
    DirectoryRef parent;
    std::string leaf;

    // The last component for the *at calls: a descriptor and a name relative to it.
    int at() const { return parent != nullptr ? directoryFd(parent) : AT_FDCWD; }
    const char* atName() const { return parent != nullptr ? leaf.c_str() : path.native.c_str(); }
};

// The entry of a directory that `name` stands for, given every entry there that equals it
// without regard to case (NameLookup::matches): the only one. ERROR_FILE_NOT_FOUND when there
// is none; ERROR_ACCESS_DENIED when several differ only in case, also when one of them is
// spelled exactly as `name`, for they name no single file.
APIRET chooseEntry(const std::string& name, const std::vector<std::string>& spellings,
                   std::string& match);

// resolvePath, also giving the drive and the components.
APIRET resolveDetailed(PCSZ path, Need need, Resolution& out, bool allowWildcards = false);

// Makes a resolved directory the current directory of its drive (not the current drive).
APIRET setCurrentDirectory(const Resolution& directory);

// Pins the directory that `fd` has open, which stands at `components` (as its entries are
// spelled) below the root of `drive`, inside the directory that `parentFd` has open: from now
// on every path that leads into it, or names it, is resolved from those descriptors, never by
// the names on its path again, so that nothing another user renames or adds there (a twin of
// its name) changes what it stands for. One directory at a time; the descriptors are the
// caller's.
APIRET pinDirectory(ULONG drive, const std::vector<std::string>& components, int parentFd, int fd);
// Ends the pin; paths into the directory are looked up by name again. When it was the current
// directory of its drive, its parent is now.
void unpinDirectory();

// True when the directory of status `st` is the current directory of a mapped drive.
bool isCurrentDirectory(const struct stat& st);

}  // namespace host::posix
