// Presentation Manager of the POSIX host: anchor blocks, message queues and windows are real
// records of this process; a display (display.h, chosen by OS2_PM) shows frames and message
// boxes.
//
// A message queue belongs to the thread that created it, and a window to the queue of the
// thread that created it (creating a window needs one). WinPostMsg, from any thread, also
// one without a queue, puts the message into the window's queue and wakes the thread that
// waits in WinGetMsg, without polling. Windows of the system classes (the only ones there
// are: no class can be registered) do nothing when a message is dispatched to them.
//
// Windows below HWND_OBJECT are never visible. A frame below the desktop that becomes
// visible is shown on the display and traced as "window". Handles are never reused, so a
// destroyed window's handle stays invalid. All calls are thread-safe.
#pragma once

#include "host/os2.h"
#include "host/services.h"

namespace host::posix {

// Window classes and identifiers of the system that the program does not name itself.
constexpr ULONG FRAME_CLASS = 0xFFFF0001;  // WC_FRAME
constexpr ULONG CLIENT_ID = 0x8008;        // FID_CLIENT

class PosixPresentationService : public PresentationService {
  public:
    // One anchor block per thread; a second call on the same thread gives the same one.
    HAB WinInitialize(ULONG flOptions) override;
    // hab must be the calling thread's; one queue per thread (NULLHANDLE for a second one).
    // cmsg is not a limit: posted messages are kept until fetched.
    HMQ WinCreateMsgQueue(HAB hab, LONG cmsg) override;
    // Shows the box on the display and returns its answer: the person's button on x11,
    // MBID_OK on console and none. A null caption is "Error". Traced as "messagebox".
    ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption,
                        ULONG idWindow, ULONG flStyle) override;
    // A frame (class FRAME_CLASS, style flStyle, text pszTitle, creation flags
    // *pflCreateFlags, identifier idResources) with, unless pszClientClass is null, a client
    // of that system class (style flStyleClient, identifier CLIENT_ID, parent and owner the
    // frame). Hidden unless flStyle has WS_VISIBLE. NULLHANDLE for a null pflCreateFlags, an
    // unknown parent or class, or a thread without a message queue.
    HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags,
                            PCSZ pszClientClass, PCSZ pszTitle, ULONG flStyleClient, HMODULE hmod,
                            ULONG idResources, PHWND phwndClient) override;
    // Keeps the cbParam bytes as the window's parameter id (replacing an earlier one).
    BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, PVOID pbParam) override;
    BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) override;
    // SV_CXSCREEN, SV_CYSCREEN from OS2_SCREEN "WIDTHxHEIGHT" (each 1..32767), read at each
    // call; when unset or malformed (noted once), the X screen's on x11, else 1024x768. 0 for
    // other values or another window.
    LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue) override;
    // SWP_MOVE, SWP_SIZE (negative sizes count as 0), SWP_ZORDER (behind HWND_TOP,
    // HWND_BOTTOM or a sibling), SWP_SHOW, SWP_HIDE (which wins over SWP_SHOW),
    // SWP_ACTIVATE. FALSE for an unknown window or an insert-behind that is no sibling.
    BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy,
                         ULONG fl) override;
    // A window of a system class; pPresParams, when given, is a PRESPARAMS block (ULONG cb,
    // then cb bytes of {ULONG id, ULONG cb, cb bytes}). NULLHANDLE for an unknown parent,
    // owner or class, a malformed block, or a thread without a message queue.
    HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x,
                         LONG y, LONG cx, LONG cy, HWND hwndOwner, HWND hwndInsertBehind, ULONG id,
                         PVOID pCtlData, PVOID pPresParams) override;
    // Takes the first message of the calling thread's queue that passes the filters (a
    // window and its descendants; a range of numbers, both 0 for all, first > last for all
    // outside last+1 .. first-1), waiting for one. WM_QUIT passes every filter. FALSE for
    // WM_QUIT, and for a thread without a queue (*pqmsg then zeroed).
    BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                   ULONG msgFilterLast) override;
    MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg) override;
    // To hwnd's queue, or with NULLHANDLE to the calling thread's. FALSE for an unknown or
    // destroyed window, or a null hwnd on a thread without a queue.
    BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) override;
    // Destroys the window with its descendants and drops the messages posted to them;
    // windows they owned lose their owner.
    BOOL WinDestroyWindow(HWND hwnd) override;
};

}  // namespace host::posix
