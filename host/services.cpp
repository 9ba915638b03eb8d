// The seam: which service stands behind each area, and scoped replacement. The accessors
// and free functions of each area live in services_<area>.cpp, so that a program links
// only the areas it calls.
#include "host/services.h"

#include <atomic>

#include "host/service_slots.h"

namespace host {

template <class Service>
ScopedService<Service>::ScopedService(Service& replacement)
    : previous_(slot<Service>().exchange(&replacement)) {}

template <class Service>
ScopedService<Service>::~ScopedService() {
    slot<Service>().store(previous_);
}

template class ScopedService<FileService>;
template class ScopedService<ProcessService>;
template class ScopedService<ProfileService>;
template class ScopedService<SessionService>;
template class ScopedService<PresentationService>;

}  // namespace host
