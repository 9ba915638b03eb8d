// The POSIX implementation of each service: one process-wide instance each, made on first
// use. Each area's accessor (host/services_<area>.cpp) answers with it while no
// ScopedService has installed another.
#pragma once

#include "host/services.h"

namespace host::posix {

FileService& defaultFileService();
ProcessService& defaultProcessService();
ProfileService& defaultProfileService();
SessionService& defaultSessionService();
PresentationService& defaultPresentationService();

}  // namespace host::posix
