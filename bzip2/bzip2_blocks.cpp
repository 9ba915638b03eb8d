#include "bzip2/bzip2_blocks.h"

#include <bzlib.h>

#include <array>
#include <cstring>
#include <exception>

#include "bzip2/piece_compressor.h"

namespace bzip2 {
namespace {

constexpr uint64_t MARKER_MASK = (uint64_t{1} << MARKER_BITS) - 1;

// libbz2's block check value: CRC-32 with the polynomial 0x04C11DB7, most significant bit
// first; `low` maps the low byte of an entry back to its index, which undoes one step.
struct BlockCrcTable {
    uint32_t entry[256];
    uint8_t low[256];
    constexpr BlockCrcTable() : entry(), low() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t value = i << 24;
            for (int bit = 0; bit < 8; bit++) {
                value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
            }
            entry[i] = value;
            low[value & 0xFF] = static_cast<uint8_t>(i);
        }
    }
};
constexpr BlockCrcTable blockCrcTable;

constexpr bool lowBytesDistinct() {
    for (uint32_t i = 0; i < 256; i++) {
        if (blockCrcTable.low[blockCrcTable.entry[i] & 0xFF] != i) {
            return false;
        }
    }
    return true;
}
static_assert(lowBytesDistinct(), "the block check value cannot be steered");

uint32_t blockCrcRegister(uint32_t reg, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        reg = (reg << 8) ^ blockCrcTable.entry[(reg >> 24) ^ data[i]];
    }
    return reg;
}

// The register before four zero bytes that leave it at `reg`.
uint32_t undoFourZeroBytes(uint32_t reg) {
    for (int i = 0; i < 4; i++) {
        uint32_t index = blockCrcTable.low[reg & 0xFF];
        reg = ((reg ^ blockCrcTable.entry[index]) >> 8) | (index << 24);
    }
    return reg;
}

// For each pair of bytes, which (shift, marker) could end in the byte after them.
struct Prefilter {
    std::array<uint16_t, 65536> mask{};
    Prefilter() {
        for (unsigned shift = 0; shift < 8; shift++) {
            for (unsigned kind = 0; kind < 2; kind++) {
                uint64_t marker = kind == 0 ? BLOCK_MARKER : END_MARKER;
                mask[((marker << shift) >> 8) & 0xFFFF] |=
                    static_cast<uint16_t>(1u << (2 * shift + kind));
            }
        }
    }
};

const Prefilter& prefilter() {
    static const Prefilter table;
    return table;
}

uint32_t pairLength(uint32_t run) {
    return run < 4 ? run : 5;
}

}  // namespace

int headerLevel(const uint8_t* bytes, size_t size) {
    if (size < 4 || bytes[0] != 'B' || bytes[1] != 'Z' || bytes[2] != 'h' || bytes[3] < '1' ||
        bytes[3] > '9') {
        return 0;
    }
    return bytes[3] - '0';
}

uint64_t readBits(const uint8_t* bytes, uint64_t position, unsigned count) {
    if (count == 0) {
        return 0;
    }
    const uint8_t* p = bytes + position / 8;
    unsigned skip = static_cast<unsigned>(position % 8);
    unsigned span = (skip + count + 7) / 8;
    uint64_t value = 0;
    for (unsigned i = 0; i < span; i++) {
        value = (value << 8) | p[i];
    }
    value >>= span * 8 - skip - count;
    return value & ((uint64_t{1} << count) - 1);
}

void copyBits(uint8_t* target, unsigned at, const uint8_t* source, uint64_t from, uint64_t to) {
    uint64_t count = to - from;
    uint64_t total = at + count;
    uint64_t outBytes = (total + 7) / 8;
    if (outBytes == 0) {
        return;
    }
    uint8_t kept = at != 0 ? static_cast<uint8_t>(target[0] & (0xFF << (8 - at))) : 0;
    unsigned first = count < 8 - at ? static_cast<unsigned>(count) : 8 - at;
    target[0] = static_cast<uint8_t>(kept | (readBits(source, from, first) << (8 - at - first)));
    // Target byte j >= 1 takes source bits from base + 8 (j - 1) on.
    uint64_t base = from + (8 - at);
    const uint8_t* src = source + base / 8;
    unsigned shift = static_cast<unsigned>(base % 8);
    uint64_t sourceEnd = (to + 7) / 8;  // bytes of the source that may be read
    uint64_t j = 1;
    uint64_t index = base / 8;
    if (shift == 0) {
        while (j < outBytes && index < sourceEnd) {
            target[j++] = src[0];
            src++;
            index++;
        }
    } else {
        while (j < outBytes && index + 1 < sourceEnd) {
            target[j++] = static_cast<uint8_t>((src[0] << shift) | (src[1] >> (8 - shift)));
            src++;
            index++;
        }
    }
    for (; j < outBytes; j++) {
        uint64_t position = base + 8 * (j - 1);
        unsigned take = to - position < 8 ? static_cast<unsigned>(to - position) : 8;
        target[j] = static_cast<uint8_t>(readBits(source, position, take) << (8 - take));
    }
    if (total % 8 != 0) {
        target[outBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - total % 8));
    }
}

