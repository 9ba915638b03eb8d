#include "archive/header_scan.h"

#include <cstring>

#include "archive/archive_errors.h"

namespace {

// Offsets searched per read. Each read takes ARCHIVE_HEADER_SIZE - 1 bytes more, so that a
// header that starts near the end of a block is whole in that block's buffer.
constexpr long SCAN_BLOCK = 16384;
constexpr long SCAN_READ = SCAN_BLOCK + static_cast<long>(ARCHIVE_HEADER_SIZE) - 1;
// Where the per-offset reads stop: behind the header read at the last offset.
constexpr long SCAN_END = HEADER_SCAN_LIMIT - 1 + static_cast<long>(ARCHIVE_HEADER_SIZE);
// The magic's first byte, taken at compile time: the magic itself must not be stored in the
// stub's image (hasArchiveMagic says why).
constexpr uint8_t MAGIC_FIRST = ARCHIVE_MAGIC[0];

// Reads up to `count` bytes, going on after short reads; the count read, or -1.
long readFully(ArchiveFile& file, uint8_t* buffer, long count) {
    long got = 0;
    while (got < count) {
        int n = file.read(buffer + got, static_cast<unsigned int>(count - got));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

}  // namespace

uint32_t scanForHeader(ArchiveFile& file, uint8_t header[ARCHIVE_HEADER_SIZE], long* offset) {
    uint8_t buffer[SCAN_READ];
    for (long base = 0; base < HEADER_SCAN_LIMIT; base += SCAN_BLOCK) {
        long want = SCAN_READ < SCAN_END - base ? SCAN_READ : SCAN_END - base;
        if (file.seek(base) < 0) {
            return ARCERR_SEEK;
        }
        long got = readFully(file, buffer, want);
        if (got <= 0) {
            return ARCERR_NO_HEADER;
        }
        long last = base + SCAN_BLOCK < HEADER_SCAN_LIMIT ? base + SCAN_BLOCK : HEADER_SCAN_LIMIT;
        for (long i = base; i < last && i - base + 4 <= got; i++) {
            const uint8_t* at = buffer + (i - base);
            if (at[0] != MAGIC_FIRST || !hasArchiveMagic(at)) {
                continue;
            }
            long n = got - (i - base);
            if (n > static_cast<long>(ARCHIVE_HEADER_SIZE)) {
                n = static_cast<long>(ARCHIVE_HEADER_SIZE);
            }
            std::memset(header, 0, ARCHIVE_HEADER_SIZE);
            std::memcpy(header, at, static_cast<size_t>(n));
            if (file.seek(i + n) < 0) {
                return ARCERR_SEEK;
            }
            *offset = i;
            return 0;
        }
        if (got < want) {
            return ARCERR_NO_HEADER;  // the file ends in this block
        }
    }
    return ARCERR_NO_HEADER;
}
