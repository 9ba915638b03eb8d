/*
 * Defines testHook with an empty body, so its callers carry on unaffected.
 */
#include "tools/tvx/hooks.h"

namespace tvx {

void testHook(const char*, const std::string&) {}

}  // namespace tvx
