// The OS/2 programming interface as the program sees it: types, constants, records and the
// base-service, Presentation Manager and profile calls, under the platform's own names.
//
// Written from what the program needs of each call; behind every function stands one of the
// services of host/services.h (the POSIX implementation by default). Every call may be made
// from any thread unless its comment says otherwise. Records whose size the platform fixes
// keep its field order; pointer fields are native pointers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Basic types -------------------------------------------------------------------------

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using UCHAR = unsigned char;
using BYTE = unsigned char;
using CHAR = char;
using BOOL = ULONG;
using BOOL32 = ULONG;
using APIRET = ULONG;
using ULONG_PTR = uintptr_t;  // a thread argument, wide enough for a pointer

using PSZ = char*;
using PCSZ = const char*;
using PCH = char*;
using PCHAR = char*;
using PBYTE = unsigned char*;
using PVOID = void*;
using PPVOID = void**;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUSHORT = USHORT*;

using LHANDLE = ULONG;
using HFILE = LHANDLE;
using HDIR = LHANDLE;
using HQUEUE = LHANDLE;
using HMODULE = LHANDLE;
using HEV = LHANDLE;
using HAB = LHANDLE;
using HMQ = LHANDLE;
using HWND = LHANDLE;
using HINI = LHANDLE;
using PID = ULONG;
using TID = ULONG;

using PHFILE = HFILE*;
using PHDIR = HDIR*;
using PHQUEUE = HQUEUE*;
using PHWND = HWND*;
using PPID = PID*;
using PTID = TID*;

using MPARAM = void*;
using MRESULT = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr LHANDLE NULLHANDLE = 0;

inline MPARAM MPFROMLONG(ULONG value) {
    return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(value));
}
inline ULONG LONGFROMMP(MPARAM value) {
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(value));
}

// ---- Error numbers -----------------------------------------------------------------------

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DATA = 13;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_CURRENT_DIRECTORY = 16;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_BAD_LENGTH = 24;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_LOCK_VIOLATION = 33;
constexpr APIRET ERROR_FILE_EXISTS = 80;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_OPEN_FAILED = 110;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INSUFFICIENT_BUFFER = 122;
constexpr APIRET ERROR_INVALID_NAME = 123;
constexpr APIRET ERROR_NEGATIVE_SEEK = 131;
constexpr APIRET ERROR_MAX_THRDS_REACHED = 164;
constexpr APIRET ERROR_INVALID_EXE_SIGNATURE = 191;
constexpr APIRET ERROR_BAD_EXE_FORMAT = 193;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_INVALID_THREADID = 309;
constexpr APIRET ERROR_QUE_DUPLICATE = 332;
constexpr APIRET ERROR_QUE_NO_MEMORY = 334;
constexpr APIRET ERROR_QUE_INVALID_HANDLE = 337;
constexpr APIRET ERROR_QUE_EMPTY = 342;
constexpr APIRET ERROR_QUE_NAME_NOT_EXIST = 343;
constexpr APIRET ERROR_QUE_INVALID_NAME = 348;

// ---- Files -------------------------------------------------------------------------------

// DosOpen open flags (what to do when the file exists / does not exist).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// DosOpen open mode: access, sharing and flags.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr ULONG OPEN_FLAGS_RANDOM = 0x0200;
constexpr ULONG OPEN_FLAGS_NO_CACHE = 0x1000;
constexpr ULONG OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;
constexpr ULONG OPEN_FLAGS_WRITE_THROUGH = 0x4000;

// Actions reported by DosOpen.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;

// File attributes.
constexpr ULONG FILE_NORMAL = 0x0000;
constexpr ULONG FILE_READONLY = 0x0001;
constexpr ULONG FILE_HIDDEN = 0x0002;
constexpr ULONG FILE_SYSTEM = 0x0004;
constexpr ULONG FILE_DIRECTORY = 0x0010;
constexpr ULONG FILE_ARCHIVED = 0x0020;

// DosSetFilePtr origins.
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;

// Information levels and search handles. FIL_QUERYFULLNAME asks DosQueryPathInfo for the
// fully qualified name, written into the buffer as a string.
constexpr ULONG FIL_STANDARD = 1;
constexpr ULONG FIL_QUERYFULLNAME = 5;
constexpr HDIR HDIR_SYSTEM = 1;
constexpr HDIR HDIR_CREATE = 0xFFFFFFFF;

