// The records of a Tolvex archive and their little-endian encoding.
//
// Each record is decoded field by field from the bytes of the file and encoded the same way;
// the structs are never laid over a buffer, so their own size and padding do not matter.
// Text fields are copied byte for byte: a reader uses only the bytes before the first zero.
#pragma once

#include <cstddef>
#include <cstdint>

// The pack that carries the installer's own files.
constexpr int16_t INSTALLER_PACK = 30000;

constexpr size_t ARCHIVE_HEADER_SIZE = 532;
constexpr size_t ARCHIVE_EXT_HEADER_SIZE = 40;
constexpr size_t PACK_HEADER_SIZE = 48;
constexpr size_t FILE_HEADER_SIZE = 285;
// The trailing copy: a header and its extension, at the end of the file.
constexpr size_t ARCHIVE_TRAILER_SIZE = ARCHIVE_HEADER_SIZE + ARCHIVE_EXT_HEADER_SIZE;
// The trailing copy starts on a multiple of this; the packs are padded up to it.
constexpr size_t ARCHIVE_ALIGNMENT = 512;

constexpr uint8_t ARCHIVE_MAGIC[4] = {0x77, 0x04, 0x02, 0xBE};
constexpr uint16_t FILE_MAGIC = 0xF012;

// Revision 3: no extension follows the header. 4: an ArchiveExtHeader follows it.
constexpr int16_t REVISION_FRONT = 3;
constexpr int16_t REVISION_TRAILING = 4;

constexpr int16_t METHOD_STORED = 0;
constexpr int16_t METHOD_BZIP2 = 1;

struct ArchiveHeader {
    uint8_t magic[4];
    int16_t revision;
    char pathPrefix[256];
    char creatorText[64];
    char platformText[64];
    char infoAddress[128];
    uint16_t reserved1;
    uint16_t reserved2;
    int16_t packCount;
    uint16_t scriptSize;
    uint16_t scriptPackedSize;
    int32_t extDataSize;
};

struct ArchiveExtHeader {
    int32_t extSize;  // 40
    int32_t stubSize;
    uint8_t reserved[32];
};

struct PackHeader {
    int16_t number;
    int16_t fileCount;
    int32_t position;  // absolute offset of the pack's first FileHeader
    int32_t unpackedTotal;
    int32_t packedTotal;
    char name[32];
};

struct FileHeader {
    uint16_t magic;
    uint16_t reserved1;
    int16_t method;
    int16_t packNumber;
    int32_t unpackedSize;
    int32_t packedSize;  // data bytes behind this header
    uint32_t crc;
    char name[256];
    uint32_t time1;
    uint32_t time2;
    uint8_t reserved2;
};

// `bytes` holds at least the record's size.
void decodeArchiveHeader(const uint8_t* bytes, ArchiveHeader& header);
void decodeArchiveExtHeader(const uint8_t* bytes, ArchiveExtHeader& ext);
void decodePackHeader(const uint8_t* bytes, PackHeader& pack);
void decodeFileHeader(const uint8_t* bytes, FileHeader& file);

void encodeArchiveHeader(const ArchiveHeader& header, uint8_t* bytes);
void encodeArchiveExtHeader(const ArchiveExtHeader& ext, uint8_t* bytes);
void encodePackHeader(const PackHeader& pack, uint8_t* bytes);
void encodeFileHeader(const FileHeader& file, uint8_t* bytes);

// True when the four bytes are the archive magic.
bool hasArchiveMagic(const uint8_t* bytes);

// Length of the text in a fixed field: up to the first zero byte, or `size` when it has none.
size_t textFieldLength(const char* field, size_t size);

// The check register over a bzip2 member's uncompressed bytes: reflected, polynomial
// 0xEBD88320, started at ARCHIVE_CRC_START and stored without a final inversion.
constexpr uint32_t ARCHIVE_CRC_START = 0xFFFFFFFF;
uint32_t archiveCrcUpdate(uint32_t crc, const void* data, size_t size);
// The register over A then B from the register over A (`crc`, from any start) and that over
// B alone started at 0 (`next`, of `nextSize` bytes): pieces checked apart are joined.
uint32_t archiveCrcCombine(uint32_t crc, uint32_t next, uint64_t nextSize);
