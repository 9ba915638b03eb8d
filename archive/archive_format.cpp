/*
 * Translates the archive's records between their bytes in the file and the structs, and recognises
 * the archive magic. The decode and encode functions mirror each other: both use the same fixed
 * offsets and go through the small get and put helpers, which set the byte order. No function
 * checks a length or a value, so the caller supplies a full-sized buffer and judges the decoded
 * fields itself. A changed offset has to be changed in both directions, together with the record's
 * size constant.
 */
#include "archive/archive_format.h"

#include <cstring>

namespace {

// The lowest byte comes first: the bytes 34 12 (hex) give 0x1234.
uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Reads the same bits as two's complement, so FF FF gives -1 and a negative count or revision
// stays visible to the caller.
int16_t getS16(const uint8_t* p) {
    return static_cast<int16_t>(getU16(p));
}
uint32_t getU32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t getS32(const uint8_t* p) {
    return static_cast<int32_t>(getU32(p));
}

void putU16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
// Shifts by 0, 8, 16 and 24, so the lowest byte lands first and getU32 reads the same value back.
void putU32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

// Each offset is the previous one plus that field's size: 6 + 256 = 262, 262 + 64 = 326, and so on
// to 528 + 4 = 532, the ARCHIVE_HEADER_SIZE.
void decodeArchiveHeader(const uint8_t* bytes, ArchiveHeader& header) {
    std::memcpy(header.magic, bytes, 4);
    header.revision = getS16(bytes + 4);
    std::memcpy(header.pathPrefix, bytes + 6, sizeof header.pathPrefix);
    std::memcpy(header.creatorText, bytes + 262, sizeof header.creatorText);
    std::memcpy(header.platformText, bytes + 326, sizeof header.platformText);
    std::memcpy(header.infoAddress, bytes + 390, sizeof header.infoAddress);
    header.reserved1 = getU16(bytes + 518);
    header.reserved2 = getU16(bytes + 520);
    header.packCount = getS16(bytes + 522);
    header.scriptSize = getU16(bytes + 524);
    header.scriptPackedSize = getU16(bytes + 526);
    header.extDataSize = getS32(bytes + 528);
}

// Writes all 532 bytes, so the buffer needs no clearing first, and touches nothing behind them: an
// extension already encoded there survives.
void encodeArchiveHeader(const ArchiveHeader& header, uint8_t* bytes) {
    std::memcpy(bytes, header.magic, 4);
    putU16(bytes + 4, static_cast<uint16_t>(header.revision));
    std::memcpy(bytes + 6, header.pathPrefix, sizeof header.pathPrefix);
    std::memcpy(bytes + 262, header.creatorText, sizeof header.creatorText);
    std::memcpy(bytes + 326, header.platformText, sizeof header.platformText);
    std::memcpy(bytes + 390, header.infoAddress, sizeof header.infoAddress);
    putU16(bytes + 518, header.reserved1);
    putU16(bytes + 520, header.reserved2);
    putU16(bytes + 522, static_cast<uint16_t>(header.packCount));
    putU16(bytes + 524, header.scriptSize);
    putU16(bytes + 526, header.scriptPackedSize);
    putU32(bytes + 528, static_cast<uint32_t>(header.extDataSize));
}

void decodeArchiveExtHeader(const uint8_t* bytes, ArchiveExtHeader& ext) {
    ext.extSize = getS32(bytes);
    ext.stubSize = getS32(bytes + 4);
    std::memcpy(ext.reserved, bytes + 8, sizeof ext.reserved);
}

// The fields fill the 40 bytes without a gap: two numbers of 4 bytes, then 32 reserved ones.
void encodeArchiveExtHeader(const ArchiveExtHeader& ext, uint8_t* bytes) {
    putU32(bytes, static_cast<uint32_t>(ext.extSize));
    putU32(bytes + 4, static_cast<uint32_t>(ext.stubSize));
    std::memcpy(bytes + 8, ext.reserved, sizeof ext.reserved);
}

// The name starts at 16 and ends at 48, the distance from one entry to the next in the pack table.
void decodePackHeader(const uint8_t* bytes, PackHeader& pack) {
    pack.number = getS16(bytes);
    pack.fileCount = getS16(bytes + 2);
    pack.position = getS32(bytes + 4);
    pack.unpackedTotal = getS32(bytes + 8);
    pack.packedTotal = getS32(bytes + 12);
    std::memcpy(pack.name, bytes + 16, sizeof pack.name);
}

void encodePackHeader(const PackHeader& pack, uint8_t* bytes) {
    putU16(bytes, static_cast<uint16_t>(pack.number));
    putU16(bytes + 2, static_cast<uint16_t>(pack.fileCount));
    putU32(bytes + 4, static_cast<uint32_t>(pack.position));
    putU32(bytes + 8, static_cast<uint32_t>(pack.unpackedTotal));
    putU32(bytes + 12, static_cast<uint32_t>(pack.packedTotal));
    std::memcpy(bytes + 16, pack.name, sizeof pack.name);
}

// The name takes bytes 20 to 275 and may lack a terminator, which is for the caller to test. The
// single byte at 284 makes the record 285 bytes long, an odd size that a padded struct would not
// have.
void decodeFileHeader(const uint8_t* bytes, FileHeader& file) {
    file.magic = getU16(bytes);
    file.reserved1 = getU16(bytes + 2);
    file.method = getS16(bytes + 4);
    file.packNumber = getS16(bytes + 6);
    file.unpackedSize = getS32(bytes + 8);
    file.packedSize = getS32(bytes + 12);
    file.crc = getU32(bytes + 16);
    std::memcpy(file.name, bytes + 20, sizeof file.name);
    file.time1 = getU32(bytes + 276);
    file.time2 = getU32(bytes + 280);
    file.reserved2 = bytes[284];
}

void encodeFileHeader(const FileHeader& file, uint8_t* bytes) {
    putU16(bytes, file.magic);
    putU16(bytes + 2, file.reserved1);
    putU16(bytes + 4, static_cast<uint16_t>(file.method));
    putU16(bytes + 6, static_cast<uint16_t>(file.packNumber));
    putU32(bytes + 8, static_cast<uint32_t>(file.unpackedSize));
    putU32(bytes + 12, static_cast<uint32_t>(file.packedSize));
    putU32(bytes + 16, file.crc);
    std::memcpy(bytes + 20, file.name, sizeof file.name);
    putU32(bytes + 276, file.time1);
    putU32(bytes + 280, file.time2);
    bytes[284] = file.reserved2;
}

namespace {

// The magic's four bytes must not stand together anywhere in the stub's own image: the
// header scan of a self-extracting file whose archive is missing or cut short would find
// them there and read the program as a header. So they are compared as a number against a
// masked copy, with the mask read at run time (a constant mask would be folded away again
// into an immediate holding the magic itself).
constexpr uint32_t MAGIC_MASK = 0x5AA5C33CU;
// Puts the magic together lowest byte first, as getU32 does, giving 0xBE020477; with the mask
// applied it is 0xE4A7C74B.
constexpr uint32_t MASKED_MAGIC =
    (static_cast<uint32_t>(ARCHIVE_MAGIC[0]) | static_cast<uint32_t>(ARCHIVE_MAGIC[1]) << 8 |
     static_cast<uint32_t>(ARCHIVE_MAGIC[2]) << 16 |
     static_cast<uint32_t>(ARCHIVE_MAGIC[3]) << 24) ^
    MAGIC_MASK;
// Must keep the value of MAGIC_MASK: with any other, hasArchiveMagic would reject real headers.
volatile uint32_t magicMask = MAGIC_MASK;

}  // namespace

// Reads four bytes, so the caller must have at least that many.
bool hasArchiveMagic(const uint8_t* bytes) {
    return (getU32(bytes) ^ magicMask) == MASKED_MAGIC;
}

// A result equal to `size` means that there is no terminator; CheckedChain::next rejects a name on
// that ground. An empty text gives 0.
size_t textFieldLength(const char* field, size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - field) : size;
}
