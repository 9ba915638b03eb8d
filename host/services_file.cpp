// The file area of the seam: its accessor and the free functions that forward to it.
#include "host/crt.h"
#include "host/os2.h"
#include "host/posix/defaults.h"
#include "host/service_slots.h"
#include "host/services.h"

namespace host {

// Null in the slot means that nothing is installed, and only then is the default asked for; a
// program whose replacement is installed throughout does not reach defaultFileService() from here.
FileService& fileService() {
    // Read once into a local, so that the null test and the dereference see the same pointer even
    // if the slot changes in between.
    FileService* installed = slot<FileService>().load();
    return installed != nullptr ? *installed : posix::defaultFileService();
}

}  // namespace host

// The qualified call names the service's method, so it does not recurse into this function.
// Arguments, null pointers included, and the return code pass through untouched; checking them is
// left to the service.
APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2) {
    return host::fileService().DosOpen(pszFileName, phf, pulAction, cbFile, ulAttribute,
                                       fsOpenFlags, fsOpenMode, peaop2);
}

APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) {
    return host::fileService().DosSetFilePtr(hFile, ib, method, ibActual);
}

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    return host::fileService().DosRead(hFile, pBuffer, cbRead, pcbActual);
}

APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) {
    return host::fileService().DosWrite(hFile, pBuffer, cbWrite, pcbActual);
}

// The handle goes to the service installed now, not to the one that opened it. A guard should
// therefore cover the whole life of a handle, from DosOpen to DosClose.
APIRET DosClose(HFILE hFile) {
    return host::fileService().DosClose(hFile);
}

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    return host::fileService().DosQueryPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

APIRET DosDelete(PCSZ pszFile) {
    return host::fileService().DosDelete(pszFile);
}

APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) {
    return host::fileService().DosCreateDir(pszDirName, peaop2);
}

APIRET DosDeleteDir(PCSZ pszDir) {
    return host::fileService().DosDeleteDir(pszDir);
}

APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    return host::fileService().DosQueryCurrentDisk(pdisknum, plogical);
}

APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
    return host::fileService().DosQueryCurrentDir(disknum, pBuf, pcbBuf);
}

APIRET DosSetDefaultDisk(ULONG disknum) {
    return host::fileService().DosSetDefaultDisk(disknum);
}

APIRET DosSetCurrentDir(PCSZ pszDir) {
    return host::fileService().DosSetCurrentDir(pszDir);
}

// The same holds for a search: do not install or remove a guard between DosFindFirst and
// DosFindClose, or the handle reaches a service that did not issue it.
APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                    PULONG pcFileNames, ULONG ulInfoLevel) {
    return host::fileService().DosFindFirst(pszFileSpec, phdir, flAttribute, pfindbuf, cbBuf,
                                            pcFileNames, ulInfoLevel);
}

APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    return host::fileService().DosFindNext(hDir, pfindbuf, cbfindbuf, pcFilenames);
}

APIRET DosFindClose(HDIR hDir) {
    return host::fileService().DosFindClose(hDir);
}

// Defined with its qualified name, so it must match a declaration in host/crt.h; a changed
// parameter list fails to compile instead of adding an overload.
int crt::sopen(const char* path, int oflag, int shflag, int pmode) {
    return host::fileService().crtSopen(path, oflag, shflag, pmode);
}

int crt::read(int handle, void* buffer, unsigned int count) {
    return host::fileService().crtRead(handle, buffer, count);
}

int crt::write(int handle, const void* buffer, unsigned int count) {
    return host::fileService().crtWrite(handle, buffer, count);
}

long crt::lseek(int handle, long offset, int origin) {
    return host::fileService().crtLseek(handle, offset, origin);
}

long crt::tell(int handle) {
    return host::fileService().crtTell(handle);
}

long crt::filelength(int handle) {
    return host::fileService().crtFilelength(handle);
}

// Fills the host's own crt::FileStatus, not the system's struct stat, so a replacement needs no
// system header for it.
int crt::fstat(int handle, crt::FileStatus* status) {
    return host::fileService().crtFstat(handle, status);
}

unsigned int crt::getuid() {
    return host::fileService().crtGetuid();
}

// Goes to crtClose, not DosClose; a test that counts closed handles has to override both.
int crt::close(int handle) {
    return host::fileService().crtClose(handle);
}
