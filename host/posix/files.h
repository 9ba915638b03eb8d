// The POSIX file service: OS/2 file handles over native descriptors, share modes honoured
// among processes, and the C library's handle-based functions on the same handle table.
//
// Handles (HFILE and the crt's int) are numbers from 3 up, never 0, shared by DosOpen and
// crt::sopen: each closes the other's. Every handle owns one native open file description;
// its share mode lives in open-file-description locks on marker bytes far beyond any real
// file size, so it holds against every process that uses the host, and ends when the handle
// is closed (or when the last child process that inherited it ends).
#pragma once

#include <sys/stat.h>

#include "host/os2.h"
#include "host/services.h"

namespace host::posix {

class PosixFileService : public FileService {
  public:
    APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
                   ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2) override;
    APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) override;
    APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) override;
    APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) override;
    APIRET DosClose(HFILE hFile) override;
    APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                            ULONG cbInfoBuf) override;
    APIRET DosDelete(PCSZ pszFile) override;
    APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) override;
    APIRET DosDeleteDir(PCSZ pszDir) override;
    APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) override;
    APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) override;
    APIRET DosSetDefaultDisk(ULONG disknum) override;
    APIRET DosSetCurrentDir(PCSZ pszDir) override;
    APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                        ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) override;
    APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) override;
    APIRET DosFindClose(HDIR hDir) override;

    int crtSopen(const char* path, int oflag, int shflag, int pmode) override;
    int crtRead(int handle, void* buffer, unsigned int count) override;
    int crtWrite(int handle, const void* buffer, unsigned int count) override;
    long crtLseek(int handle, long offset, int origin) override;
    long crtTell(int handle) override;
    long crtFilelength(int handle) override;
    int crtFstat(int handle, crt::FileStatus* status) override;
    unsigned int crtGetuid() override;
    int crtClose(int handle) override;
};

// OS/2 date and time of a native time stamp, in local time; clamped to 1980-01-01 00:00:00
// and to the last day of 2107.
void toOs2DateTime(time_t when, FDATE& date, FTIME& time);

// When a native entry was made: its birth time where the file system keeps one, else the time
// of its last change of data. `name` is relative to the directory descriptor `at` (AT_FDCWD
// for a path).
time_t creationTime(int at, const char* name, const struct stat& st);

// OS/2 attributes of a native entry: FILE_READONLY when the owner's write bit is clear,
// FILE_DIRECTORY for a directory, FILE_HIDDEN for a name that starts with a dot.
ULONG os2Attributes(const struct stat& st, const char* name);

}  // namespace host::posix
