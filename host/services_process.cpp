// The process area of the seam: its accessor and the free functions that forward to it.
#include "host/os2.h"
#include "host/posix/defaults.h"
#include "host/service_slots.h"
#include "host/services.h"

namespace host {

// The process default is asked for only while the slot is null. The reference returned is not
// owned by the caller.
ProcessService& processService() {
    ProcessService* installed = slot<ProcessService>().load();
    return installed != nullptr ? *installed : posix::defaultProcessService();
}

}  // namespace host

APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue) {
    return host::processService().DosScanEnv(pszName, ppszValue);
}

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
    return host::processService().DosGetInfoBlocks(pptib, pppib);
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
    return host::processService().DosQueryModuleName(hmod, cbName, pch);
}

// Only the creation goes through the seam: replacing the service later does not affect a thread
// already started, but its DosWaitThread goes to the new service.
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

// A block must be freed under the same service that allocated it, so a guard should not begin or
// end between this call and DosFreeMem.
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    return host::processService().DosAllocMem(ppb, cb, flag);
}

APIRET DosFreeMem(PVOID pb) {
    return host::processService().DosFreeMem(pb);
}
