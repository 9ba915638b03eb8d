// OS/2 error numbers of the POSIX host: those that os2.h does not name, and the mapping
// between them and errno, one table each way (defined in errors.cpp).
#pragma once

#include "host/native.h"
#include "host/os2.h"

namespace host::posix {

using host::ERROR_GEN_FAILURE;                       // an I/O error without a better number
constexpr APIRET ERROR_INVALID_LEVEL = 124;          // information level other than FIL_STANDARD
constexpr APIRET ERROR_ENVVAR_NOT_FOUND = 203;       // DosScanEnv of an absent variable
constexpr APIRET ERROR_THREAD_NOT_TERMINATED = 294;  // DosWaitThread(DCWW_NOWAIT) on a runner
constexpr APIRET ERROR_INVALID_ADDRESS = 487;        // DosFreeMem of a block it never gave out

// The OS/2 error number of an errno value, ERROR_GEN_FAILURE when none fits (the public
// face, host/native.h, offers it to tools too).
using host::errnoToApiret;

// The errno value of an OS/2 error number, for the C library's file functions; EIO when none
// fits.
int apiretToErrno(APIRET rc);

}  // namespace host::posix
