// The header scan in its plain form, one positioned read of a whole header per offset: the
// reference that the buffered scan (archive/header_scan.h) must agree with, and its
// benchmark's baseline.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"
#include "archive/archive_format.h"

namespace fixtures {

// Same contract as scanForHeader.
uint32_t scanForHeaderPerOffset(ArchiveFile& file, uint8_t header[ARCHIVE_HEADER_SIZE],
                                long* offset);

}  // namespace fixtures