void BitWriter::put(uint32_t value, unsigned count) {
    uint8_t bytes[4];
    uint32_t aligned = count == 0 ? 0 : value << (32 - count);
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<uint8_t>(aligned >> (24 - 8 * i));
    }
    append(bytes, 0, count);
}

void BitWriter::append(const uint8_t* source, uint64_t from, uint64_t to) {
    if (to <= from) {
        return;
    }
    uint64_t end = bits_ + (to - from);
    bytes_.resize(static_cast<size_t>((end + 7) / 8));
    copyBits(bytes_.data() + bits_ / 8, static_cast<unsigned>(bits_ % 8), source, from, to);
    bits_ = end;
}

void BitWriter::takeWhole(std::vector<uint8_t>& out) {
    size_t whole = static_cast<size_t>(bits_ / 8);
    out.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(whole));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(whole));
    bits_ -= uint64_t{whole} * 8;
}

bool findStreamEnd(const uint8_t* stream, size_t size, uint64_t& endMarkerBit) {
    uint64_t total = uint64_t{size} * 8;
    for (unsigned pad = 0; pad < 8; pad++) {
        if (total < HEADER_BITS + MARKER_BITS + 32 + pad) {
            return false;
        }
        uint64_t at = total - pad - 32 - MARKER_BITS;
        if ((stream[size - 1] & ((1u << pad) - 1)) == 0 &&
            readBits(stream, at, MARKER_BITS) == END_MARKER) {
            endMarkerBit = at;
            return true;
        }
    }
    return false;
}

namespace {

// 0x80 in each byte of `x` that is zero, exactly (no borrow from a lower byte).
inline uint64_t zeroBytes(uint64_t x) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & LOW7) + LOW7) | x | LOW7);
}

// The first byte in memory as the lowest.
inline uint64_t littleEndian(uint64_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(x);
#else
    return x;
#endif
}

// Sixteen bytes side by side (the compiler's vector extension: SSE2 and the like).
using Lanes = uint8_t __attribute__((vector_size(16)));

inline Lanes loadLanes(const uint8_t* data) {
    Lanes lanes;
    std::memcpy(&lanes, data, sizeof lanes);
    return lanes;
}

// Takes sixteen bytes at a time from `data` while none of them ends four equal bytes in a row
// (the three bytes before it counted) and the count stays more than 16 below `room`; returns
// how many, and in `clash` the offset just past the first four found (`size` when none).
size_t takeWide(const uint8_t* data, size_t size, uint32_t room, size_t& clash) {
    size_t i = 0;
    clash = size;
    for (; size - i >= 16 && room > 16; i += 16, room -= 16) {
        Lanes now = loadLanes(data + i);
        Lanes one = loadLanes(data + i - 1);
        Lanes two = loadLanes(data + i - 2);
        Lanes three = loadLanes(data + i - 3);
        auto four = (now == one) & (one == two) & (two == three);
        uint64_t halves[2];
        std::memcpy(halves, &four, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            uint64_t first =
                littleEndian(halves[0]) != 0 ? littleEndian(halves[0]) : littleEndian(halves[1]);
            size_t lane =
                static_cast<size_t>(__builtin_ctzll(first) / 8) + (halves[0] != 0 ? 0 : 8);
            clash = i + lane + 1;
            break;
        }
    }
    return i;
}

}  // namespace

BlockFill::BlockFill(int level) : limit_(100000u * static_cast<uint32_t>(level) - 19) {}

void BlockFill::reset() {
    stored_ = 0;
    runByte_ = 256;
    runLength_ = 0;
}

