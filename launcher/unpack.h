// Unpacking a private copy of the installer under the wait window.
//
// The main thread shows the wait window and runs its message loop while a worker thread
// takes the installer pack out of the stub's own archive, or out of another archive in the
// directory the stub was started from, into the target directory, and judges the copy.
#pragma once

#include "host/os2.h"

// The worker's result message: first parameter the result code, second 0.
constexpr ULONG WM_UNPACK_DONE = WM_USER;

// The invisible object window the worker posts its result to. Written by the main thread
// before the worker starts; only read afterwards.
extern HWND NotifyWindow;

// Main thread only. Returns after the wait window is gone and the worker has ended:
//   0   the five installer files are in targetDir and its TOLVEX.EXE passed the version check;
//   2   no archive had the installer pack, or none of the start directory's yielded a
//       usable installer;
//   any other code from the first attempt, the search, or the loop itself:
//   ERROR_NOT_ENOUGH_MEMORY when the object window can't be created (no worker is started),
//   the DosCreateThread code when the worker can't be started, and ERROR_INTERRUPT when the
//   loop ends (WM_QUIT) before the result came: the worker is waited for and a copy it made
//   is deleted again, since nobody will start it.
// targetDir must stay valid until the call returns. The process's current drive and
// directory may be left at targetDir.
ULONG UnpackInstaller(const char* targetDir);

// The worker: its argument is the target directory string.
void UnpackThread(ULONG_PTR targetDir);

// Extracts the installer pack of the archive sourcePath into targetDir (made the process's
// current directory) and judges the copy; a copy that fails the check is deleted.
ULONG UnpackFromArchive(const char* sourcePath, const char* targetDir);

// Tries UnpackFromArchive on each file of startDir matching pattern, until one succeeds.
// 2 when the candidates run out.
ULONG SearchAndUnpack(const char* startDir, const char* pattern, const char* targetDir);