constexpr ULONG CCHMAXPATH = 260;
constexpr ULONG CCHMAXPATHCOMP = 256;

struct FDATE {
    USHORT date;  // day 0-4, month 5-8, year since 1980 9-15
};
struct FTIME {
    USHORT time;  // two-second units 0-4, minutes 5-10, hours 11-15
};

struct EAOP2;  // extended attributes: always passed as null
using PEAOP2 = EAOP2*;

#pragma pack(push, 1)
struct FILESTATUS3 {  // 24 bytes
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
};

// One search match. The name is zero-terminated; a caller's buffer needs room only up to
// and including that terminator.
struct FILEFINDBUF3 {
    ULONG oNextEntryOffset;
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    UCHAR cchName;
    CHAR achName[CCHMAXPATHCOMP];
};
#pragma pack(pop)
static_assert(sizeof(FILESTATUS3) == 24);
static_assert(offsetof(FILEFINDBUF3, achName) == 29);

using PFILESTATUS3 = FILESTATUS3*;
using PFILEFINDBUF3 = FILEFINDBUF3*;

APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2);
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual);
// Short reads at the end of the file are not errors: *pcbActual says what was read.
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual);
APIRET DosClose(HFILE hFile);
// FIL_STANDARD fills a FILESTATUS3. FIL_QUERYFULLNAME writes the fully qualified name
// ("C:\DIR\NAME", existing components spelled as in their directories), which need not exist
// itself; ERROR_BUFFER_OVERFLOW when it does not fit in cbInfoBuf bytes with its terminator.
APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
APIRET DosDelete(PCSZ pszFile);
// Makes a directory in an existing one. An entry of that name, in any case, is never taken
// over: ERROR_ACCESS_DENIED, as for a directory that may not be written. peaop2 is null.
APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2);
// Removes an empty directory: ERROR_ACCESS_DENIED when it holds anything or is no directory,
// ERROR_CURRENT_DIRECTORY when it is the current directory of a drive.
APIRET DosDeleteDir(PCSZ pszDir);

// Drive numbers: 1 is A:, 3 is C:. DosQueryCurrentDir with drive 0 asks for the current
// drive and gives the directory without drive and leading backslash ("" at the root).
APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical);
APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf);
APIRET DosSetDefaultDisk(ULONG disknum);
APIRET DosSetCurrentDir(PCSZ pszDir);

// One match per call with *pcFileNames 1; ERROR_NO_MORE_FILES when nothing (more) matches.
APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                    PULONG pcFileNames, ULONG ulInfoLevel);
APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);
APIRET DosFindClose(HDIR hDir);

// ---- Process, module, environment, threads, memory ---------------------------------------

struct TIB2 {
    ULONG tib2_ultid;
    ULONG tib2_ulpri;
    ULONG tib2_version;
    USHORT tib2_usMCCount;
    USHORT tib2_fMCForceFlag;
};

struct TIB {
    PVOID tib_pexchain;
    PVOID tib_pstack;
    PVOID tib_pstacklimit;
    TIB2* tib_ptib2;
    ULONG tib_version;
    ULONG tib_ordinal;
};

struct PIB {
    ULONG pib_ulpid;
    ULONG pib_ulppid;
    HMODULE pib_hmte;  // the executable's module handle
    PCHAR pib_pchcmd;
    PCHAR pib_pchenv;
    ULONG pib_flstatus;
    ULONG pib_ultype;
};

using PTIB = TIB*;
using PPIB = PIB*;

// The thread function receives the argument given to DosCreateThread.
using PFNTHREAD = void (*)(ULONG_PTR);

constexpr ULONG CREATE_READY = 0;
constexpr ULONG STACK_SPARSE = 0;
constexpr ULONG DCWW_WAIT = 0;
constexpr ULONG DCWW_NOWAIT = 1;

constexpr ULONG BEGIN_LIBPATH = 1;
constexpr ULONG END_LIBPATH = 2;

constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_COMMIT = 0x0010;

