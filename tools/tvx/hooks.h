// Points at which tests can act while tvx waits: the shipped tvx does nothing there
// (hooks_none.cpp); the test build of tvx links its own (tests/tvx/fault_hooks.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

// The size an archive may reach: the format's limit, or a small one that a test sets to
// reach it quickly.
uint64_t archiveSizeLimit();

// `stage` says where tvx is:
//  - "write": create, once the archive's first bytes are in its temporary file;
//  - "member": extract, before a member's directory is opened;
//  - "directory": extract, the directory opened, the member's file not yet created;
//  - "written": extract, the member's data in its temporary file, not yet renamed;
//  - "renamed": extract, the member renamed into place, the next one not yet (members are
//    renamed in archive order; those after it may be decoded and written meanwhile).
// `name` is the member's name ("" for create).
void testHook(const char* stage, const std::string& name);

}  // namespace tvx
