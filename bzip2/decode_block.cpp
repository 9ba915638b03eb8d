#include "bzip2/decode_block.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace bzip2 {
namespace {

constexpr uint32_t START = 1u << 31;  // marks a walker's first row (rows need 20 bits)

constexpr unsigned MAX_GROUPS = 6;
constexpr unsigned MAX_ALPHABET = 258;
constexpr unsigned MAX_CODE = 20;
constexpr unsigned GROUP_SIZE = 50;
constexpr uint32_t MAX_SELECTORS = 2 + 900000 / GROUP_SIZE;
constexpr unsigned FAST_BITS = 10;
// The most bits one group of symbols takes.
constexpr uint64_t GROUP_BITS = GROUP_SIZE * MAX_CODE;

// The check value's table, sliced: entry[k][b] is byte b's effect k bytes further on.
struct CrcTables {
    uint32_t entry[8][256];
    constexpr CrcTables() : entry() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t value = i << 24;
            for (int bit = 0; bit < 8; bit++) {
                value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
            }
            entry[0][i] = value;
        }
        for (int k = 1; k < 8; k++) {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t before = entry[k - 1][i];
                entry[k][i] = (before << 8) ^ entry[0][before >> 24];
            }
        }
    }
};
constexpr CrcTables crcTables;

// The gaps between the bytes that a randomised block's walk has flipped (lowest bit), in a
// cycle of 512: measured from libbz2's output on such a block. No encoder since 0.9.5
// randomises, but old streams hold such blocks.
constexpr uint16_t RANDOM_GAPS[512] = {
    619, 720, 127, 481, 931, 816, 813, 233, 566, 247, 985, 724, 205, 454, 863, 491, 741, 242, 949,
    214, 733, 859, 335, 708, 621, 574, 73,  654, 730, 472, 419, 436, 278, 496, 867, 210, 399, 680,
    480, 51,  878, 465, 811, 169, 869, 675, 611, 697, 867, 561, 862, 687, 507, 283, 482, 129, 807,
    591, 733, 623, 150, 238, 59,  379, 684, 877, 625, 169, 643, 105, 170, 607, 520, 932, 727, 476,
    693, 425, 174, 647, 73,  122, 335, 530, 442, 853, 695, 249, 445, 515, 909, 545, 703, 919, 874,
    474, 882, 500, 594, 612, 641, 801, 220, 162, 819, 984, 589, 513, 495, 799, 161, 604, 958, 533,
    221, 400, 386, 867, 600, 782, 382, 596, 414, 171, 516, 375, 682, 485, 911, 276, 98,  553, 163,
    354, 666, 933, 424, 341, 533, 870, 227, 730, 475, 186, 263, 647, 537, 686, 600, 224, 469, 68,
    770, 919, 190, 373, 294, 822, 808, 206, 184, 943, 795, 384, 383, 461, 404, 758, 839, 887, 715,
    67,  618, 276, 204, 918, 873, 777, 604, 560, 951, 160, 578, 722, 79,  804, 96,  409, 713, 940,
    652, 934, 970, 447, 318, 353, 859, 672, 112, 785, 645, 863, 803, 350, 139, 93,  354, 99,  820,
    908, 609, 772, 154, 274, 580, 184, 79,  626, 630, 742, 653, 282, 762, 623, 680, 81,  927, 626,
    789, 125, 411, 521, 938, 300, 821, 78,  343, 175, 128, 250, 170, 774, 972, 275, 999, 639, 495,
    78,  352, 126, 857, 956, 358, 619, 580, 124, 737, 594, 701, 612, 669, 112, 134, 694, 363, 992,
    809, 743, 168, 974, 944, 375, 748, 52,  600, 747, 642, 182, 862, 81,  344, 805, 988, 739, 511,
    655, 814, 334, 249, 515, 897, 955, 664, 981, 649, 113, 974, 459, 893, 228, 433, 837, 553, 268,
    926, 240, 102, 654, 459, 51,  686, 754, 806, 760, 493, 403, 415, 394, 687, 700, 946, 670, 656,
    610, 738, 392, 760, 799, 887, 653, 978, 321, 576, 617, 626, 502, 894, 679, 243, 440, 680, 879,
    194, 572, 640, 724, 926, 56,  204, 700, 707, 151, 457, 449, 797, 195, 791, 558, 945, 679, 297,
    59,  87,  824, 713, 663, 412, 693, 342, 606, 134, 108, 571, 364, 631, 212, 174, 643, 304, 329,
    343, 97,  430, 751, 497, 314, 983, 374, 822, 928, 140, 206, 73,  263, 980, 736, 876, 478, 430,
    305, 170, 514, 364, 692, 829, 82,  855, 953, 676, 246, 369, 970, 294, 750, 807, 827, 150, 790,
    288, 923, 804, 378, 215, 828, 592, 281, 565, 555, 710, 82,  896, 831, 547, 261, 524, 462, 293,
    465, 502, 56,  661, 821, 976, 991, 658, 869, 905, 758, 745, 193, 768, 550, 608, 933, 378, 286,
    215, 979, 792, 961, 61,  688, 793, 644, 986, 403, 106, 366, 905, 644, 372, 567, 466, 434, 645,
    210, 389, 550, 919, 135, 780, 773, 635, 389, 707, 100, 626, 958, 165, 504, 920, 176, 193, 713,
    857, 265, 203, 50,  668, 108, 645, 990, 626, 197, 510, 357, 358, 850, 858, 364, 936, 638};

