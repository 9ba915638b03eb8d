// The seam behind host/os2.h and host/crt.h: one service interface per area.
//
// Each free function of os2.h forwards to the method of the same name of the service that is
// installed for its area; by default that is the POSIX implementation (host/posix/). A test
// installs a replacement for the scope of a ScopedService, usually a Wrapper that forwards to
// the service that was installed before and overrides a single call:
//
//     struct NoSession : host::SessionServiceWrapper {
//         using SessionServiceWrapper::SessionServiceWrapper;
//         APIRET DosStartSession(PSTARTDATA, PULONG, PPID) override { return 8; }
//     };
//     NoSession fake(host::sessionService());
//     host::ScopedService<host::SessionService> guard(fake);
//
// The seam is process-wide like the platform state behind it. Installing and restoring are
// done while no other thread uses the area (a test's set-up and tear-down).
#pragma once

#include "host/crt.h"
#include "host/os2.h"

namespace host {

// Files, paths, drives and search; also the C library's handle-based file functions.
class FileService {
  public:
    // Guards and wrappers refer to a service without owning it. The virtual destructor is for an
    // owner that deletes a replacement through this base, which would otherwise be undefined
    // behaviour.
    virtual ~FileService() = default;

    // Pure, like the rest of the interface, so a hand-written replacement must supply every method
    // before it can be created. A method added here also needs a forwarder in FileServiceWrapper,
    // or the wrapper becomes abstract too, and a free function in services_file.cpp before callers
    // of os2.h can reach it.
    virtual APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
                           ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
                           PEAOP2 peaop2) = 0;
    virtual APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) = 0;
    virtual APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) = 0;
    // The buffer is const here but not in DosRead, so constant data can be written without a cast.
    // An override has to repeat the const.
    virtual APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) = 0;
    virtual APIRET DosClose(HFILE hFile) = 0;
    virtual APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                    ULONG cbInfoBuf) = 0;
    virtual APIRET DosDelete(PCSZ pszFile) = 0;
    virtual APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) = 0;
    virtual APIRET DosDeleteDir(PCSZ pszDir) = 0;
    virtual APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) = 0;
    virtual APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) = 0;
    virtual APIRET DosSetDefaultDisk(ULONG disknum) = 0;
    virtual APIRET DosSetCurrentDir(PCSZ pszDir) = 0;
    // A search spans three calls: the handle stored through phdir is what DosFindNext and
    // DosFindClose take, so a replacement that makes up its own handles has to override all three.
    virtual APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                                ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) = 0;
    virtual APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) = 0;
    virtual APIRET DosFindClose(HDIR hDir) = 0;

    // The crt methods return their result directly, as the C library does, while the Dos methods
    // return an error code (0 for success) and hand results out through pointers. Replacing a
    // method of one family does not replace its counterpart in the other.
    virtual int crtSopen(const char* path, int oflag, int shflag, int pmode) = 0;
    virtual int crtRead(int handle, void* buffer, unsigned int count) = 0;
    virtual int crtWrite(int handle, const void* buffer, unsigned int count) = 0;
    virtual long crtLseek(int handle, long offset, int origin) = 0;
    virtual long crtTell(int handle) = 0;
    virtual long crtFilelength(int handle) = 0;
    virtual int crtFstat(int handle, crt::FileStatus* status) = 0;
    // Takes no handle, yet belongs to this area because crt::getuid forwards through
    // fileService(). Faking the user id therefore means replacing the file service.
    virtual unsigned int crtGetuid() = 0;
    virtual int crtClose(int handle) = 0;
};

// Environment, own module, threads, the extended library path and memory.
class ProcessService {
  public:
    virtual ~ProcessService() = default;

