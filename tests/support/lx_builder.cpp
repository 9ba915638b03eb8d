/*
 * Assembles an LX file in a growing byte vector, and writes byte vectors to disk. The put helpers
 * store values at absolute offsets and enlarge the vector with zeros when needed, so gaps read as
 * zero. buildLxImage places stub, header and name table in turn; the cut comes last, because any
 * later put would grow the file again.
 */
#include "tests/support/lx_builder.h"

#include <algorithm>
#include <cstdio>

namespace lxfixture {

namespace {

constexpr size_t MZ_STUB_SIZE = 64;

void put16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 2) {
        bytes.resize(at + 2);
    }
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    // The low half goes first: 0x12345678 is stored as 78 56 34 12.
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

void putBytes(std::vector<uint8_t>& bytes, size_t at, const std::string& text) {
    if (bytes.size() < at + text.size()) {
        bytes.resize(at + text.size());
    }
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

std::vector<uint8_t> buildLxImage(const LxImage& image) {
    std::vector<uint8_t> bytes;
    size_t header = 0;
    if (image.mzStub) {
        bytes.resize(MZ_STUB_SIZE);
        putBytes(bytes, 0, "MZ");
        put16(bytes, 0x18, image.mzRelocationOffset);
        put32(bytes, 0x3C, image.newHeaderOffset);
        header = image.newHeaderOffset;
    }
    // By default 0x80 + 196 = 324 with a stub, 196 without. An explicit 0 is kept and leaves the
    // table out below.
    uint32_t table =
        image.nonResidentTableOffset.value_or(static_cast<uint32_t>(header + LX_HEADER_SIZE));

    // The LX header: signature, little-endian byte and word order, an i386 OS/2 module, and
    // the name table's offset and size.
    if (bytes.size() < header + LX_HEADER_SIZE) {
        bytes.resize(header + LX_HEADER_SIZE);
    }
    putBytes(bytes, header, image.signature);
    put16(bytes, header + 0x08, 2);  // CPU: 80386
    put16(bytes, header + 0x0A, 1);  // OS: OS/2
    put32(bytes, header + LX_NONRES_TABLE_FIELD, table);
    // Counts the characters really written, even when descriptionLength says otherwise: 10
    // characters with a tail give 1 + 10 + 3 = 14.
    size_t tableSize = 1 + image.description.size() + (image.nameTableTail ? 3 : 0);
    put32(bytes, header + LX_NONRES_TABLE_FIELD + 4, static_cast<uint32_t>(tableSize));

    if (table != 0) {
        // For 300 characters the byte holds 255, yet all 300 follow it.
        uint8_t length = image.descriptionLength.value_or(
            static_cast<uint8_t>(std::min<size_t>(image.description.size(), 255)));
        putBytes(bytes, table, std::string(1, static_cast<char>(length)));
        putBytes(bytes, table + 1, image.description);
        if (image.nameTableTail) {
            size_t tail = table + 1 + image.description.size();
            put16(bytes, tail, 0);                            // ordinal of the description entry
            putBytes(bytes, tail + 2, std::string(1, '\0'));  // end of the table
        }
    }
    if (image.truncateTo && *image.truncateTo < bytes.size()) {
        bytes.resize(*image.truncateTo);
    }
    return bytes;
}

LxImage installerImage(const std::string& version) {
    LxImage image;
    image.description = "@#Tolvex Test:" + version + "#@ stand-in installer";
    return image;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write; it also reports
    // errors from flushing buffered data.
    return std::fclose(file) == 0 && written;
}

}  // namespace lxfixture
