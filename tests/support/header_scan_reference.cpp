/*
 * Tries offsets from 0 up to the limit, each with its own seek and read, until the magic matches.
 */
#include "tests/support/header_scan_reference.h"

#include <cstring>

#include "archive/archive_errors.h"
#include "archive/header_scan.h"

namespace fixtures {

uint32_t scanForHeaderPerOffset(ArchiveFile& file, uint8_t header[ARCHIVE_HEADER_SIZE],
                                long* offset) {
    for (long i = 0; i < HEADER_SCAN_LIMIT; i++) {
        if (file.seek(i) < 0) {
            return ARCERR_SEEK;
        }
        // A short read near the file's end then leaves zeros behind its bytes, not the previous
        // offset's leftovers.
        std::memset(header, 0, ARCHIVE_HEADER_SIZE);
        if (file.read(header, ARCHIVE_HEADER_SIZE) <= 0) {
            return ARCERR_NO_HEADER;
        }
        if (hasArchiveMagic(header)) {
            *offset = i;
            return 0;
        }
    }
    return ARCERR_NO_HEADER;
}

}  // namespace fixtures