inline uint64_t loadBigEndian64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return __builtin_bswap64(value);
}

inline uint32_t loadBigEndian32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return __builtin_bswap32(value);
}

// Bits of a buffer from a position up to an end, read with a check each time.
struct BitReader {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
    uint64_t end;

    // The 32 bits at `pos` (left-aligned); bits past the buffer read as zero.
    uint32_t peek32() const {
        size_t byte = static_cast<size_t>(pos >> 3);
        uint64_t window;
        if (byte + 8 <= size) {
            window = loadBigEndian64(data + byte);
        } else {
            window = 0;
            for (size_t i = 0; i < 8; i++) {
                window = (window << 8) | (byte + i < size ? data[byte + i] : 0);
            }
        }
        return static_cast<uint32_t>((window << (pos & 7)) >> 32);
    }
    // False when fewer than `count` (1..24) bits are left.
    bool get(unsigned count, uint32_t& value) {
        if (end - pos < count) {
            return false;
        }
        value = peek32() >> (32 - count);
        pos += count;
        return true;
    }
};

// One coding table. A complete prefix code is decoded through `fast` (codes up to FAST_BITS
// long) and left-aligned limits; any other code as libbz2 does it, with its base and limit
// arithmetic, so that it fails where libbz2 fails.
struct Code {
    uint16_t fast[1u << FAST_BITS];  // (length << 9) | symbol; 0: a longer code
    uint32_t end[MAX_CODE + 2];      // 20-bit left-aligned end of each length's codes
    int32_t offset[MAX_CODE + 2];    // perm index minus code, per length
    int32_t limit[MAX_CODE + 2];     // libbz2's: the last code of each length
    int32_t base[MAX_CODE + 2];      // libbz2's: code minus perm index, per length
    uint16_t perm[MAX_ALPHABET];     // symbols by length, then by value
    uint8_t length[MAX_ALPHABET];
    unsigned minLength;
    unsigned maxLength;
    unsigned longStart;  // the first length the limits are searched from
    bool complete;

    void build(unsigned alphabet) {
        unsigned count[MAX_CODE + 2] = {};
        minLength = MAX_CODE;
        maxLength = 0;
        uint32_t kraft = 0;
        for (unsigned i = 0; i < alphabet; i++) {
            unsigned l = length[i];
            count[l]++;
            kraft += 1u << (MAX_CODE - l);
            minLength = l < minLength ? l : minLength;
            maxLength = l > maxLength ? l : maxLength;
        }
        complete = kraft == (1u << MAX_CODE);
        unsigned next = 0;
        for (unsigned l = minLength; l <= maxLength; l++) {
            for (unsigned i = 0; i < alphabet; i++) {
                if (length[i] == l) {
                    perm[next++] = static_cast<uint16_t>(i);
                }
            }
        }
        // libbz2's arithmetic, which also holds for codes that are not complete. Past the
        // longest code the limits are 0: a code word read on to there is never found.
        int32_t below[MAX_CODE + 3] = {};
        for (unsigned l = 1; l <= MAX_CODE + 1; l++) {
            below[l] = below[l - 1] + static_cast<int32_t>(count[l - 1]);
        }
        int32_t vec = 0;
        for (unsigned l = 0; l <= MAX_CODE + 1; l++) {
            limit[l] = 0;
            base[l] = below[l];
        }
        for (unsigned l = minLength; l <= maxLength; l++) {
            vec += static_cast<int32_t>(count[l]);
            limit[l] = vec - 1;
            vec <<= 1;
        }
        for (unsigned l = minLength + 1; l <= maxLength; l++) {
            base[l] = ((limit[l - 1] + 1) << 1) - below[l];
        }
        if (!complete) {
            return;
        }
        std::memset(fast, 0, sizeof fast);
        uint32_t code = 0;
        unsigned index = 0;
        for (unsigned l = 1; l <= MAX_CODE; l++) {
            offset[l] = static_cast<int32_t>(index) - static_cast<int32_t>(code);
            for (unsigned k = 0; k < count[l]; k++, code++, index++) {
                if (l <= FAST_BITS) {
                    unsigned spread = FAST_BITS - l;
                    uint16_t entry = static_cast<uint16_t>((l << 9) | perm[index]);
                    for (uint32_t j = code << spread; j < (code + 1) << spread; j++) {
                        fast[j] = entry;
                    }
                }
            }
            end[l] = code << (MAX_CODE - l);
            code <<= 1;
        }
        end[MAX_CODE + 1] = 1u << MAX_CODE;
        longStart = minLength > FAST_BITS ? minLength : FAST_BITS + 1;
    }

