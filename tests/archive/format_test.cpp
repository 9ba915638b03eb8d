// The records' little-endian encoding and the check register.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_format.h"
#include "archive/archive_layout.h"

namespace {

// Encodes one header and checks single bytes at fixed offsets, so a field that moves or changes
// width fails here even if encoder and decoder still agree with each other.
TEST(ArchiveFormat, FieldsSitAtTheirOffsetsLittleEndian) {
    uint8_t bytes[ARCHIVE_HEADER_SIZE] = {};
    ArchiveHeader header = {};
    std::memcpy(header.magic, ARCHIVE_MAGIC, 4);
    header.revision = -2;
    std::strcpy(header.pathPrefix, "pre\\");
    std::strcpy(header.infoAddress, "x");
    header.reserved1 = 0x0102;
    header.packCount = 0x1234;
    header.scriptSize = 0xFFFE;
    header.scriptPackedSize = 0x0506;
    header.extDataSize = -7;
    encodeArchiveHeader(header, bytes);
    // Bytes 4 and 5 hold revision -2 in two's complement, 0xFFFE, low byte first. The path prefix
    // starts at 6, and the last 0 is its terminator.
    const uint8_t expectStart[] = {0x77, 0x04, 0x02, 0xBE, 0xFE, 0xFF, 'p', 'r', 'e', '\\', 0};
    EXPECT_EQ(std::memcmp(bytes, expectStart, sizeof expectStart), 0);
    EXPECT_EQ(bytes[390], 'x');
    EXPECT_EQ(bytes[518], 0x02);
    EXPECT_EQ(bytes[519], 0x01);
    EXPECT_EQ(bytes[522], 0x34);
    EXPECT_EQ(bytes[523], 0x12);
    // 0xFFFE needs an unsigned field. Read as signed it would come back as -2, which the decoded
    // comparison below would catch.
    EXPECT_EQ(bytes[524], 0xFE);
    EXPECT_EQ(bytes[526], 0x06);
    // -7 is 0xFFFFFFF9. These four bytes at 528 are the last field and end the header at 532
    // bytes.
    const uint8_t minusSeven[] = {0xF9, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes + 528, minusSeven, 4), 0);

    // Not initialised on purpose to any value here: what the checks below see comes from the
    // decoder.
    ArchiveHeader back;
    decodeArchiveHeader(bytes, back);
    EXPECT_EQ(back.revision, -2);
    EXPECT_EQ(back.packCount, 0x1234);
    EXPECT_EQ(back.scriptSize, 0xFFFE);
    EXPECT_EQ(back.extDataSize, -7);
    EXPECT_STREQ(back.pathPrefix, "pre\\");
    EXPECT_TRUE(hasArchiveMagic(bytes));

    // The extension starts with two 32-bit fields, 40 and the stub size. Just these 8 bytes are
    // compared.
    uint8_t ext[ARCHIVE_EXT_HEADER_SIZE] = {};
    encodeArchiveExtHeader({40, 0x01020304, {}}, ext);
    const uint8_t expectExt[] = {40, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(ext, expectExt, sizeof expectExt), 0);
}

