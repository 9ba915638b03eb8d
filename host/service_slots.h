// Seam state: the service installed for each area (null: the POSIX default).
#pragma once

#include <atomic>

#include "host/services.h"

namespace host {

template <class Service>
std::atomic<Service*>& slot() {
    // One slot per area, constant-initialised, so it is usable before main.
    static constinit std::atomic<Service*> installed{nullptr};
    return installed;
}

}  // namespace host
