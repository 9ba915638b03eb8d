// The POSIX implementation of each service: one process-wide instance each, made on first
// use. services.cpp installs them as the defaults.
#pragma once

#include "host/services.h"

namespace host::posix {

FileService& defaultFileService();
ProcessService& defaultProcessService();
ProfileService& defaultProfileService();
SessionService& defaultSessionService();
PresentationService& defaultPresentationService();

}  // namespace host::posix