size_t BlockFill::take(const uint8_t* data, size_t size) {
    // The steps of libbz2's ADD_CHAR_TO_BLOCK, counting instead of storing.
    size_t i = 0;
    uint32_t stored = stored_;
    uint32_t runByte = runByte_;
    uint32_t runLength = runLength_;
    size_t wideFrom = 3;  // where sixteen bytes at a time may be tried next
    for (; i < size; i++) {
        if (stored >= limit_) {
            break;
        }
        if (runLength >= 1 && runLength <= 3 && size - i >= 64 && i >= wideFrom &&
            stored + runLength < limit_) {
            // Where no run reaches four, every byte adds one to the count, the pending run
            // included: stored + runLength grows by the bytes taken. The pending run is a tail
            // of the equal bytes just before these (shorter where its count restarted at 255),
            // so a run that would reach four shows as four equal bytes in a row.
            size_t clash;
            size_t wide = takeWide(data + i, size - i, limit_ - stored - runLength, clash);
            wideFrom = i + clash;
            if (wide != 0) {
                const uint8_t* end = data + i + wide;
                uint32_t length = end[-1] != end[-2] ? 1 : end[-2] != end[-3] ? 2 : 3;
                stored += runLength + static_cast<uint32_t>(wide) - length;
                runLength = length;
                runByte = end[-1];
                i += wide - 1;
                continue;
            }
        }
        if (runLength >= 1 && runLength <= 3 && size - i >= 8) {
            // Eight bytes at a time while no run reaches four: runs of one to three add their
            // length, so each byte adds one, the pending run included. Pairs are common (about
            // half of all 8-byte windows hold one); longer runs and the block's end go byte
            // by byte.
            uint64_t now;
            std::memcpy(&now, data + i, 8);
            now = littleEndian(now);
            uint64_t before = (now << 8) | runByte;
            uint64_t repeats = zeroBytes(now ^ before);  // 0x80 where a byte equals the last
            // The same one and two bytes on, the pending run standing in before the first.
            uint64_t once = (repeats << 8) | (runLength >= 2 ? 0x80u : 0);
            uint64_t twice =
                (repeats << 16) | (runLength >= 2 ? 0x8000u : 0) | (runLength >= 3 ? 0x80u : 0);
            if ((repeats & once & twice) == 0) {
                uint32_t length = (repeats >> 63) == 0 ? 1 : (repeats >> 55 & 1) == 0 ? 2 : 3;
                uint32_t after = stored + runLength + 8 - length;
                if (after < limit_) {
                    stored = after;
                    runLength = length;
                    runByte = static_cast<uint32_t>(now >> 56);
                    i += 7;
                    continue;
                }
            }
        }
        uint32_t byte = data[i];
        if (byte != runByte && runLength == 1) {
            stored++;
            runByte = byte;
        } else if (byte != runByte || runLength == 255) {
            if (runByte < 256) {
                stored += pairLength(runLength);
            }
            runByte = byte;
            runLength = 1;
        } else {
            runLength++;
        }
    }
    stored_ = stored;
    runByte_ = runByte;
    runLength_ = runLength;
    return i;
}

uint64_t BlockFill::countBlocks(const uint8_t* data, size_t size, int level) {
    if (size == 0) {
        return 0;
    }
    BlockFill fill(level);
    uint64_t blocks = 1;
    size_t taken = fill.take(data, size);
    while (taken < size) {
        fill.nextBlock();
        blocks++;
        taken += fill.take(data + taken, size - taken);
    }
    return blocks;
}

StreamJoiner::StreamJoiner(int level) : level_(level) {
    const uint8_t header[4] = {'B', 'Z', 'h', static_cast<uint8_t>('0' + level)};
    writer_.append(header, 0, HEADER_BITS);
}

bool StreamJoiner::add(const uint8_t* stream, size_t size, uint64_t blocks) {
    uint64_t end;
    if (headerLevel(stream, size) != level_ || !findStreamEnd(stream, size, end) ||
        (end == HEADER_BITS) != (blocks == 0)) {
        return false;
    }
    writer_.append(stream, HEADER_BITS, end);
    // The stream's combined value folds its blocks from 0; rotating the running value once
    // per block and folding that in gives the same as folding its blocks one by one.
    uint32_t crc = static_cast<uint32_t>(readBits(stream, end + MARKER_BITS, 32));
    combined_ = rotateLeft(combined_, static_cast<unsigned>(blocks % 32)) ^ crc;
    return true;
}

void StreamJoiner::finish() {
    writer_.put(static_cast<uint32_t>(END_MARKER >> 32), 16);
    writer_.put(static_cast<uint32_t>(END_MARKER), 32);
    writer_.put(combined_, 32);
    if (writer_.bits() % 8 != 0) {
        writer_.put(0, static_cast<unsigned>(8 - writer_.bits() % 8));
    }
}

void MarkerScanner::scan(const uint8_t* data, size_t size, std::vector<Marker>& found) {
    const auto& mask = prefilter().mask;
    uint64_t window = window_;
    for (size_t i = 0; i < size; i++) {
        window = (window << 8) | data[i];
        uint16_t candidates = mask[(window >> 8) & 0xFFFF];
        if (candidates == 0) {
            continue;
        }
        uint64_t endOfByte = (seen_ + i + 1) * 8;
        // Larger shifts start earlier: report them first to keep the order.
        for (int shift = 7; shift >= 0; shift--) {
            for (unsigned kind = 0; kind < 2; kind++) {
                if ((candidates & (1u << (2 * shift + kind))) == 0) {
                    continue;
                }
                uint64_t marker = kind == 0 ? BLOCK_MARKER : END_MARKER;
                if (((window >> shift) & MARKER_MASK) == marker &&
                    endOfByte >= MARKER_BITS + static_cast<unsigned>(shift)) {
                    found.push_back(
                        {endOfByte - static_cast<unsigned>(shift) - MARKER_BITS, kind == 1});
                }
            }
        }
    }
    window_ = window;
    seen_ += size;
}

