// Starting the installer on the stub's own executable and waiting for it to end. Runs on the
// main thread, which blocks (without polling) until the installer's session has ended.
#pragma once

#include "host/os2.h"

// The completion queue, system-wide: while one stub waits under it, another stub's launch
// fails with ERROR_QUE_DUPLICATE.
extern const char CompletionQueueName[];

// Size of the command-line and program-path buffers: the longest line the path limits allow
// (stub path of 259 characters with a blank, "-S ", a registered directory of 249) fits
// exactly with its terminator.
constexpr ULONG LAUNCH_BUFFER_SIZE = 520;

// Starts installerDir\TOLVEX.EXE in a related background session with the command line
// "-I ", "-S " when temporaryCopy, "-d<registered directory> " when the profile names a usable
// installation, and StubExePath (in double quotes when it contains a blank); installerDir is
// put in front of the extended library path first and stays there. Returns 0 once the
// session has ended, whatever the installer's own exit code; otherwise the code of the first
// failing queue or session call, with the queue closed again.
APIRET LaunchInstaller(const char* installerDir, bool temporaryCopy);

// The second half of the launch: creates and opens the completion queue, starts programPath
// with the given inputs, blocks until the session's end arrives and closes the queue on
// every path once it exists. Returns what LaunchInstaller returns.
APIRET StartSessionAndWait(const char* programPath, const char* inputs);

// Copies piece (zero-terminated) to buffer + *length and advances *length by its length. No
// bound is tested: the caller's buffer must have room.
void AppendToBuffer(char* buffer, ULONG* length, const char* piece);
