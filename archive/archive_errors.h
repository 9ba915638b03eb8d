// The archive reader's own result codes. Codes are unsigned 32-bit, 0 for success; below
// 15000 they are OS/2 error numbers passed on unchanged (host/os2.h).
#pragma once

#include <cstdint>

constexpr uint32_t ARCERR_READ = 15003;              // a pack or file record can't be read
constexpr uint32_t ARCERR_SEEK = 15007;              // positioning within the archive fails
constexpr uint32_t ARCERR_CORRUPT = 15010;           // a count, name or record magic is wrong
constexpr uint32_t ARCERR_REVISION_TOO_OLD = 15012;  // revision 0, 1 or 2
constexpr uint32_t ARCERR_NO_HEADER = 15013;         // no header, or its parts can't be read
constexpr uint32_t ARCERR_SCRIPT = 15014;            // the script does not decompress
constexpr uint32_t ARCERR_OPEN = 15015;              // the archive file can't be opened
constexpr uint32_t ARCERR_REVISION_UNKNOWN = 15016;  // revision above 4 or negative
constexpr uint32_t ARCERR_BAD_METHOD = 15018;        // a compression method other than 0, 1
constexpr uint32_t ARCERR_NO_PACK = 15019;           // no pack with the requested number
constexpr uint32_t ARCERR_NO_MEMORY = 15020;         // no memory while opening

// What a result code of the archive code means, for the tools' messages: its name
// ("ARCERR_READ", "ERROR_DISK_FULL", ...) and its meaning in words. False for a code
// without one.
bool resultText(uint32_t code, const char** name, const char** meaning);
