// The fallback search for an archive header in a file without a trailing copy.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"
#include "archive/archive_format.h"

// Offsets 0 to HEADER_SCAN_LIMIT - 1 are tried.
constexpr long HEADER_SCAN_LIMIT = 200000;

// Finds the first offset below HEADER_SCAN_LIMIT at which the archive magic stands in the
// open file `file`, reading it in large blocks. The result is the same as reading
// ARCHIVE_HEADER_SIZE bytes at each offset in turn:
//  - 0: `header` holds the bytes from that offset, those behind the end of the file zero;
//    *offset is the offset; the file is positioned behind the bytes read (at most 532).
//  - ARCERR_NO_HEADER: no magic there, or a read failed; the file is positioned where the
//    per-offset reads would have left it (at its end, or 532 bytes behind the last offset).
//  - ARCERR_SEEK: positioning failed.
uint32_t scanForHeader(ArchiveFile& file, uint8_t header[ARCHIVE_HEADER_SIZE], long* offset);
