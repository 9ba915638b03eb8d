// A point at which tests of extraction can act while tvx waits: the shipped tvx does
// nothing there (hooks_none.cpp); the test build of tvx links its own (tests/tvx).
#pragma once

#include <string>

namespace tvx {

// `stage` is "member" (before the member's directory is opened) or "directory" (opened, the
// file not yet created); `name` is the member's name.
void extractionHook(const char* stage, const std::string& name);

}  // namespace tvx