    // A complete code's symbol from the 20 bits at the top of `bits`, and its length.
    inline unsigned symbol(uint32_t bits20, unsigned& used) const {
        uint32_t entry = fast[bits20 >> (MAX_CODE - FAST_BITS)];
        if (entry != 0) {
            used = entry >> 9;
            return entry & 511;
        }
        unsigned l = longStart;
        while (bits20 >= end[l]) {
            l++;
        }
        used = l;
        return perm[offset[l] + static_cast<int32_t>(bits20 >> (MAX_CODE - l))];
    }
};

}  // namespace

uint32_t crcUpdate(uint32_t reg, const uint8_t* data, size_t size) {
    const auto& t = crcTables.entry;
    while (size >= 8) {
        uint32_t high = reg ^ loadBigEndian32(data);
        reg = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^
              t[4][high & 0xFF] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        size -= 8;
    }
    for (size_t i = 0; i < size; i++) {
        reg = (reg << 8) ^ t[0][(reg >> 24) ^ data[i]];
    }
    return reg;
}

BlockDecoder& threadDecoder() {
    static thread_local BlockDecoder decoder;
    return decoder;
}

struct BlockDecoder::Tables {
    Code code[MAX_GROUPS];
    uint8_t selector[MAX_SELECTORS];
    uint32_t counts[256];
};

BlockDecoder::BlockDecoder() = default;

BlockDecoder::~BlockDecoder() {
    std::free(tt_);
    std::free(walk_);
    std::free(pool_);
    std::free(chunkNext_);
}

BlockStatus BlockDecoder::decode(const uint8_t* data, size_t size, uint64_t from, uint64_t end,
                                 int level) {
    length_ = 0;
    output_.reset(nullptr, 0);
    if (level < 1 || level > 9 || end > uint64_t{size} * 8 || from > end) {
        return BlockStatus::Damaged;
    }
    if (tables_ == nullptr) {
        tables_.reset(new (std::nothrow) Tables);
        if (tables_ == nullptr) {
            return BlockStatus::NoMemory;
        }
    }
    uint32_t need = 100000u * static_cast<uint32_t>(level);
    if (capacity_ < need) {
        std::free(tt_);
        std::free(walk_);
        std::free(pool_);
        std::free(chunkNext_);
        chunkCount_ = need / CHUNK + WALKERS + 1;
        tt_ = static_cast<uint32_t*>(std::malloc(size_t{need} * sizeof(uint32_t)));
        walk_ = static_cast<uint8_t*>(std::malloc(need));
        pool_ = static_cast<uint8_t*>(std::malloc(size_t{chunkCount_} * CHUNK));
        chunkNext_ = static_cast<uint16_t*>(std::malloc(chunkCount_ * sizeof(uint16_t)));
        bool ready =
            tt_ != nullptr && walk_ != nullptr && pool_ != nullptr && chunkNext_ != nullptr;
        capacity_ = ready ? need : 0;
        if (capacity_ == 0) {
            return BlockStatus::NoMemory;
        }
    }
    return readBlock(data, size, from, end, level);
}