// *ppszValue points at the value, which stays valid for the rest of the run; non-zero when
// the variable is absent.
APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue);
// The blocks stay valid for the whole run.
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);
// The module's fully qualified path in OS/2 form; ERROR_BAD_LENGTH when it does not fit in
// cbName bytes with its terminator.
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);
// The thread starts at once; it ends when its function returns.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG_PTR param, ULONG flag, ULONG cbStack);
// With DCWW_WAIT blocks until the thread *ptid has ended.
APIRET DosWaitThread(PTID ptid, ULONG option);
// The directory list searched for libraries before (BEGIN_LIBPATH) or after the system's.
APIRET DosSetExtLIBPATH(PCSZ pszExtLIBPATH, ULONG flags);
APIRET DosQueryExtLIBPATH(PSZ pszExtLIBPATH, ULONG flags);  // buffer of 1024 bytes
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosFreeMem(PVOID pb);

// ---- Queues and sessions -----------------------------------------------------------------

constexpr ULONG QUE_FIFO = 0;
constexpr ULONG QUE_LIFO = 1;
constexpr ULONG QUE_PRIORITY = 2;
constexpr ULONG QUE_NOCONVERT_ADDRESS = 0;
constexpr ULONG QUE_CONVERT_ADDRESS = 4;

struct REQUESTDATA {
    PID pid;       // the writer
    ULONG ulData;  // request word; 0 for a session-end notice
};
using PREQUESTDATA = REQUESTDATA*;

constexpr USHORT SSF_RELATED_INDEPENDENT = 0;
constexpr USHORT SSF_RELATED_CHILD = 1;
constexpr USHORT SSF_FGBG_FORE = 0;
constexpr USHORT SSF_FGBG_BACK = 1;
constexpr USHORT SSF_TRACEOPT_NONE = 0;
constexpr USHORT SSF_INHERTOPT_SHELL = 0;
constexpr USHORT SSF_INHERTOPT_PARENT = 1;
constexpr USHORT SSF_TYPE_DEFAULT = 0;
constexpr USHORT SSF_CONTROL_VISIBLE = 0;

// Length 60 means every field up to and including ObjectBuffLen is present.
struct STARTDATA {
    USHORT Length;
    USHORT Related;
    USHORT FgBg;
    USHORT TraceOpt;
    PSZ PgmTitle;
    PSZ PgmName;
    PBYTE PgmInputs;
    PBYTE TermQ;
    PBYTE Environment;
    USHORT InheritOpt;
    USHORT SessionType;
    PSZ IconFile;
    ULONG PgmHandle;
    USHORT PgmControl;
    USHORT InitXPos;
    USHORT InitYPos;
    USHORT InitXSize;
    USHORT InitYSize;
    USHORT Reserved;
    PSZ ObjectBuffer;
    ULONG ObjectBuffLen;
};
using PSTARTDATA = STARTDATA*;

// Queue names are system-wide for the user ("\QUEUES\..."); a name held by a live process
// gives ERROR_QUE_DUPLICATE.
APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName);
APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName);
APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority);
// With DCWW_WAIT blocks, without polling, until an element arrives. The element's data
// belong to the reader, who releases them with DosFreeMem.
APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element,
                    BOOL32 wait, PBYTE ppriority, HEV hsem);
APIRET DosCloseQueue(HQUEUE hq);
// For a related child with a TermQ, one element {session id, result} arrives in that queue
// when the session ends.
APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid);

// ---- Presentation Manager ----------------------------------------------------------------

constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_OBJECT = 2;
constexpr HWND HWND_TOP = 3;
constexpr HWND HWND_BOTTOM = 4;

// Window classes of the system, passed where a class name is expected.
#define WC_BUTTON (reinterpret_cast<PCSZ>(static_cast<uintptr_t>(0xFFFF0003U)))
#define WC_STATIC (reinterpret_cast<PCSZ>(static_cast<uintptr_t>(0xFFFF0005U)))

constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG WS_DISABLED = 0x40000000;
constexpr ULONG WS_ANIMATE = 0x00400000;

constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_SYSMENU = 0x00000002;
constexpr ULONG FCF_MENU = 0x00000004;
constexpr ULONG FCF_SIZEBORDER = 0x00000008;
constexpr ULONG FCF_MINBUTTON = 0x00000010;
constexpr ULONG FCF_MAXBUTTON = 0x00000020;
constexpr ULONG FCF_DLGBORDER = 0x00000100;
constexpr ULONG FCF_BORDER = 0x00000200;
constexpr ULONG FCF_TASKLIST = 0x00000800;
constexpr ULONG FCF_NOBYTEALIGN = 0x00001000;
constexpr ULONG FCF_ICON = 0x00004000;

constexpr ULONG SS_TEXT = 0x0001;
constexpr ULONG DT_LEFT = 0x0000;
constexpr ULONG DT_CENTER = 0x0100;
constexpr ULONG DT_RIGHT = 0x0200;
constexpr ULONG DT_VCENTER = 0x0400;
constexpr ULONG DT_BOTTOM = 0x0800;

constexpr ULONG PP_FOREGROUNDCOLOR = 1;
constexpr ULONG PP_BACKGROUNDCOLOR = 3;
constexpr ULONG PP_FONTNAMESIZE = 15;

constexpr LONG SV_CXSCREEN = 20;
constexpr LONG SV_CYSCREEN = 21;

constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_ZORDER = 0x0004;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;
constexpr ULONG SWP_ACTIVATE = 0x0080;

constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_USER = 0x1000;

// Message box styles: one button set, one icon, the default button, and flags.
constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_OKCANCEL = 0x0001;
constexpr ULONG MB_RETRYCANCEL = 0x0002;
constexpr ULONG MB_ABORTRETRYIGNORE = 0x0003;
constexpr ULONG MB_YESNO = 0x0004;
constexpr ULONG MB_YESNOCANCEL = 0x0005;
constexpr ULONG MB_CANCEL = 0x0006;
constexpr ULONG MB_ENTER = 0x0007;
constexpr ULONG MB_ENTERCANCEL = 0x0008;
constexpr ULONG MB_NOICON = 0x0000;
constexpr ULONG MB_QUERY = 0x0010;
constexpr ULONG MB_WARNING = 0x0020;
constexpr ULONG MB_INFORMATION = 0x0030;
constexpr ULONG MB_ERROR = 0x0040;
constexpr ULONG MB_DEFBUTTON1 = 0x0000;
constexpr ULONG MB_DEFBUTTON2 = 0x0100;
constexpr ULONG MB_DEFBUTTON3 = 0x0200;
constexpr ULONG MB_MOVEABLE = 0x4000;
// The buttons' answers.
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_CANCEL = 2;
constexpr ULONG MBID_ABORT = 3;
constexpr ULONG MBID_RETRY = 4;
constexpr ULONG MBID_IGNORE = 5;
constexpr ULONG MBID_YES = 6;
constexpr ULONG MBID_NO = 7;
constexpr ULONG MBID_ENTER = 9;
constexpr ULONG MBID_ERROR = 0xFFFF;

constexpr HINI HINI_USERPROFILE = 0xFFFFFFFF;

struct POINTL {
    LONG x;
    LONG y;
};

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
    ULONG reserved;
};
using PQMSG = QMSG*;

HAB WinInitialize(ULONG flOptions);
// The queue belongs to the calling thread; messages posted to its windows arrive there.
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
// Modal; returns the pressed button (MBID_OK) or MBID_ERROR.
ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                    ULONG flStyle);
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG flStyleClient, HMODULE hmod, ULONG idResources,
                        PHWND phwndClient);
BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, PVOID pbParam);
BOOL WinSetWindowText(HWND hwnd, PCSZ pszText);
LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue);
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y,
                     LONG cx, LONG cy, HWND hwndOwner, HWND hwndInsertBehind, ULONG id,
                     PVOID pCtlData, PVOID pPresParams);
// Blocks, without polling, until a message arrives in the calling thread's queue; FALSE
// when that message is WM_QUIT.
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
// From any thread, also one without a message queue.
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinDestroyWindow(HWND hwnd);

// ---- User profile ------------------------------------------------------------------------

// Copies the value (or the default when the key is absent) with its terminator, truncated to
// cchBufferMax; returns the number of bytes copied including the terminator.
ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                            ULONG cchBufferMax);
// A null pszData deletes the key (a null pszKey the whole application).
BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData);