    // The caller passes no buffer, only a place for a pointer, so whatever a replacement stores
    // through ppszValue has to stay valid after the call returns.
    virtual APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue) = 0;
    virtual APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) = 0;
    virtual APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) = 0;
    // param is an integer as wide as a pointer, so an address can travel through it to pfn without
    // being shortened.
    virtual APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG_PTR param, ULONG flag,
                                   ULONG cbStack) = 0;
    virtual APIRET DosWaitThread(PTID ptid, ULONG option) = 0;
    virtual APIRET DosSetExtLIBPATH(PCSZ pszExtLIBPATH, ULONG flags) = 0;
    // DosQueryModuleName is told the buffer size in cbName, but this call passes no length: the
    // caller must provide room for the longest path it can get back.
    virtual APIRET DosQueryExtLIBPATH(PSZ pszExtLIBPATH, ULONG flags) = 0;
    // Pairs with DosFreeMem. A replacement that hands out its own blocks must override both, or
    // the block ends up in the DosFreeMem of a service that did not allocate it.
    virtual APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) = 0;
    virtual APIRET DosFreeMem(PVOID pb) = 0;
};

// The user profile.
class ProfileService {
  public:
    virtual ~ProfileService() = default;

    // Returns a length, not an error code. pszDefault stands in when the key is not found, so the
    // caller is not told of a missing key by an error.
    virtual ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault,
                                        PVOID pBuffer, ULONG cchBufferMax) = 0;
    // A BOOL, so non-zero means success, the reverse of the APIRET methods. A replacement
    // simulates a failed write by returning 0 here.
    virtual BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) = 0;
};

// System queues and sessions.
class SessionService {
  public:
    virtual ~SessionService() = default;

    // The handle stored through phq, here or by DosOpenQueue, is the one the read, write and close
    // calls receive, so a fake queue needs the whole group overridden.
    virtual APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) = 0;
    virtual APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) = 0;
    virtual APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData,
                                 ULONG priority) = 0;
    // The element comes back as a pointer through ppbuf with its length in pcbData, not in a
    // buffer of the caller. A replacement must point at memory that is still there when the caller
    // reads it.
    virtual APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                                ULONG element, BOOL32 wait, PBYTE ppriority, HEV hsem) = 0;
    virtual APIRET DosCloseQueue(HQUEUE hq) = 0;
    virtual APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid) = 0;
};

// Presentation Manager: anchor blocks, message queues, windows and the message box.
class PresentationService {
  public:
    virtual ~PresentationService() = default;

    virtual HAB WinInitialize(ULONG flOptions) = 0;
    virtual HMQ WinCreateMsgQueue(HAB hab, LONG cmsg) = 0;
    virtual ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption,
                                ULONG idWindow, ULONG flStyle) = 0;
    // Yields two windows: the frame is the return value and the client comes back through
    // phwndClient. A replacement has to set both if its caller goes on to use the client.
    virtual HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags,
                                    PCSZ pszClientClass, PCSZ pszTitle, ULONG flStyleClient,
                                    HMODULE hmod, ULONG idResources, PHWND phwndClient) = 0;
    virtual BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, PVOID pbParam) = 0;
    virtual BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) = 0;
    virtual LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue) = 0;
    virtual BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy,
                                 ULONG fl) = 0;
    virtual HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle,
                                 LONG x, LONG y, LONG cx, LONG cy, HWND hwndOwner,
                                 HWND hwndInsertBehind, ULONG id, PVOID pCtlData,
                                 PVOID pPresParams) = 0;
    // Returns FALSE when it takes WM_QUIT, which ends the usual get-and-dispatch loop. A
    // replacement that returns TRUE without end keeps such a loop running.
    virtual BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                           ULONG msgFilterLast) = 0;
    virtual MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg) = 0;
    virtual BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) = 0;
    virtual BOOL WinDestroyWindow(HWND hwnd) = 0;
};

// The services installed now (the POSIX ones unless a ScopedService replaced them).
FileService& fileService();
// The accessors read the slot on each call, so a reference kept from before a guard still means
// the earlier service. Wrappers depend on that; other code should ask again instead of keeping the
// reference.
ProcessService& processService();
ProfileService& profileService();
SessionService& sessionService();
PresentationService& presentationService();