BlockStatus BlockDecoder::readBlock(const uint8_t* data, size_t size, uint64_t from, uint64_t end,
                                    int level) {
    Tables& tables = *tables_;
    BitReader in{data, size, from, end};
    uint32_t value;
    uint32_t high;
    // The fields as libbz2 reads them, each checked where libbz2 checks it.
    if (!in.get(16, high) || !in.get(16, value)) {
        return BlockStatus::CutShort;
    }
    storedCrc_ = (high << 16) | value;
    uint32_t randomised;
    if (!in.get(1, randomised) || !in.get(24, origin_)) {
        return BlockStatus::CutShort;
    }
    const uint32_t blockMax = 100000u * static_cast<uint32_t>(level);
    if (origin_ > 10 + blockMax) {
        return BlockStatus::Damaged;
    }
    uint32_t used16;
    if (!in.get(16, used16)) {
        return BlockStatus::CutShort;
    }
    uint8_t mtf[256] = {};
    unsigned inUse = 0;
    for (unsigned i = 0; i < 16; i++) {
        if ((used16 & (0x8000u >> i)) == 0) {
            continue;
        }
        uint32_t map;
        if (!in.get(16, map)) {
            return BlockStatus::CutShort;
        }
        for (unsigned j = 0; j < 16; j++) {
            if ((map & (0x8000u >> j)) != 0) {
                mtf[inUse++] = static_cast<uint8_t>(i * 16 + j);
            }
        }
    }
    if (inUse == 0) {
        return BlockStatus::Damaged;
    }
    const unsigned alphabet = inUse + 2;
    uint32_t groups;
    if (!in.get(3, groups)) {
        return BlockStatus::CutShort;
    }
    if (groups < 2 || groups > MAX_GROUPS) {
        return BlockStatus::Damaged;
    }
    uint32_t selectors;
    if (!in.get(15, selectors)) {
        return BlockStatus::CutShort;
    }
    if (selectors < 1) {
        return BlockStatus::Damaged;
    }
    // Selectors, move-to-front coded in unary; those past the most a block can use are read
    // and dropped.
    uint8_t order[MAX_GROUPS];
    for (unsigned g = 0; g < groups; g++) {
        order[g] = static_cast<uint8_t>(g);
    }
    for (uint32_t i = 0; i < selectors; i++) {
        unsigned j = 0;
        for (;;) {
            uint32_t bit;
            if (!in.get(1, bit)) {
                return BlockStatus::CutShort;
            }
            if (bit == 0) {
                break;
            }
            if (++j >= groups) {
                return BlockStatus::Damaged;
            }
        }
        if (i < MAX_SELECTORS) {
            uint8_t chosen = order[j];
            for (; j > 0; j--) {
                order[j] = order[j - 1];
            }
            order[0] = chosen;
            tables.selector[i] = chosen;
        }
    }
    if (selectors > MAX_SELECTORS) {
        selectors = MAX_SELECTORS;
    }
    for (unsigned t = 0; t < groups; t++) {
        Code& code = tables.code[t];
        uint32_t current;
        if (!in.get(5, current)) {
            return BlockStatus::CutShort;
        }
        for (unsigned i = 0; i < alphabet; i++) {
            for (;;) {
                if (current < 1 || current > MAX_CODE) {
                    return BlockStatus::Damaged;
                }
                uint32_t bit;
                if (!in.get(1, bit)) {
                    return BlockStatus::CutShort;
                }
                if (bit == 0) {
                    break;
                }
                if (!in.get(1, bit)) {
                    return BlockStatus::CutShort;
                }
                current = bit == 0 ? current + 1 : current - 1;
            }
            code.length[i] = static_cast<uint8_t>(current);
        }
        code.build(alphabet);
    }

    // The symbols: move-to-front indexes and runs of the front byte, in groups of 50.
    uint32_t* tt = tt_;
    uint32_t* counts = tables.counts;
    std::memset(counts, 0, sizeof tables.counts);
    const unsigned endOfBlock = alphabet - 1;
    uint32_t filled = 0;
    uint32_t run = 0;        // the pending run's length so far
    uint32_t runWeight = 1;  // what the next run symbol's digit is worth
    // Where whole groups can be read without a check of the input: the bits behind the
    // group, and a whole 8-byte load behind its last symbol, lie within bounds.
    const uint64_t fastEnd =
        size >= 8 && uint64_t{size} * 8 - 64 < end ? uint64_t{size} * 8 - 64 : end;
    uint64_t pos = in.pos;
    uint32_t group = 0;
    for (;;) {
        if (group >= selectors) {
            return BlockStatus::Damaged;
        }
        const Code& code = tables.code[tables.selector[group++]];
        const bool fast = code.complete && fastEnd >= GROUP_BITS && pos <= fastEnd - GROUP_BITS;
        for (unsigned k = 0; k < GROUP_SIZE; k++) {
            unsigned symbol;
            if (fast) {
                uint32_t bits20 = static_cast<uint32_t>(
                    (loadBigEndian64(data + (pos >> 3)) << (pos & 7)) >> (64 - MAX_CODE));
                unsigned used;
                symbol = code.symbol(bits20, used);
                pos += used;
            } else if (code.complete) {
                in.pos = pos;
                unsigned used;
                symbol = code.symbol(in.peek32() >> (32 - MAX_CODE), used);
                if (end - pos < used) {
                    return BlockStatus::CutShort;
                }
                pos += used;
            } else {
                // libbz2's own steps: the shortest length's bits, then one bit at a time.
                in.pos = pos;
                uint32_t zvec;
                unsigned zn = code.minLength;
                if (!in.get(zn, zvec)) {
                    return BlockStatus::CutShort;
                }
                for (;;) {
                    if (zn > MAX_CODE) {
                        return BlockStatus::Damaged;
                    }
                    if (static_cast<int32_t>(zvec) <= code.limit[zn]) {
                        break;
                    }
                    zn++;
                    uint32_t bit;
                    if (!in.get(1, bit)) {
                        return BlockStatus::CutShort;
                    }
                    zvec = (zvec << 1) | bit;
                }
                int32_t index = static_cast<int32_t>(zvec) - code.base[zn];
                if (index < 0 || index >= static_cast<int32_t>(MAX_ALPHABET)) {
                    return BlockStatus::Damaged;
                }
                if (index >= static_cast<int32_t>(alphabet)) {
                    return BlockStatus::Undecided;  // a table entry this block did not set
                }
                symbol = code.perm[index];
                pos = in.pos;
            }

            if (symbol <= 1) {
                // A digit of a run's length in bijective base 2; libbz2 refuses the 22nd.
                if (runWeight >= (1u << 21)) {
                    return BlockStatus::Damaged;
                }
                run += runWeight << symbol;
                runWeight <<= 1;
                continue;
            }
            if (run != 0) {
                if (run > blockMax - filled) {
                    return BlockStatus::Damaged;
                }
                uint32_t byte = mtf[0];
                counts[byte] += run;
                uint32_t* at = tt + filled;
                for (uint32_t i = 0; i < run; i++) {
                    at[i] = byte;
                }
                filled += run;
                run = 0;
                runWeight = 1;
            }
            if (symbol == endOfBlock) {
                endBit_ = pos;
                length_ = filled;
                if (origin_ >= filled) {
                    return BlockStatus::Damaged;
                }
                invert();
                if (randomised != 0) {
                    derandomise();
                }
                // A block whose last four bytes complete a run has no count behind them; libbz2
                // then reads on past the block's end.
                if (!measureOutput()) {
                    return BlockStatus::Undecided;
                }
                output_.reset(walk_, length_);
                return BlockStatus::Ok;
            }
            if (filled >= blockMax) {
                return BlockStatus::Damaged;
            }
            // Move-to-front, a word at a time for the near positions that most take.
            unsigned index = symbol - 1;
            uint8_t byte = mtf[index];
            if (index < 8) {
                uint64_t word;
                std::memcpy(&word, mtf, 8);
                uint64_t moved = index == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * index + 8)) - 1;
                word = (word & ~moved) | ((word << 8) & moved) | byte;
                std::memcpy(mtf, &word, 8);
            } else {
                std::memmove(mtf + 1, mtf, index);
                mtf[0] = byte;
            }
            counts[byte]++;
            tt[filled++] = byte;
        }
    }
}

