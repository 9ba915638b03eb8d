// The presentation area of the seam: its accessor and the free functions that forward to it.
#include "host/os2.h"
#include "host/posix/defaults.h"
#include "host/service_slots.h"
#include "host/services.h"

namespace host {

// Looks at the slot on each call, so a guard takes effect with the next Win call, even inside a
// message loop that is already running. With a null slot the POSIX default answers.
PresentationService& presentationService() {
    PresentationService* installed = slot<PresentationService>().load();
    return installed != nullptr ? *installed : posix::defaultPresentationService();
}

}  // namespace host

HAB WinInitialize(ULONG flOptions) {
    return host::presentationService().WinInitialize(flOptions);
}

HMQ WinCreateMsgQueue(HAB hab, LONG cmsg) {
    return host::presentationService().WinCreateMsgQueue(hab, cmsg);
}

// Parent and owner are both HWND and the two strings are both PCSZ, so a swapped pair would
// compile; keep the order of the interface.
ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                    ULONG flStyle) {
    return host::presentationService().WinMessageBox(hwndParent, hwndOwner, pszText, pszCaption,
                                                     idWindow, flStyle);
}

// phwndClient is passed on as it is, and this function neither clears nor sets it. What the caller
// finds there after a failure depends on the service.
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

// No coordinate is converted here: the service receives Presentation Manager positions, whose
// origin is at the bottom left with y growing upwards.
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

// The result must reach the caller unchanged, because FALSE is what ends its message loop.
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast) {
    return host::presentationService().WinGetMsg(hab, pqmsg, hwndFilter, msgFilterFirst,
                                                 msgFilterLast);
}

// Looks up the service separately from WinGetMsg, so a guard that begins or ends between the two
// hands the message to a different service from the one that supplied it.
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg) {
    return host::presentationService().WinDispatchMsg(hab, pqmsg);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return host::presentationService().WinPostMsg(hwnd, msg, mp1, mp2);
}

// The handle must come from the service installed at this moment; windows created under a guard
// should be destroyed before it ends.
BOOL WinDestroyWindow(HWND hwnd) {
    return host::presentationService().WinDestroyWindow(hwnd);
}