// Installs `replacement` for its area while the guard lives, then restores the previous one.
// Guards nest; they must end in the reverse order of their creation.
template <class Service>
class ScopedService {
  public:
    // Swaps the address of `replacement` into the slot and remembers what was there, in one atomic
    // exchange. The replacement is not copied, so it must outlive the guard: declare it first, as
    // locals are destroyed in reverse order. The body is in services.cpp, instantiated there for
    // the five service interfaces; naming a wrapper class or another type as Service compiles but
    // does not link.
    explicit ScopedService(Service& replacement);
    // Stores previous_ without checking what is installed now, which is why guards must nest. With
    // A installed over null and B over A, ending A first stores null, and ending B then stores A
    // again, although A's guard is gone.
    ~ScopedService();
    // A copy would restore the same previous service a second time, perhaps over a guard installed
    // since. Deleting the copy operations also leaves the class without move operations.
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

  private:
    // The raw slot value, not the accessor's result: null if nothing was installed, and storing
    // null again brings back the POSIX default.
    Service* previous_;
};

// Forwarders to another service, for overriding single calls.
class FileServiceWrapper : public FileService {
  public:
    // The target is not owned and must outlive the wrapper. Take it from fileService() before the
    // wrapper is installed; afterwards the accessor would return the wrapper itself, and a
    // forwarded call would recurse without end.
    explicit FileServiceWrapper(FileService& target) : target_(target) {}

    // The letters only mark positions; the meanings are those of the interface above. The call
    // through target_ is virtual, so wrappers can be stacked, each adding its override to the one
    // below. Inside an override, a plain DosOpen(...) would find this member rather than the free
    // function, so forward through target_.
    APIRET DosOpen(PCSZ a, PHFILE b, PULONG c, ULONG d, ULONG e, ULONG f, ULONG g,
                   PEAOP2 h) override {
        return target_.DosOpen(a, b, c, d, e, f, g, h);
    }
    APIRET DosSetFilePtr(HFILE a, LONG b, ULONG c, PULONG d) override {
        return target_.DosSetFilePtr(a, b, c, d);
    }
    APIRET DosRead(HFILE a, PVOID b, ULONG c, PULONG d) override {
        return target_.DosRead(a, b, c, d);
    }
    APIRET DosWrite(HFILE a, const void* b, ULONG c, PULONG d) override {
        return target_.DosWrite(a, b, c, d);
    }
    APIRET DosClose(HFILE a) override { return target_.DosClose(a); }
    APIRET DosQueryPathInfo(PCSZ a, ULONG b, PVOID c, ULONG d) override {
        return target_.DosQueryPathInfo(a, b, c, d);
    }
    APIRET DosDelete(PCSZ a) override { return target_.DosDelete(a); }
    APIRET DosCreateDir(PCSZ a, PEAOP2 b) override { return target_.DosCreateDir(a, b); }
    APIRET DosDeleteDir(PCSZ a) override { return target_.DosDeleteDir(a); }
    APIRET DosQueryCurrentDisk(PULONG a, PULONG b) override {
        return target_.DosQueryCurrentDisk(a, b);
    }
    APIRET DosQueryCurrentDir(ULONG a, PBYTE b, PULONG c) override {
        return target_.DosQueryCurrentDir(a, b, c);
    }
    APIRET DosSetDefaultDisk(ULONG a) override { return target_.DosSetDefaultDisk(a); }
    APIRET DosSetCurrentDir(PCSZ a) override { return target_.DosSetCurrentDir(a); }
    APIRET DosFindFirst(PCSZ a, PHDIR b, ULONG c, PVOID d, ULONG e, PULONG f, ULONG g) override {
        return target_.DosFindFirst(a, b, c, d, e, f, g);
    }
    APIRET DosFindNext(HDIR a, PVOID b, ULONG c, PULONG d) override {
        return target_.DosFindNext(a, b, c, d);
    }
    APIRET DosFindClose(HDIR a) override { return target_.DosFindClose(a); }
    int crtSopen(const char* a, int b, int c, int d) override {
        return target_.crtSopen(a, b, c, d);
    }
    // Forwarded on its own, not by way of DosRead: a subclass that makes only DosRead fail still
    // lets crtRead reach the target.
    int crtRead(int a, void* b, unsigned int c) override { return target_.crtRead(a, b, c); }
    int crtWrite(int a, const void* b, unsigned int c) override {
        return target_.crtWrite(a, b, c);
    }
    long crtLseek(int a, long b, int c) override { return target_.crtLseek(a, b, c); }
    long crtTell(int a) override { return target_.crtTell(a); }
    long crtFilelength(int a) override { return target_.crtFilelength(a); }
    int crtFstat(int a, crt::FileStatus* b) override { return target_.crtFstat(a, b); }
    unsigned int crtGetuid() override { return target_.crtGetuid(); }
    int crtClose(int a) override { return target_.crtClose(a); }