void BlockDecoder::invert() {
    // Each position's successor in the sorted rotations, above its byte; then the walk
    // from the origin gives the block's bytes in order.
    uint32_t* tt = tt_;
    uint32_t start[256];
    uint32_t sum = 0;
    for (unsigned b = 0; b < 256; b++) {
        start[b] = sum;
        sum += tables_->counts[b];
    }
    const uint32_t n = length_;
    for (uint32_t i = 0; i < n; i++) {
        tt[start[tt[i] & 0xFF]++] |= i << 8;
    }
    if (n < WALKERS * 4096 || !walkInParallel()) {
        uint32_t at = tt[origin_] >> 8;
        uint8_t* walk = walk_;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t entry = tt[at];
            walk[i] = static_cast<uint8_t>(entry);
            at = entry >> 8;
        }
    }
}

bool BlockDecoder::walkInParallel() {
    // The walk is one chain of dependent loads from memory, each waiting for the one before.
    // Walkers started at rows spread over the block, each until it meets the start of
    // another, make chains that run side by side; their pieces, in the order they meet, are
    // the one walk. A block whose rows do not form one cycle (only damaged ones) is walked
    // the plain way.
    uint32_t* tt = tt_;
    const uint32_t n = length_;
    uint32_t row[WALKERS];
    row[0] = tt[origin_] >> 8;
    tt[row[0]] |= START;
    unsigned walkers = 1;
    for (unsigned j = 1; j < WALKERS; j++) {
        uint32_t candidate = static_cast<uint32_t>(uint64_t{n} * j / WALKERS);
        if ((tt[candidate] & START) == 0) {
            tt[candidate] |= START;
            row[walkers++] = candidate;
        }
    }
    // Pieces of CHUNK bytes from a pool, each walker filling its own.
    uint8_t* pool = pool_;
    uint32_t nextChunk = 0;
    uint8_t* put[WALKERS];
    uint8_t* end[WALKERS];
    uint32_t at[WALKERS];
    uint32_t stop[WALKERS];
    uint16_t firstChunk[WALKERS];
    uint16_t lastChunk[WALKERS];
    uint16_t* chunkNext = chunkNext_;
    bool active[WALKERS];
    for (unsigned j = 0; j < walkers; j++) {
        firstChunk[j] = lastChunk[j] = static_cast<uint16_t>(nextChunk);
        chunkNext[nextChunk] = UINT16_MAX;
        put[j] = pool + size_t{nextChunk} * CHUNK;
        end[j] = put[j] + CHUNK;
        nextChunk++;
        uint32_t entry = tt[row[j]] & ~START;
        *put[j]++ = static_cast<uint8_t>(entry);
        at[j] = entry >> 8;
        active[j] = true;
    }
    unsigned running = walkers;
    while (running != 0) {
        for (unsigned j = 0; j < walkers; j++) {
            if (!active[j]) {
                continue;
            }
            uint32_t entry = tt[at[j]];
            if ((entry & START) != 0) {
                stop[j] = at[j];
                active[j] = false;
                running--;
                continue;
            }
            *put[j]++ = static_cast<uint8_t>(entry);
            at[j] = entry >> 8;
            if (put[j] == end[j]) {
                if (nextChunk >= chunkCount_) {
                    running = 0;  // more steps than the block has: not one cycle
                    break;
                }
                chunkNext[lastChunk[j]] = static_cast<uint16_t>(nextChunk);
                chunkNext[nextChunk] = UINT16_MAX;
                lastChunk[j] = static_cast<uint16_t>(nextChunk);
                put[j] = pool + size_t{nextChunk} * CHUNK;
                end[j] = put[j] + CHUNK;
                nextChunk++;
            }
        }
    }
    for (unsigned j = 0; j < walkers; j++) {
        tt[row[j]] &= ~START;
    }
    // The pieces in walk order: from the origin's, each followed by the walker whose start
    // it met, until back at the origin with every byte.
    uint8_t* walk = walk_;
    uint32_t written = 0;
    unsigned j = 0;
    for (unsigned taken = 0; taken < walkers; taken++) {
        if (active[j]) {
            return false;  // stopped for want of room
        }
        for (uint32_t c = firstChunk[j]; c != UINT16_MAX; c = chunkNext[c]) {
            const uint8_t* from = pool + size_t{c} * CHUNK;
            uint32_t bytes = c == lastChunk[j] ? static_cast<uint32_t>(put[j] - from) : CHUNK;
            if (bytes > n - written) {
                return false;
            }
            std::memcpy(walk + written, from, bytes);
            written += bytes;
        }
        unsigned next = 0;
        while (next < walkers && row[next] != stop[j]) {
            next++;
        }
        if (next == 0 || next == walkers) {
            break;  // back at the origin
        }
        j = next;
    }
    return written == n;
}

