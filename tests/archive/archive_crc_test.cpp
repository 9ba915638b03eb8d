// The archive's check register, many bytes a step, against its definition a byte at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "archive/archive_format.h"

namespace {

// The definition: reflected, polynomial 0xEBD88320, one byte a step, no final inversion.
uint32_t byteWise(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEBD88320u : crc >> 1;
        }
    }
    return crc;
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST(ArchiveCrc, EveryShortLengthAtEveryAlignmentIsTheByteWiseValue) {
    // The 8 spare bytes keep the farthest case in bounds: offset 7 with length 64 ends at byte 71
    // of 72.
    auto bytes = randomBytes(64 + 8, 1);
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; length <= 64; length++) {
            // The register is not inverted at the end, so a caller may pass in any earlier result.
            // A start of zero and an arbitrary one check that nothing depends on
            // ARCHIVE_CRC_START.
            for (uint32_t start : {ARCHIVE_CRC_START, 0u, 0x12345678u}) {
                ASSERT_EQ(archiveCrcUpdate(start, bytes.data() + offset, length),
                          byteWise(start, bytes.data() + offset, length))
                    << "offset " << offset << " length " << length;
            }
        }
    }
}

TEST(ArchiveCrc, LargeBuffersAtEachOffsetAreTheByteWiseValue) {
    auto bytes = randomBytes((1 << 20) + 8 + 13, 2);
    for (size_t offset = 0; offset < 8; offset++) {
        // The length shrinks as the offset grows, from 1048589 at offset 0 to 1048582 at offset 7.
        // These are eight consecutive lengths, so each count of bytes left over after steps of
        // eight occurs once.
        size_t length = bytes.size() - 8 - offset;
        EXPECT_EQ(archiveCrcUpdate(ARCHIVE_CRC_START, bytes.data() + offset, length),
                  byteWise(ARCHIVE_CRC_START, bytes.data() + offset, length))
            << "offset " << offset;
    }
}

TEST(ArchiveCrc, TakenInPiecesOfAnySizeItIsTheSame) {
    auto bytes = randomBytes(4096, 3);
    uint32_t whole = byteWise(ARCHIVE_CRC_START, bytes.data(), bytes.size());
    std::mt19937 random(4);
    for (int round = 0; round < 50; round++) {
        uint32_t crc = ARCHIVE_CRC_START;
        size_t at = 0;
        while (at < bytes.size()) {
            // A piece has 0 to 69 bytes. An empty one makes no progress in the loop and must hand
            // the register back unchanged, otherwise the final comparison fails.
            size_t piece = random() % 70;
            if (piece > bytes.size() - at) {
                piece = bytes.size() - at;
            }
            crc = archiveCrcUpdate(crc, bytes.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(crc, whole);
    }
}

}  // namespace
