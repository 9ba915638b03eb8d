// Unpacking a private copy of the installer under the wait window.
//
// The main thread shows the wait window and runs its message loop while a worker thread
// takes the installer pack out of the stub's own archive, or out of another archive in the
// directory the stub was started from, into the target directory (the run's private
// directory, run_directory.h), and judges the copy. A copy that is not whole or fails the
// check is taken away again, every file of it.
#pragma once

#include "host/os2.h"

// The worker's result message: first parameter the result code, second 0.
constexpr ULONG WM_UNPACK_DONE = WM_USER;

// The invisible object window the worker posts its result to. Written by the main thread
// before the worker starts; only read afterwards.
extern HWND NotifyWindow;

// Main thread only. Returns after the wait window is gone and the worker has ended:
//   0   every file of the installer pack is in targetDir, written whole, and its TOLVEX.EXE
//       passed the version check;
//   2   no archive had the installer pack, or none of the start directory's yielded a
//       usable installer;
//   any other code from the first attempt (UnpackFromArchive: why its copy is not whole or
//   not usable), the search, or the loop itself: ERROR_INTERRUPT also when the stub was
//   asked to end;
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
// current directory) and judges the copy: every member must be whole (written in full, of
// exactly its size) and TOLVEX.EXE must pass the version check. A copy that fails is
// deleted, every file of it, and the result names why: the code of the first member that is
// not whole (ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ARCERR_READ when the archive ends or
// cannot be read within a member, ARCERR_CORRUPT for data that are damaged, of another size
// or a name that leads out, ...), or the version reader's. A `candidate` (an archive of the
// start directory) counts only when the file, as opened, belongs to the user the stub runs
// as or to the system and nobody else may write it; else ERROR_ACCESS_DENIED and nothing is
// written. ERROR_INTERRUPT when the stub was asked to end meanwhile.
ULONG UnpackFromArchive(const char* sourcePath, const char* targetDir, bool candidate = false);

// Tries UnpackFromArchive on each file of startDir matching pattern (as candidates), until
// one succeeds. 2 when the candidates run out; ERROR_INTERRUPT when the stub is asked to end.
ULONG SearchAndUnpack(const char* startDir, const char* pattern, const char* targetDir);