// Both record types are written and read back. Values with the top bit set and negative ones show
// whether each field keeps its sign or its lack of one.
TEST(ArchiveFormat, PackAndFileRecordsRoundTrip) {
    PackHeader pack = {};
    pack.number = INSTALLER_PACK;
    pack.fileCount = 5;
    pack.position = 0x01020304;
    pack.unpackedTotal = -1;
    std::strcpy(pack.name, "installer");
    uint8_t packBytes[PACK_HEADER_SIZE];
    encodePackHeader(pack, packBytes);
    EXPECT_EQ(packBytes[0], 0x30);  // 30000 = 0x7530
    EXPECT_EQ(packBytes[1], 0x75);
    EXPECT_EQ(packBytes[4], 0x04);
    // Ten bytes are the nine letters and the terminator, so the name must be ended in the record
    // too.
    EXPECT_EQ(std::memcmp(packBytes + 16, "installer", 10), 0);
    PackHeader packBack;
    decodePackHeader(packBytes, packBack);
    EXPECT_EQ(packBack.position, 0x01020304);
    EXPECT_EQ(packBack.unpackedTotal, -1);

    FileHeader file = {};
    file.magic = FILE_MAGIC;
    file.method = METHOD_BZIP2;
    file.packNumber = -3;
    file.packedSize = 0x7FFFFFFF;
    file.crc = 0xDEADBEEF;
    // Fills the name to its last byte with no terminator, the case in which an unbounded string
    // function would run on into the next field.
    std::memset(file.name, 'n', sizeof file.name);
    file.time2 = 0x11223344;
    file.reserved2 = 0xAB;
    uint8_t fileBytes[FILE_HEADER_SIZE];
    encodeFileHeader(file, fileBytes);
    EXPECT_EQ(fileBytes[0], 0x12);
    EXPECT_EQ(fileBytes[1], 0xF0);
    EXPECT_EQ(fileBytes[16], 0xEF);
    // The name takes bytes 20 to 275, 256 in all.
    EXPECT_EQ(fileBytes[20], 'n');
    EXPECT_EQ(fileBytes[275], 'n');
    EXPECT_EQ(fileBytes[280], 0x44);
    // Offset 284 is the last byte of the 285-byte record.
    EXPECT_EQ(fileBytes[284], 0xAB);
    FileHeader fileBack;
    decodeFileHeader(fileBytes, fileBack);
    EXPECT_EQ(fileBack.packNumber, -3);
    EXPECT_EQ(fileBack.packedSize, 0x7FFFFFFF);
    EXPECT_EQ(fileBack.crc, 0xDEADBEEFu);
    EXPECT_EQ(fileBack.time2, 0x11223344u);
    // With no terminator found the length is the field's full size, 256. A caller can tell such a
    // name by that value.
    EXPECT_EQ(textFieldLength(fileBack.name, sizeof fileBack.name), 256u);
}

TEST(ArchiveFormat, CheckRegisterUsesItsOwnPolynomialWithoutFinalInversion) {
    // No input leaves the register as it was.
    EXPECT_EQ(archiveCrcUpdate(ARCHIVE_CRC_START, "", 0), 0xFFFFFFFFu);
    // One byte by hand: register 0xFFFFFFFF, byte 0x00 -> table[0xFF] ^ 0x00FFFFFF.
    uint32_t entry = 0xFF;
    // Builds one table entry bit by bit, lowest bit first. The first step has an odd value: 0xFF
    // gives 0x7F ^ 0xEBD88320 = 0xEBD8835F.
    for (int bit = 0; bit < 8; bit++) {
        entry = (entry & 1) != 0 ? (entry >> 1) ^ 0xEBD88320u : entry >> 1;
    }
    EXPECT_EQ(archiveCrcUpdate(ARCHIVE_CRC_START, "\0", 1), entry ^ 0x00FFFFFFu);
    // Taken in pieces it is the same.
    const char text[] = "123456789";
    uint32_t whole = archiveCrcUpdate(ARCHIVE_CRC_START, text, 9);
    // Works because the returned register is not inverted: the result after "1234" is directly the
    // start value for "56789".
    EXPECT_EQ(archiveCrcUpdate(archiveCrcUpdate(ARCHIVE_CRC_START, text, 4), text + 4, 5), whole);
    // Not the common CRC-32 (whose register before inversion would be ~0xCBF43926).
    EXPECT_NE(whole, ~0xCBF43926u);
}

// The check goes by path components, split at either slash. A component that is exactly ".." is
// refused even where the path would end up inside, as in "sub\\..\\a", while "..a" and "a.." are
// ordinary names. A leading slash and a drive prefix are refused as well.
TEST(TargetPath, OnlyPathsBelowTheDirectoryPass) {
    const struct {
        const char* path;
        bool inside;
    } cases[] = {
        {"a.exe", true},  {"sub\\a.exe", true},  {"sub/a.exe", true}, {"..a", true},
        {"a..", true},    {"sub\\..x\\y", true}, {".\\a", true},      {"\\a", false},
        {"/a", false},    {"C:a", false},        {"z:\\a", false},    {"..", false},
        {"..\\a", false}, {"sub\\..\\a", false}, {"sub/../a", false}, {"sub\\..", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetPathStaysInside(c.path), c.inside) << c.path;
    }
}

}  // namespace
