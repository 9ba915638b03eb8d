// The profile area of the seam: its accessor and the free functions that forward to it.
#include "host/os2.h"
#include "host/posix/defaults.h"
#include "host/service_slots.h"
#include "host/services.h"

namespace host {

ProfileService& profileService() {
    ProfileService* installed = slot<ProfileService>().load();
    return installed != nullptr ? *installed : posix::defaultProfileService();
}

}  // namespace host

ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                            ULONG cchBufferMax) {
    return host::profileService().PrfQueryProfileString(hini, pszApp, pszKey, pszDefault, pBuffer,
                                                        cchBufferMax);
}

BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    return host::profileService().PrfWriteProfileString(hini, pszApp, pszKey, pszData);
}