  protected:
    // Protected so that an override can fake some calls and pass on the others, for example fail
    // the second DosWrite and forward the rest. As a reference it cannot be pointed at another
    // service later.
    FileService& target_;
};

// The same forwarding for the process area. Its target must likewise be taken before the wrapper
// is installed.
class ProcessServiceWrapper : public ProcessService {
  public:
    explicit ProcessServiceWrapper(ProcessService& target) : target_(target) {}

    APIRET DosScanEnv(PCSZ a, PCSZ* b) override { return target_.DosScanEnv(a, b); }
    APIRET DosGetInfoBlocks(PTIB* a, PPIB* b) override { return target_.DosGetInfoBlocks(a, b); }
    APIRET DosQueryModuleName(HMODULE a, ULONG b, PCHAR c) override {
        return target_.DosQueryModuleName(a, b, c);
    }
    APIRET DosCreateThread(PTID a, PFNTHREAD b, ULONG_PTR c, ULONG d, ULONG e) override {
        return target_.DosCreateThread(a, b, c, d, e);
    }
    APIRET DosWaitThread(PTID a, ULONG b) override { return target_.DosWaitThread(a, b); }
    APIRET DosSetExtLIBPATH(PCSZ a, ULONG b) override { return target_.DosSetExtLIBPATH(a, b); }
    APIRET DosQueryExtLIBPATH(PSZ a, ULONG b) override { return target_.DosQueryExtLIBPATH(a, b); }
    APIRET DosAllocMem(PPVOID a, ULONG b, ULONG c) override { return target_.DosAllocMem(a, b, c); }
    APIRET DosFreeMem(PVOID a) override { return target_.DosFreeMem(a); }

  protected:
    ProcessService& target_;
};

// With only two calls to forward, this is mostly useful for faking reads while writes still reach
// the target, or the reverse.
class ProfileServiceWrapper : public ProfileService {
  public:
    explicit ProfileServiceWrapper(ProfileService& target) : target_(target) {}

    ULONG PrfQueryProfileString(HINI a, PCSZ b, PCSZ c, PCSZ d, PVOID e, ULONG f) override {
        return target_.PrfQueryProfileString(a, b, c, d, e, f);
    }
    BOOL PrfWriteProfileString(HINI a, PCSZ b, PCSZ c, PCSZ d) override {
        return target_.PrfWriteProfileString(a, b, c, d);
    }

  protected:
    ProfileService& target_;
};

// Queue handles pass through unchanged, so those given out by the target stay valid for it when
// only an unrelated call is overridden.
class SessionServiceWrapper : public SessionService {
  public:
    explicit SessionServiceWrapper(SessionService& target) : target_(target) {}