bool blockDecodesAlike(const uint8_t* bytes, uint64_t from, uint64_t to) {
    // Read as libbz2 reads them; where it would stop with an error, what came before the
    // block plays no part.
    uint64_t at = from + MARKER_BITS + 32 + 1 + 24;
    auto get = [&](unsigned count, uint32_t& value) {
        if (at + count > to) {
            return false;
        }
        value = static_cast<uint32_t>(readBits(bytes, at, count));
        at += count;
        return true;
    };
    uint32_t used16;
    if (!get(16, used16)) {
        return true;
    }
    unsigned inUse = 0;
    for (int i = 0; i < 16; i++) {
        uint32_t map;
        if ((used16 & (0x8000u >> i)) != 0) {
            if (!get(16, map)) {
                return true;
            }
            inUse += static_cast<unsigned>(__builtin_popcount(map));
        }
    }
    uint32_t groups, selectors, bit;
    if (inUse == 0 || !get(3, groups) || groups < 2 || groups > 6 || !get(15, selectors) ||
        selectors < 1) {
        return true;
    }
    for (uint32_t i = 0; i < selectors; i++) {
        for (uint32_t j = 0;; j++) {
            if (!get(1, bit)) {
                return true;
            }
            if (bit == 0) {
                break;
            }
            if (j + 1 >= groups) {
                return true;
            }
        }
    }
    unsigned alphabet = inUse + 2;
    for (uint32_t t = 0; t < groups; t++) {
        uint32_t length;
        if (!get(5, length)) {
            return true;
        }
        uint64_t kraft = 0;  // in units of 2^-20
        for (unsigned i = 0; i < alphabet; i++) {
            for (;;) {
                if (length < 1 || length > 20 || !get(1, bit)) {
                    return true;
                }
                if (bit == 0) {
                    break;
                }
                if (!get(1, bit)) {
                    return true;
                }
                length = bit == 0 ? length + 1 : length - 1;
            }
            kraft += uint64_t{1} << (20 - length);
        }
        if (kraft != (uint64_t{1} << 20)) {
            return false;
        }
    }
    return true;
}

uint32_t blockCrc(const uint8_t* data, size_t size) {
    return ~blockCrcRegister(0xFFFFFFFFu, data, size);
}

bool makeStreamPrefix(int level, unsigned bitsModulo8, uint32_t combined, StreamPrefix& out) {
    // A few equal bytes, then four that steer the block check value to `combined`. Varying
    // the first ones varies the block's coded length, until it has the length wanted.
    uint8_t data[12];
    char stream[256];
    for (unsigned repeat = 1; repeat <= 8; repeat++) {
        for (unsigned fill = 0; fill < 256; fill++) {
            std::memset(data, static_cast<int>(fill), repeat);
            uint32_t before = blockCrcRegister(0xFFFFFFFFu, data, repeat);
            uint32_t steer = undoFourZeroBytes(~combined) ^ before;
            for (int i = 0; i < 4; i++) {
                data[repeat + i] = static_cast<uint8_t>(steer >> (24 - 8 * i));
            }
            unsigned size = repeat + 4;
            size_t length = 0;
            CompressResult compressed = compressBuffer(
                1, data, size, reinterpret_cast<uint8_t*>(stream), sizeof stream, &length);
            if (compressed.status == Status::NoMemory) {
                return false;
            }
            int rc = compressed.status == Status::Ok ? BZ_OK : compressed.bzError;
            uint64_t end;
            const auto* bytes = reinterpret_cast<const uint8_t*>(stream);
            if (rc != BZ_OK || !findStreamEnd(bytes, length, end) || end % 8 != bitsModulo8 ||
                blockCrc(data, size) != combined) {
                continue;
            }
            try {
                out.bytes.assign(bytes, bytes + (end + 7) / 8);
            } catch (const std::exception&) {
                return false;
            }
            out.bytes[3] = static_cast<uint8_t>('0' + level);
            if (end % 8 != 0) {
                out.bytes.back() &= static_cast<uint8_t>(0xFF << (8 - end % 8));
            }
            out.bits = end;
            out.outputSize = size;
            return true;
        }
    }
    return false;
}

}  // namespace bzip2
