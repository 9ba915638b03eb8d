// Files a tool is still writing under a temporary name, which an interrupted run must not
// leave behind: a signal handler removes them with removeTemporaries().
//
// A writer claims a slot before it creates the file, says whether the creation worked, and
// releases the slot once the file is renamed into place or removed. The handler waits for a
// creation that another thread has under way, so a file that appears while the handler runs
// is removed too. Names must be unique to the process (see uniqueTemporaryName), so that
// removing a claimed name can never hit someone else's file.
//
// Every function is thread-safe; removeTemporaries() is also async-signal-safe.
#pragma once

#include <cstddef>

// How many temporaries may exist at once (a few per worker is all a tool needs).
constexpr int TEMPORARY_SLOTS = 256;

// Claims a slot for `name`, relative to the open directory `directory` (AT_FDCWD for the
// working directory or an absolute name). `name` must stay valid until the slot is released.
// Returns the slot, or -1 when every slot is taken.
int claimTemporary(int directory, const char* name);
// After the creating call: the file exists now (`created`), or it does not and the slot is
// free again.
void temporaryCreated(int slot, bool created);
// The file was renamed into place or removed; the slot is free again. -1 is ignored.
void releaseTemporary(int slot);

// Removes every file whose slot is held. Async-signal-safe.
void removeTemporaries();
// The same for a process that is ending while other threads still write: from now on no
// slot can be claimed (claimTemporary gives -1), so no file outlives it. Async-signal-safe.
void closeTemporaries();

// "PREFIX.PID-N.partial" into `out` (of `size` bytes), with N counted up per process so that
// no two calls give the same name; false when it does not fit.
bool uniqueTemporaryName(const char* prefix, char* out, size_t size);