    APIRET DosCreateQueue(PHQUEUE a, ULONG b, PCSZ c) override {
        return target_.DosCreateQueue(a, b, c);
    }
    APIRET DosOpenQueue(PPID a, PHQUEUE b, PCSZ c) override {
        return target_.DosOpenQueue(a, b, c);
    }
    APIRET DosWriteQueue(HQUEUE a, ULONG b, ULONG c, PVOID d, ULONG e) override {
        return target_.DosWriteQueue(a, b, c, d, e);
    }
    APIRET DosReadQueue(HQUEUE a, PREQUESTDATA b, PULONG c, PPVOID d, ULONG e, BOOL32 f, PBYTE g,
                        HEV h) override {
        return target_.DosReadQueue(a, b, c, d, e, f, g, h);
    }
    APIRET DosCloseQueue(HQUEUE a) override { return target_.DosCloseQueue(a); }
    // The forwarder that the example at the top replaces: NoSession returns 8 here without
    // reaching the target, so b and c are left as the caller set them, while the queue calls still
    // go through.
    APIRET DosStartSession(PSTARTDATA a, PULONG b, PPID c) override {
        return target_.DosStartSession(a, b, c);
    }

  protected:
    SessionService& target_;
};

// Window, queue and anchor handles also pass through as they are. An override that invents a
// window handle must therefore handle the later calls that receive it, since the target did not
// create that window.
class PresentationServiceWrapper : public PresentationService {
  public:
    explicit PresentationServiceWrapper(PresentationService& target) : target_(target) {}

    HAB WinInitialize(ULONG a) override { return target_.WinInitialize(a); }
    HMQ WinCreateMsgQueue(HAB a, LONG b) override { return target_.WinCreateMsgQueue(a, b); }
    ULONG WinMessageBox(HWND a, HWND b, PCSZ c, PCSZ d, ULONG e, ULONG f) override {
        return target_.WinMessageBox(a, b, c, d, e, f);
    }
    HWND WinCreateStdWindow(HWND a, ULONG b, PULONG c, PCSZ d, PCSZ e, ULONG f, HMODULE g, ULONG h,
                            PHWND i) override {
        return target_.WinCreateStdWindow(a, b, c, d, e, f, g, h, i);
    }
    BOOL WinSetPresParam(HWND a, ULONG b, ULONG c, PVOID d) override {
        return target_.WinSetPresParam(a, b, c, d);
    }
    BOOL WinSetWindowText(HWND a, PCSZ b) override { return target_.WinSetWindowText(a, b); }
    LONG WinQuerySysValue(HWND a, LONG b) override { return target_.WinQuerySysValue(a, b); }
    BOOL WinSetWindowPos(HWND a, HWND b, LONG c, LONG d, LONG e, LONG f, ULONG g) override {
        return target_.WinSetWindowPos(a, b, c, d, e, f, g);
    }
    // Here e to h are x, y, cx and cy, i is the owner and j the window to be placed behind.
    // Neighbours of the same type can be swapped without a compile error, so keep the order when
    // editing.
    HWND WinCreateWindow(HWND a, PCSZ b, PCSZ c, ULONG d, LONG e, LONG f, LONG g, LONG h, HWND i,
                         HWND j, ULONG k, PVOID l, PVOID m) override {
        return target_.WinCreateWindow(a, b, c, d, e, f, g, h, i, j, k, l, m);
    }
    BOOL WinGetMsg(HAB a, PQMSG b, HWND c, ULONG d, ULONG e) override {
        return target_.WinGetMsg(a, b, c, d, e);
    }
    MRESULT WinDispatchMsg(HAB a, PQMSG b) override { return target_.WinDispatchMsg(a, b); }
    BOOL WinPostMsg(HWND a, ULONG b, MPARAM c, MPARAM d) override {
        return target_.WinPostMsg(a, b, c, d);
    }
    BOOL WinDestroyWindow(HWND a) override { return target_.WinDestroyWindow(a); }

  protected:
    PresentationService& target_;
};

}  // namespace host
