// System queues of the POSIX host.
//
// A queue's name ("\QUEUES\..." without regard to case) is held for the user system-wide: the
// creator takes an exclusive flock on a file named after the queue in the queue directory,
// $XDG_RUNTIME_DIR/os2-queues, or /tmp/os2-queues-<uid> when XDG_RUNTIME_DIR is unset (read
// at each creation). That directory is made with mode 0700 and refused (ERROR_ACCESS_DENIED)
// unless it is a real directory of the user's own that nobody else may enter; the refusal
// prints one line on standard error that names the directory, why, and what to do. A name held
// by a live process, this one or another, gives ERROR_QUE_DUPLICATE; the kernel drops a
// dead holder's lock, so its name is free again.
//
// The elements live in the creating process: DosOpenQueue finds only queues of this process
// and gives the creator's handle (one handle per queue), so closing it, by whichever call
// got it, ends the queue. Element data are not copied; the reader gets the writer's pointer.
// All functions are thread-safe.
#pragma once

#include "host/os2.h"

namespace host::posix {

// DosCreateQueue: priority QUE_FIFO, QUE_LIFO or QUE_PRIORITY, optionally with
// QUE_CONVERT_ADDRESS (which changes nothing here); anything else ERROR_INVALID_PARAMETER.
// ERROR_QUE_INVALID_NAME for a name that does not start with "\QUEUES\", has nothing after
// it, holds characters file names refuse, or is too long to be held.
APIRET createQueue(PHQUEUE phq, ULONG priority, PCSZ pszName);
// DosOpenQueue: *ppid the owner (this process) and *phq its handle, or
// ERROR_QUE_NAME_NOT_EXIST.
APIRET openQueue(PPID ppid, PHQUEUE phq, PCSZ pszName);
// DosWriteQueue: appends {this process, request, cbData, pbData, priority 0..15}.
APIRET writeQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority);
// DosReadQueue of element 0, the first in the queue's order (FIFO: oldest, LIFO: newest,
// PRIORITY: highest priority, oldest among equals). DCWW_WAIT blocks, without polling,
// until an element arrives or the queue is closed (then ERROR_QUE_INVALID_HANDLE);
// DCWW_NOWAIT gives ERROR_QUE_EMPTY. Other element codes need DosPeekQueue, which the host
// does not offer: ERROR_INVALID_PARAMETER. hsem is not used.
APIRET readQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element,
                 BOOL32 wait, PBYTE ppriority, HEV hsem);
// DosCloseQueue: ends the queue, wakes its waiting readers, frees the host's own element
// blocks that nobody read, and gives the name free.
APIRET closeQueue(HQUEUE hq);

// For the host itself: the handle of this process's queue of that name, or NULLHANDLE.
HQUEUE findQueue(PCSZ pszName);
// For the host itself: writes an element whose data block came from DosAllocMem. The queue
// owns the block from then on (the reader frees it, or closing the queue does); on failure
// the caller still owns it.
APIRET writeHostElement(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData);

}  // namespace host::posix
