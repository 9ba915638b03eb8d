// The archive's check register, many bytes a step, against its definition a byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "archive/archive_format.h"

namespace {

// The definition: reflected, polynomial 0xEBD88320, one byte a step, no final inversion.
uint32_t byteWise(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // Bits leave at the low end, and a 1 shifted out folds the polynomial in: register 0 with
        // byte 1 becomes 0xEBD88320 after the first step and 0x75EC4190 after the second.
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEBD88320u : crc >> 1;
        }
    }
    return crc;
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST(ArchiveCrc, EveryShortLengthAtEveryAlignmentIsTheByteWiseValue) {
    // The furthest read, offset 7 with length 64, ends at byte 71 of these 72.
    auto bytes = randomBytes(64 + 8, 1);
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; length <= 64; length++) {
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
        // Each range ends 8 bytes before the buffer does, so the length shrinks from 1048589 to
        // 1048582 as the offset grows and leaves every remainder modulo 8 once.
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
            // From 0 to 69 bytes: an empty piece must leave the register as it is, and the last
            // piece is cut to what remains.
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

// Pieces checked apart, each from 0, and joined give the register over the whole.
TEST(ArchiveCrc, PiecesCombinedAreTheWhole) {
    auto bytes = randomBytes(300000, 5);
    // The cuts 0 and 300000 leave one side empty, where combining must still give the whole.
    const size_t cuts[] = {0, 1, 7, 8, 15, 16, 17, 255, 4096, 65537, 299999, 300000};
    for (uint32_t start : {ARCHIVE_CRC_START, 0u, 0x89ABCDEFu}) {
        uint32_t whole = archiveCrcUpdate(start, bytes.data(), bytes.size());
        for (size_t cut : cuts) {
            uint32_t first = archiveCrcUpdate(start, bytes.data(), cut);
            // The register is linear under xor, so the second piece can start from 0 without
            // knowing the first; combining then needs the second piece's length to carry the first
            // register across that many bytes.
            uint32_t second = archiveCrcUpdate(0, bytes.data() + cut, bytes.size() - cut);
            EXPECT_EQ(archiveCrcCombine(first, second, bytes.size() - cut), whole) << "cut " << cut;
        }
    }
    // Many pieces one after another, as the workers check them.
    std::mt19937 random(6);
    uint32_t crc = ARCHIVE_CRC_START;
    for (size_t at = 0; at < bytes.size();) {
        // A size of 0 can come up here too; such a round must leave crc unchanged, and the loop
        // goes on with the next draw.
        size_t size = std::min<size_t>(random() % 5000, bytes.size() - at);
        crc = archiveCrcCombine(crc, archiveCrcUpdate(0, bytes.data() + at, size), size);
        at += size;
    }
    EXPECT_EQ(crc, archiveCrcUpdate(ARCHIVE_CRC_START, bytes.data(), bytes.size()));
}

}  // namespace
