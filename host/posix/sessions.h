// Queues and sessions of the POSIX host (queues: see queues.h).
//
// DosStartSession starts the program as a child process:
// - Environment: the process's own (InheritOpt 1) or, for InheritOpt 0, the same without
//   the extended library path; a given Environment block ("NAME=value" strings, an empty one
//   after the last) replaces it. With InheritOpt 1 and a BEGIN_LIBPATH set, BEGINLIBPATH is
//   that value and the native form of its directories stands first in LD_LIBRARY_PATH.
// - Working directory: the current directory of the current drive.
// - With OS2_SESSION_RUNNER set: RUNNER PROGRAM TAIL, PROGRAM the native path of the program
//   and TAIL the command tail exactly as given, as one argument ("" when there is none).
//   Without a runner: a native executable (ELF, or a script starting "#!"), with the tail
//   split as an OS/2 C runtime splits it (blanks separate, double quotes group and are
//   dropped, backslashes are plain characters); any other file is ERROR_BAD_EXE_FORMAT.
// - Refused with ERROR_ACCESS_DENIED: a program that is no regular file, or that, or the
//   directory holding it (also where a symbolic link leads), is writable by group or others
//   or owned by another user than the caller or root. Each refusal, and a program without a
//   runner that is no native executable (ERROR_BAD_EXE_FORMAT), prints one line on standard
//   error naming the program, the reason and the remedy.
// - Only descriptors 0-2 reach the child, and, while a run directory lives (run_area.h), its
//   marker as descriptor 3; its signal mask and dispositions are the defaults.
// - A related child (Related 1) with a TermQ naming a queue of this process: when the child
//   ends, one element goes into that queue, request word 0, 4 bytes {USHORT session id,
//   USHORT exit status} from DosAllocMem (the reader frees them with DosFreeMem). A TermQ
//   naming no queue of this process gives ERROR_QUE_NAME_NOT_EXIST and starts nothing.
//   The exit status of a child ended by a signal is 128 + the signal number; when SIGCHLD is
//   ignored (the kernel then reaps children unseen) it is 0xFFFF, traced as null.
// - Fields beyond STARTDATA.Length are absent: 60 means all up to ObjectBuffLen (Length
//   below 16, where PgmName ends, is ERROR_INVALID_PARAMETER); absent fields count as 0.
// - On a failure ObjectBuffer, when given, names the program.
// Trace: "session" once the child runs, "session-end" when it has ended.
#pragma once

#include "host/os2.h"
#include "host/services.h"

namespace host::posix {

class PosixSessionService : public SessionService {
  public:
    APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) override;
    APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) override;
    APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData,
                         ULONG priority) override;
    APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                        ULONG element, BOOL32 wait, PBYTE ppriority, HEV hsem) override;
    APIRET DosCloseQueue(HQUEUE hq) override;
    APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid) override;
};

}  // namespace host::posix
