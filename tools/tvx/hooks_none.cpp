#include "tools/tvx/hooks.h"

namespace tvx {

void extractionHook(const char*, const std::string&) {}

}  // namespace tvx
