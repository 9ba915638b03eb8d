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

// ERROR_INVALID_NAME when the stub's own path holds a double quote (it would break the
// installer's command line) or installerDir a semicolon (it would break the library path);
// else 0.
APIRET CheckLaunchNames(const char* installerDir);

// Takes the completion queue's name ahead of the launch, before a copy is unpacked: while
// another stub of the same user waits under it, this gives ERROR_QUE_DUPLICATE before
// anything is written, and two stubs never get past it at once. The launch then uses it and
// closes it; ReleaseCompletionQueue gives it up when no launch follows.
APIRET ReserveCompletionQueue();
void ReleaseCompletionQueue();

// Starts installerDir\TOLVEX.EXE in a related background session with the command line
// "-I ", "-S " when temporaryCopy, "-d<registered directory> " when the profile names a usable
// installation, and StubExePath (in double quotes when it contains a blank); installerDir is
// put in front of the extended library path first and stays there. Returns 0 once the
// session has ended, whatever the installer's own exit code; CheckLaunchNames's code before
// anything is done; otherwise the code of the first failing queue or session call, with the
// queue closed again.
APIRET LaunchInstaller(const char* installerDir, bool temporaryCopy);

// The second half of the launch: creates (unless it was reserved) and opens the completion
// queue, starts programPath with the given inputs, blocks until the session's end arrives
// and closes the queue on every path once it exists. Returns what LaunchInstaller returns.
APIRET StartSessionAndWait(const char* programPath, const char* inputs);

// Copies piece (zero-terminated) to buffer + *length and advances *length by its length. No
// bound is tested: the caller's buffer must have room.
void AppendToBuffer(char* buffer, ULONG* length, const char* piece);
