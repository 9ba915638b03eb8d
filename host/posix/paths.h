// Paths and drives of the POSIX host: the OS/2 view (drive letters, backslashes, names
// without regard to case) over native directories, as DESIGN.md describes.
//
// The drive map comes from OS2_DRIVE_<L> (default C: = /). The current drive and one current
// directory per drive are process-wide state kept here, not the process's native working
// directory. All functions are thread-safe.
#pragma once

#include <string>

#include "host/native.h"
#include "host/os2.h"

namespace host::posix {

// The public native face (host/native.h) is implemented here.
using host::currentNativeDirectory;
using host::errnoToApiret;
using host::nativeToOs2;
using host::Need;
using host::ResolvedPath;
using host::resolvePath;

// Rereads OS2_DRIVE_<L> and resets the current drive and directories as at start-up. For
// tests that change the drive map; no other thread may use the host meanwhile.
void reloadDriveMap();

}  // namespace host::posix
