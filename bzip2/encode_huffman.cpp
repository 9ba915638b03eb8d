#include "bzip2/encode_huffman.h"

#include <algorithm>
#include <cstring>

namespace bzip2 {

namespace {

// Plain Huffman over the sorted weights (two queues, linear): optimal, and when its longest
// code fits the limit it is also the limited optimum, at a fraction of package-merge's cost.
// Returns false, leaving `lengths` unspecified, when a code would be too long.
bool unlimitedFits(const uint64_t* weights, const uint16_t* symbols, unsigned count, unsigned limit,
                   uint8_t* lengths) {
    constexpr unsigned MAX_NODES = 2 * MAX_ALPHABET;
    uint64_t weight[MAX_NODES];
    uint16_t parent[MAX_NODES];
    std::memcpy(weight, weights, count * sizeof(uint64_t));
    unsigned leaf = 0;
    unsigned inner = count;
    unsigned made = count;
    auto lightest = [&]() {
        unsigned pick =
            (leaf < count && (inner == made || weight[leaf] <= weight[inner])) ? leaf++ : inner++;
        parent[pick] = static_cast<uint16_t>(made);
        return weight[pick];
    };
    while (made < 2 * count - 1) {
        uint64_t sum = lightest();
        sum += lightest();
        weight[made++] = sum;
    }
    uint8_t depth[MAX_NODES];
    depth[made - 1] = 0;
    for (unsigned node = made - 1; node-- > 0;) {
        unsigned d = depth[parent[node]] + 1u;
        if (d > limit) {
            return false;
        }
        depth[node] = static_cast<uint8_t>(d);
    }
    for (unsigned i = 0; i < count; i++) {
        lengths[symbols[i]] = depth[i];
    }
    return true;
}

}  // namespace

// Package-merge: every symbol stands once at each depth 1..limit; at the deepest the list
// is the symbols by weight, and each list above merges the symbols with the pairs of the
// list below. The 2n - 2 lightest items of the top list are the cheapest choice of total
// width n - 1, and a symbol's length is how many of its copies that choice holds. Taking
// those items level by level only needs to know, per list, which items are pairs.
void limitedCodeLengths(const uint32_t* frequencies, unsigned count, unsigned limit,
                        uint8_t* lengths) {
    // By frequency, ties by symbol. Frequencies 0 and 1 (most symbols of a small block's
    // tables) go first as they come; the others are sorted as one key each (frequency above
    // symbol), far cheaper than a stable sort of all.
    uint16_t symbols[MAX_ALPHABET];
    uint64_t weights[MAX_ALPHABET];
    uint64_t keys[MAX_ALPHABET];
    uint16_t ones[MAX_ALPHABET];
    unsigned zeros = 0;
    unsigned one = 0;
    unsigned many = 0;
    for (unsigned i = 0; i < count; i++) {
        uint32_t f = frequencies[i];
        if (f > 1) {
            keys[many++] = (uint64_t{f} << 16) | i;
        } else if (f == 1) {
            ones[one++] = static_cast<uint16_t>(i);
        } else {
            symbols[zeros++] = static_cast<uint16_t>(i);
        }
    }
    std::fill(weights, weights + zeros, 0);
    std::memcpy(symbols + zeros, ones, one * sizeof(uint16_t));
    std::fill(weights + zeros, weights + zeros + one, 1);
    const unsigned placed = zeros + one;
    std::sort(keys, keys + many);
    for (unsigned i = 0; i < many; i++) {
        symbols[placed + i] = static_cast<uint16_t>(keys[i] & 0xFFFF);
        weights[placed + i] = keys[i] >> 16;
    }
    if (unlimitedFits(weights, symbols, count, limit, lengths)) {
        return;
    }
    constexpr unsigned MAX_LIST = 2 * MAX_ALPHABET;
    bool isPair[MAX_CODE_LENGTH][MAX_LIST];
    unsigned listSize[MAX_CODE_LENGTH];
    uint64_t below[MAX_LIST];
    uint64_t list[MAX_LIST];
    std::memcpy(below, weights, count * sizeof(uint64_t));
    unsigned belowSize = count;
    std::fill(isPair[limit - 1], isPair[limit - 1] + count, false);
    listSize[limit - 1] = count;
    for (unsigned level = limit - 1; level-- > 0;) {
        unsigned pairs = belowSize / 2;
        unsigned s = 0;
        unsigned p = 0;
        unsigned n = 0;
        while (s < count || p < pairs) {
            uint64_t pair = p < pairs ? below[2 * p] + below[2 * p + 1] : UINT64_MAX;
            if (s < count && weights[s] <= pair) {
                isPair[level][n] = false;
                list[n++] = weights[s++];
            } else {
                isPair[level][n] = true;
                list[n++] = pair;
                p++;
            }
        }
        listSize[level] = n;
        std::memcpy(below, list, n * sizeof(uint64_t));
        belowSize = n;
    }
    std::memset(lengths, 0, count);
    unsigned take = 2 * count - 2;
    for (unsigned level = 0; level < limit && take > 0; level++) {
        unsigned pairs = 0;
        for (unsigned i = 0; i < take && i < listSize[level]; i++) {
            pairs += isPair[level][i] ? 1 : 0;
        }
        for (unsigned i = 0; i < take - pairs; i++) {
            lengths[symbols[i]]++;
        }
        take = 2 * pairs;
    }
}

void canonicalCodes(const uint8_t* lengths, unsigned count, uint32_t* codes) {
    // The first code of each length, then the symbols in order.
    uint32_t next[MAX_CODE_LENGTH + 2] = {};
    for (unsigned s = 0; s < count; s++) {
        next[lengths[s]]++;
    }
    uint32_t code = 0;
    for (unsigned length = 1; length <= MAX_CODE_LENGTH; length++) {
        uint32_t many = next[length];
        next[length] = code;
        code = (code + many) << 1;
    }
    for (unsigned s = 0; s < count; s++) {
        codes[s] = next[lengths[s]]++;
    }
}

}  // namespace bzip2
