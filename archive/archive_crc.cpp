// The archive's check register, sixteen bytes a step (slicing-by-16): table k holds the
// register's change for a byte followed by k zero bytes, so sixteen lookups replace sixteen
// dependent steps. Loads are put together byte by byte, so the result does not depend on
// the machine's byte order or on alignment.
#include "archive/archive_format.h"

namespace {

constexpr uint32_t POLYNOMIAL = 0xEBD88320u;  // reflected; not the common 0xEDB88320
constexpr int SLICES = 16;

struct CrcTables {
    uint32_t entry[SLICES][256];
    constexpr CrcTables() : entry() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; bit++) {
                value = (value & 1) != 0 ? (value >> 1) ^ POLYNOMIAL : value >> 1;
            }
            entry[0][i] = value;
        }
        for (int k = 1; k < SLICES; k++) {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t previous = entry[k - 1][i];
                entry[k][i] = (previous >> 8) ^ entry[0][previous & 0xFF];
            }
        }
    }
};
constexpr CrcTables tables;

inline uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The four bytes of `word` (lowest first) as the first four of `remaining` bytes to go.
inline uint32_t fold(uint32_t word, int remaining) {
    const auto& t = tables.entry;
    return t[remaining - 1][word & 0xFF] ^ t[remaining - 2][(word >> 8) & 0xFF] ^
           t[remaining - 3][(word >> 16) & 0xFF] ^ t[remaining - 4][word >> 24];
}

// The register is linear: over A then B it is A's register moved on by |B| zero bytes, added
// to B's register from 0. Moving on by n zero bytes is multiplying by x^(8n) modulo the
// polynomial; in the reflected form the highest bit is x^0.
uint32_t multiplyModulo(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k = 0..63.
struct PowerTable {
    uint32_t power[64];
    constexpr PowerTable() : power() {
        power[0] = 1u << 30;  // x^1
        for (int k = 1; k < 64; k++) {
            uint32_t a = power[k - 1];
            uint32_t b = power[k - 1];
            uint32_t product = 0;
            for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
                if ((a & bit) != 0) {
                    product ^= b;
                }
                b = (b & 1) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
            }
            power[k] = product;
        }
    }
};
constexpr PowerTable powers;

}  // namespace

uint32_t archiveCrcCombine(uint32_t crc, uint32_t next, uint64_t nextSize) {
    // x^(8n): the bits of n pick the powers from x^8 on.
    uint32_t shift = 1u << 31;
    for (int k = 3; nextSize != 0 && k < 64; k++, nextSize >>= 1) {
        if ((nextSize & 1) != 0) {
            shift = multiplyModulo(powers.power[k], shift);
        }
    }
    return multiplyModulo(shift, crc) ^ next;
}

uint32_t archiveCrcUpdate(uint32_t crc, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size >= SLICES) {
        crc = fold(crc ^ load32(bytes), 16) ^ fold(load32(bytes + 4), 12) ^
              fold(load32(bytes + 8), 8) ^ fold(load32(bytes + 12), 4);
        bytes += SLICES;
        size -= SLICES;
    }
    for (size_t i = 0; i < size; i++) {
        crc = tables.entry[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}