void BlockDecoder::derandomise() {
    uint32_t at = 0;
    for (unsigned i = 0;; i = (i + 1) % 512) {
        // The gap's last byte but one.
        at += RANDOM_GAPS[i];
        if (at - 2 >= length_) {
            return;
        }
        walk_[at - 2] ^= 1;
    }
}

bool BlockDecoder::measureOutput() {
    // The final run-length stage's parse, counting: from a fresh start, the first four
    // equal bytes are a run, the byte behind them its count, and the stage starts afresh.
    const uint8_t* walk = walk_;
    const uint32_t n = length_;
    uint64_t total = 0;
    uint32_t i = 0;
    for (;;) {
        uint32_t j = i;
        for (;;) {
            if (j + 11 > n) {
                // The last bytes, one at a time.
                while (j + 4 <= n && !(walk[j] == walk[j + 1] && walk[j] == walk[j + 2] &&
                                       walk[j] == walk[j + 3])) {
                    j++;
                }
                break;
            }
            uint64_t w0, w1, w2, w3;
            std::memcpy(&w0, walk + j, 8);
            std::memcpy(&w1, walk + j + 1, 8);
            std::memcpy(&w2, walk + j + 2, 8);
            std::memcpy(&w3, walk + j + 3, 8);
            uint64_t differs = (w0 ^ w1) | (w1 ^ w2) | (w2 ^ w3);
            uint64_t zero = (differs - 0x0101010101010101u) & ~differs & 0x8080808080808080u;
            if (zero != 0) {
                j += static_cast<uint32_t>(__builtin_ctzll(zero) >> 3);
                break;
            }
            j += 8;
        }
        if (j + 4 > n) {
            outputSize_ = total + (n - i);
            return true;
        }
        // A run at j.
        if (j + 4 == n) {
            return false;
        }
        total += (j + 4 - i) + walk[j + 4];
        i = j + 5;
    }
}

