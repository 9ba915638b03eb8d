// The session area of the seam: its accessor and the free functions that forward to it.
#include "host/os2.h"
#include "host/posix/defaults.h"
#include "host/service_slots.h"
#include "host/services.h"

namespace host {

// The slot is read anew on each call, so a service put there later takes effect from the next
// call; an empty slot gives the posix default.
SessionService& sessionService() {
    // Loaded once into a local, so the null test and the dereference use the same pointer even if
    // the slot changes in between.
    SessionService* installed = slot<SessionService>().load();
    return installed != nullptr ? *installed : posix::defaultSessionService();
}

}  // namespace host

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

// The launcher names its completion queue in psd's TermQ, so it creates and opens that queue
// through the functions above before calling this.
APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid) {
    return host::sessionService().DosStartSession(psd, pidSession, ppid);
}
