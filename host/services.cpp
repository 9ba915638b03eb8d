// The seam: which service stands behind each area, and the free functions that forward to it.
#include "host/services.h"

#include <atomic>

#include "host/crt.h"
#include "host/posix/defaults.h"

namespace host {
namespace {

// Null means "the POSIX default", so nothing has to be built before first use.
std::atomic<FileService*> installedFile{nullptr};
std::atomic<ProcessService*> installedProcess{nullptr};
std::atomic<ProfileService*> installedProfile{nullptr};
std::atomic<SessionService*> installedSession{nullptr};
std::atomic<PresentationService*> installedPresentation{nullptr};

template <class Service>
std::atomic<Service*>& slot();
template <>
std::atomic<FileService*>& slot() {
    return installedFile;
}
template <>
std::atomic<ProcessService*>& slot() {
    return installedProcess;
}
template <>
std::atomic<ProfileService*>& slot() {
    return installedProfile;
}
template <>
std::atomic<SessionService*>& slot() {
    return installedSession;
}
template <>
std::atomic<PresentationService*>& slot() {
    return installedPresentation;
}

}  // namespace

FileService& fileService() {
    FileService* s = installedFile.load();
    return s != nullptr ? *s : posix::defaultFileService();
}
ProcessService& processService() {
    ProcessService* s = installedProcess.load();
    return s != nullptr ? *s : posix::defaultProcessService();
}
ProfileService& profileService() {
    ProfileService* s = installedProfile.load();
    return s != nullptr ? *s : posix::defaultProfileService();
}
SessionService& sessionService() {
    SessionService* s = installedSession.load();
    return s != nullptr ? *s : posix::defaultSessionService();
}
PresentationService& presentationService() {
    PresentationService* s = installedPresentation.load();
    return s != nullptr ? *s : posix::defaultPresentationService();
}

template <class Service>
ScopedService<Service>::ScopedService(Service& replacement)
    : previous_(slot<Service>().exchange(&replacement)) {}

template <class Service>
ScopedService<Service>::~ScopedService() {
    slot<Service>().store(previous_);
}

template class ScopedService<FileService>;
template class ScopedService<ProcessService>;
template class ScopedService<ProfileService>;
template class ScopedService<SessionService>;
template class ScopedService<PresentationService>;

}  // namespace host

// ---- The free functions of os2.h and crt.h, each forwarding to its area's service.

// ---- FileService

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

APIRET DosClose(HFILE hFile) {
    return host::fileService().DosClose(hFile);
}

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    return host::fileService().DosQueryPathInfo(pszPathName, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

APIRET DosDelete(PCSZ pszFile) {
    return host::fileService().DosDelete(pszFile);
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

int crt::close(int handle) {
    return host::fileService().crtClose(handle);
}

// ---- ProcessService

APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue) {
    return host::processService().DosScanEnv(pszName, ppszValue);
}

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
    return host::processService().DosGetInfoBlocks(pptib, pppib);
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
    return host::processService().DosQueryModuleName(hmod, cbName, pch);
}

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG_PTR param, ULONG flag, ULONG cbStack) {
    return host::processService().DosCreateThread(ptid, pfn, param, flag, cbStack);
}

APIRET DosWaitThread(PTID ptid, ULONG option) {
    return host::processService().DosWaitThread(ptid, option);
}

APIRET DosSetExtLIBPATH(PCSZ pszExtLIBPATH, ULONG flags) {
    return host::processService().DosSetExtLIBPATH(pszExtLIBPATH, flags);
}

APIRET DosQueryExtLIBPATH(PSZ pszExtLIBPATH, ULONG flags) {
    return host::processService().DosQueryExtLIBPATH(pszExtLIBPATH, flags);
}

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    return host::processService().DosAllocMem(ppb, cb, flag);
}

APIRET DosFreeMem(PVOID pb) {
    return host::processService().DosFreeMem(pb);
}

// ---- ProfileService

ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                            ULONG cchBufferMax) {
    return host::profileService().PrfQueryProfileString(hini, pszApp, pszKey, pszDefault, pBuffer,
                                                        cchBufferMax);
}

BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    return host::profileService().PrfWriteProfileString(hini, pszApp, pszKey, pszData);
}

// ---- SessionService

APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) {
    return host::sessionService().DosCreateQueue(phq, priority, pszName);
}

APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) {
    return host::sessionService().DosOpenQueue(ppid, phq, pszName);
}

APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority) {
    return host::sessionService().DosWriteQueue(hq, request, cbData, pbData, priority);
}

APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element,
                    BOOL32 wait, PBYTE ppriority, HEV hsem) {
    return host::sessionService().DosReadQueue(hq, pRequest, pcbData, ppbuf, element, wait,
                                               ppriority, hsem);
}

APIRET DosCloseQueue(HQUEUE hq) {
    return host::sessionService().DosCloseQueue(hq);
}

APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid) {
    return host::sessionService().DosStartSession(psd, pidSession, ppid);
}

// ---- PresentationService

HAB WinInitialize(ULONG flOptions) {
    return host::presentationService().WinInitialize(flOptions);
}

HMQ WinCreateMsgQueue(HAB hab, LONG cmsg) {
    return host::presentationService().WinCreateMsgQueue(hab, cmsg);
}

ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                    ULONG flStyle) {
    return host::presentationService().WinMessageBox(hwndParent, hwndOwner, pszText, pszCaption,
                                                     idWindow, flStyle);
}

HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG flStyleClient, HMODULE hmod, ULONG idResources,
                        PHWND phwndClient) {
    return host::presentationService().WinCreateStdWindow(hwndParent, flStyle, pflCreateFlags,
                                                          pszClientClass, pszTitle, flStyleClient,
                                                          hmod, idResources, phwndClient);
}

BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, PVOID pbParam) {
    return host::presentationService().WinSetPresParam(hwnd, id, cbParam, pbParam);
}

BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
    return host::presentationService().WinSetWindowText(hwnd, pszText);
}

LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue) {
    return host::presentationService().WinQuerySysValue(hwndDesktop, iSysValue);
}

BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
    return host::presentationService().WinSetWindowPos(hwnd, hwndInsertBehind, x, y, cx, cy, fl);
}

HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y,
                     LONG cx, LONG cy, HWND hwndOwner, HWND hwndInsertBehind, ULONG id,
                     PVOID pCtlData, PVOID pPresParams) {
    return host::presentationService().WinCreateWindow(hwndParent, pszClass, pszName, flStyle, x, y,
                                                       cx, cy, hwndOwner, hwndInsertBehind, id,
                                                       pCtlData, pPresParams);
}

BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast) {
    return host::presentationService().WinGetMsg(hab, pqmsg, hwndFilter, msgFilterFirst,
                                                 msgFilterLast);
}

MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg) {
    return host::presentationService().WinDispatchMsg(hab, pqmsg);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return host::presentationService().WinPostMsg(hwnd, msg, mp1, mp2);
}

BOOL WinDestroyWindow(HWND hwnd) {
    return host::presentationService().WinDestroyWindow(hwnd);
}