void RunLengthOutput::reset(const uint8_t* walk, uint32_t length) {
    walk_ = walk;
    length_ = length;
    next_ = 0;
    owed_ = 0;
    runByte_ = 256;
    runLength_ = 0;
    crc_ = 0xFFFFFFFFu;
}

size_t RunLengthOutput::write(uint8_t* out, size_t room, bool check) {
    const uint8_t* walk = walk_;
    const uint32_t n = length_;
    size_t written = 0;
    uint32_t i = next_;
    while (written < room) {
        if (owed_ != 0) {
            size_t take = owed_ < room - written ? owed_ : room - written;
            std::memset(out + written, static_cast<int>(runByte_), take);
            written += take;
            owed_ -= static_cast<uint32_t>(take);
            continue;
        }
        if (i >= n) {
            break;
        }
        {
            // Copy up to the first four equal bytes, found a word at a time. The pending
            // run's bytes lie just before `i`, so the search starts at them.
            uint32_t stop = room - written < n - i ? i + static_cast<uint32_t>(room - written) : n;
            uint32_t j = i - runLength_;
            while (j + 11 <= n && j < stop) {
                uint64_t w0, w1, w2, w3;
                std::memcpy(&w0, walk + j, 8);
                std::memcpy(&w1, walk + j + 1, 8);
                std::memcpy(&w2, walk + j + 2, 8);
                std::memcpy(&w3, walk + j + 3, 8);
                uint64_t differs = (w0 ^ w1) | (w1 ^ w2) | (w2 ^ w3);
                uint64_t zero = (differs - 0x0101010101010101u) & ~differs & 0x8080808080808080u;
                if (zero != 0) {
                    j += static_cast<uint32_t>(__builtin_ctzll(zero) >> 3);
                    break;
                }
                j += 8;
            }
            if (j > stop) {
                j = stop;
            }
            if (j > i) {
                // No four equal bytes begin in [i - runLength_, j): a byte at j starts afresh.
                std::memcpy(out + written, walk + i, j - i);
                written += j - i;
                i = j;
                runByte_ = 256;
                runLength_ = 0;
                continue;
            }
        }
        uint8_t byte = walk[i++];
        out[written++] = byte;
        if (byte != runByte_) {
            runByte_ = byte;
            runLength_ = 1;
        } else if (++runLength_ == 4) {
            if (i < n) {
                owed_ = walk[i++];
            }
            runLength_ = 0;  // the owed copies are of runByte_; then a run starts afresh
        }
    }
    next_ = i;
    if (check) {
        crc_ = crcUpdate(crc_, out, written);
    }
    return written;
}

}  // namespace bzip2
