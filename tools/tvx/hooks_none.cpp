/*
 * Normal build's answers: the format's own limit, and no action.
 */
#include "tools/tvx/hooks.h"

#include "archive/archive_layout.h"

namespace tvx {

uint64_t archiveSizeLimit() {
    return ARCHIVE_SIZE_MAX;
}

void testHook(const char*, const std::string&) {}

}  // namespace tvx
