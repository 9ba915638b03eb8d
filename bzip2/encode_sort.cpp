#include "bzip2/encode_sort.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace bzip2 {
namespace {

// Blocks this short are sorted by comparing rotations outright.
constexpr uint32_t SMALL_BLOCK = 64;
// How many of the shortest suffixes the fix-up re-places at most.
constexpr uint32_t MAX_SHORT = 4096;
// How much of the block's start follows it for the suffix sorter.
constexpr uint32_t MAX_EXTENSION = 64;

// Blocks up to this size go to the radix quicksort first, larger ones to the induced sort.
constexpr uint32_t QUICK_BLOCK = 1024;
// Keys the induced sort may hold whatever the block's size (1 MiB).
constexpr uint32_t MAX_KEYS = 1u << 17;
// Groups this large are split by radix rather than around pivots.
constexpr uint32_t RADIX_GROUP = 512;
// Groups this small are sorted by insertion.
constexpr uint32_t INSERTION_GROUP = 16;

// Room for `n` entries: vectors only grow, since growing again after a smaller block would
// clear the new part each time.
template <typename T>
T* room(std::vector<T>& v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

inline uint64_t bigEndianAt(const uint8_t* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return __builtin_bswap64(word);
}

// Compares the rotations starting at `a` and `b`, in chunks that stop at the block's end.
// Bytes compared are taken off `budget`; once it is spent the answer is "equal".
int compareRotations(const uint8_t* block, uint32_t size, uint32_t a, uint32_t b, int64_t& budget) {
    uint32_t left = size;
    while (left > 0) {
        if (budget <= 0) {
            return 0;
        }
        uint32_t chunk = std::min({size - a, size - b, left});
        int c = std::memcmp(block + a, block + b, chunk);
        if (c != 0) {
            return c;
        }
        budget -= chunk;
        left -= chunk;
        a += chunk;
        b += chunk;
        a = a == size ? 0 : a;
        b = b == size ? 0 : b;
    }
    return 0;
}

}  // namespace

bool RotationSorter::transform(const uint8_t* block, uint32_t size, uint8_t* last,
                               uint32_t& origin) {
    bool done = false;
    origin = 0;
    if (size == 0 || !sortInto(block, size, last, origin, done)) {
        return false;
    }
    if (done) {
        return true;
    }
    origin = 0;
    const int32_t* order = order_.data();
    for (uint32_t r = 0; r < size; r++) {
        uint32_t start = static_cast<uint32_t>(order[r]);
        if (start == 0) {
            origin = r;
            start = size;
        }
        last[r] = block[start - 1];
    }
    return true;
}

bool RotationSorter::sortByDoubling(const uint8_t* block, uint32_t size,
                                    std::vector<int32_t>& order) {
    if (!doubling(block, size)) {
        return false;
    }
    order.assign(order_.begin(), order_.begin() + size);
    return true;
}

bool RotationSorter::sortBySuffixes(const uint8_t* block, uint32_t size,
                                    std::vector<int32_t>& order) {
    uint32_t origin = 0;
    bool done = false;
    if (!suffixes(block, size, nullptr, origin, done)) {
        return false;
    }
    order.assign(order_.begin(), order_.begin() + size);
    return true;
}

bool RotationSorter::sortByQuick(const uint8_t* block, uint32_t size, std::vector<int32_t>& order) {
    if (!quick(block, size)) {
        return false;
    }
    order.assign(order_.begin(), order_.begin() + size);
    return true;
}

bool RotationSorter::sortByInduced(const uint8_t* block, uint32_t size,
                                   std::vector<int32_t>& order) {
    uint32_t origin = 0;
    if (!induced(block, size, nullptr, origin)) {
        return false;
    }
    order.assign(order_.begin(), order_.begin() + size);
    return true;
}

bool RotationSorter::sortInto(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin,
                              bool& done) {
    try {
        if (size < SMALL_BLOCK) {
            path_ = Path::SMALL;
            int32_t* order = room(order_, size);
            for (uint32_t i = 0; i < size; i++) {
                order[i] = static_cast<int32_t>(i);
            }
            int64_t budget = INT64_MAX;
            std::sort(order, order + size, [&](int32_t a, int32_t b) {
                return compareRotations(block, size, static_cast<uint32_t>(a),
                                        static_cast<uint32_t>(b), budget) < 0;
            });
            return true;
        }
        if (size <= QUICK_BLOCK) {
            path_ = Path::QUICK;
            if (quick(block, size)) {
                return true;
            }
        } else {
            path_ = Path::INDUCED;
            if (induced(block, size, last, origin)) {
                done = last != nullptr;
                return true;
            }
        }
        path_ = Path::SUFFIX;
        if (suffixes(block, size, last, origin, done)) {
            return true;
        }
        path_ = Path::DOUBLING;
        return doubling(block, size);
    } catch (const std::exception&) {
        return false;  // no memory
    }
}

// All rotations by the radix quicksort, after a count by first byte.
bool RotationSorter::quick(const uint8_t* block, uint32_t size) {
    if (size < SMALL_BLOCK) {
        return false;
    }
    const uint8_t* text = repeated(block, size);
    int32_t* order = room(order_, size);
    uint64_t* keys = room(keys_, size);
    // First by the first byte, counted: the top levels of splitting cost most.
    uint32_t bucket[257] = {};
    for (uint32_t i = 0; i < size; i++) {
        bucket[block[i] + 1]++;
    }
    for (unsigned b = 1; b <= 256; b++) {
        bucket[b] += bucket[b - 1];
    }
    ranges_.clear();
    for (unsigned b = 0; b < 256; b++) {
        if (bucket[b + 1] - bucket[b] > 1) {
            ranges_.push_back({bucket[b], bucket[b + 1], 1, false});
        }
    }
    for (uint32_t i = 0; i < size; i++) {
        order[bucket[block[i]]++] = static_cast<int32_t>(i);
    }
    // Words read beyond one per rotation and depth that a few common bytes explain: past
    // it the block is repetitive, and the suffix sorter is the better way.
    int64_t budget = 24 * static_cast<int64_t>(size) + 4096;
    return sortRanges(text, size, order, keys, budget, false);
}

const uint8_t* RotationSorter::repeated(const uint8_t* block, uint32_t size) {
    uint8_t* text = room(text_, size + MAX_EXTENSION);
    std::memcpy(text, block, size);
    std::memcpy(text + size, block, 8);
    return text;
}

// Three-way radix quicksort of the rotations by eight bytes at a time (as a big-endian
// word, read around the block's end): each range is split around a pivot word into less,
// equal and greater, the equal part going on eight bytes deeper. Rotations still equal at
// the block's size are equal, and stand by start (or, with `equalFails`, end the sort).
// Keys stay valid in `keys` for the parts split at the same depth, so each rotation's word
// is read once per depth it reaches: the work is about n log n plus the rotations' common
// prefixes, which the budget bounds.
bool RotationSorter::sortRanges(const uint8_t* text, uint32_t size, int32_t* order, uint64_t* keys,
                                int64_t& budget, bool equalFails) {
    bool equalSeen = false;
    // The word `depth` bytes into the rotation starting at `start`.
    auto word = [&](int32_t start, uint32_t depth) {
        uint32_t at = static_cast<uint32_t>(start) + depth;
        return bigEndianAt(text + (at >= size ? at - size : at));
    };
    auto lessFrom = [&](int32_t a, int32_t b, uint32_t depth) {
        for (; depth < size; depth += 8) {
            uint64_t x = word(a, depth);
            uint64_t y = word(b, depth);
            if (x != y) {
                return x < y;
            }
            budget--;
        }
        equalSeen = true;
        return a < b;
    };
    while (!ranges_.empty()) {
        const Range range = ranges_.back();
        ranges_.pop_back();
        const uint32_t lo = range.lo;
        const uint32_t hi = range.hi;
        const uint32_t depth = range.depth;
        if (hi - lo < 2) {
            continue;
        }
        if (budget <= 0) {
            return false;
        }
        if (depth >= size) {
            if (equalFails) {
                return false;
            }
            std::sort(order + lo, order + hi);  // equal rotations
            continue;
        }
        if (!range.keyed) {
            for (uint32_t i = lo; i < hi; i++) {
                keys[i] = word(order[i], depth);
            }
            budget -= hi - lo;
        }
        if (hi - lo <= INSERTION_GROUP) {
            for (uint32_t i = lo + 1; i < hi; i++) {
                uint64_t key = keys[i];
                int32_t start = order[i];
                uint32_t j = i;
                while (j > lo &&
                       (key < keys[j - 1] ||
                        (key == keys[j - 1] && lessFrom(start, order[j - 1], depth + 8)))) {
                    keys[j] = keys[j - 1];
                    order[j] = order[j - 1];
                    j--;
                }
                keys[j] = key;
                order[j] = start;
            }
            if (equalSeen && equalFails) {
                return false;
            }
            continue;
        }
        if (hi - lo >= RADIX_GROUP) {
            // Large groups split in place by the first byte of their words where they differ
            // (American flag sort): a pass finds it, one counts, one moves, where splitting
            // around pivots takes many.
            uint64_t differ = 0;
            for (uint32_t i = lo + 1; i < hi; i++) {
                differ |= keys[i] ^ keys[lo];
            }
            if (differ == 0) {
                ranges_.push_back({lo, hi, depth + 8, false});
                continue;
            }
            budget -= (hi - lo) / 4;  // the passes, so that no input makes them many
            const unsigned byte = static_cast<unsigned>(__builtin_clzll(differ)) / 8;
            const unsigned shift = 56 - 8 * byte;
            uint32_t count[256] = {};
            for (uint32_t i = lo; i < hi; i++) {
                count[(keys[i] >> shift) & 0xFF]++;
            }
            uint32_t next[256];
            uint32_t end[256];
            for (uint32_t d = 0, at = lo; d < 256; d++) {
                next[d] = at;
                at += count[d];
                end[d] = at;
            }
            for (unsigned d = 0; d < 256; d++) {
                while (next[d] < end[d]) {
                    uint64_t key = keys[next[d]];
                    int32_t start = order[next[d]];
                    for (unsigned to = (key >> shift) & 0xFF; to != d; to = (key >> shift) & 0xFF) {
                        std::swap(key, keys[next[to]]);
                        std::swap(start, order[next[to]]);
                        next[to]++;
                    }
                    keys[next[d]] = key;
                    order[next[d]] = start;
                    next[d]++;
                }
            }
            for (unsigned d = 0; d < 256; d++) {
                uint32_t first = end[d] - count[d];
                if (count[d] < 2) {
                    continue;
                }
                if (byte == 7) {
                    ranges_.push_back({first, end[d], depth + 8, false});
                } else {
                    ranges_.push_back({first, end[d], depth, true});
                }
            }
            continue;
        }
        // The median of three words as the pivot.
        uint64_t a = keys[lo];
        uint64_t b = keys[lo + (hi - lo) / 2];
        uint64_t c = keys[hi - 1];
        uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        // [lo, lt) less, [lt, i) equal, [gt, hi) greater. Pivots chosen badly (by crafted
        // input) would make the passes many: they count too.
        budget -= (hi - lo) / 4;
        uint32_t lt = lo;
        uint32_t gt = hi;
        for (uint32_t i = lo; i < gt;) {
            uint64_t key = keys[i];
            if (key < pivot) {
                std::swap(keys[i], keys[lt]);
                std::swap(order[i], order[lt]);
                lt++;
                i++;
            } else if (key > pivot) {
                gt--;
                std::swap(keys[i], keys[gt]);
                std::swap(order[i], order[gt]);
            } else {
                i++;
            }
        }
        ranges_.push_back({lo, lt, depth, true});
        ranges_.push_back({gt, hi, depth, true});
        ranges_.push_back({lt, gt, depth + 8, false});
    }
    return budget > 0;
}

// Induced sorting (in the manner of SA-IS) over rotations. A rotation is S-type when it
// is less than the one starting a byte later, L-type when greater; every rotation differs
// from the next unless all bytes are equal. Those S-type ones that follow an L-type (the
// LMS rotations, at most half, usually about a third) are sorted outright by the radix
// quicksort; then one scan forward places each L-type rotation after the one a byte later
// and one scan back each S-type one, in bucket order of their first byte. Equal rotations
// (a periodic block), all equal bytes and comparisons that run long end it: the other
// sorts take those.
bool RotationSorter::induced(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin) {
    if (size < SMALL_BLOCK) {
        return false;
    }
    // A place where the byte differs from the next starts the types' backward pass.
    uint32_t from = 0;
    while (from + 1 < size && block[from] == block[from + 1]) {
        from++;
    }
    if (from + 1 == size && block[from] == block[0]) {
        return false;  // all bytes equal
    }
    // Types by a backward pass, which notes each LMS rotation (in the upper half of
    // order_) and counts all by first byte. Its decisions are close to random: no branches.
    uint32_t count[256] = {};
    // One spare entry at the end for the scans.
    int32_t* order = room(order_, size + MAX_EXTENSION);
    // At most every other rotation is an LMS one: the list starts where it cannot meet them
    // sorted in the lower half.
    int32_t* list = order + (size - size / 2);
    uint32_t m = 0;
    {
        uint32_t i = from;
        uint32_t next = block[from + 1 == size ? 0 : from + 1];
        uint32_t here = block[from];
        uint32_t s = here < next;
        const uint32_t sFrom = s;
        count[here]++;
        uint32_t after = from;
        next = here;
        for (uint32_t step = 1; step < size; step++) {
            i = i == 0 ? size - 1 : i - 1;
            here = block[i];
            count[here]++;
            uint32_t sHere = (here < next) | ((here == next) & s);
            list[m] = static_cast<int32_t>(after);  // kept when S-type after an L-type
            m += s & (sHere ^ 1);
            s = sHere;
            next = here;
            after = i;
        }
        list[m] = static_cast<int32_t>(after);  // the one after `from`, seen last
        m += s & (sFrom ^ 1);
    }
    // The LMS rotations by first byte at the start of order_, then sorted bucket by bucket.
    uint32_t lmsCount[257] = {};
    for (uint32_t k = 0; k < m; k++) {
        lmsCount[block[list[k]] + 1]++;
    }
    uint32_t largest = 0;
    for (unsigned b = 1; b <= 256; b++) {
        largest = std::max(largest, lmsCount[b]);
        lmsCount[b] += lmsCount[b - 1];
    }
    // The sort's keys take at most 1 MiB, or a byte's room for each byte of the block: a
    // bucket that needs more (unusual data) leaves the block to the suffix sorter, so the
    // worker's memory stays near what that needs.
    if (largest > std::max(size / 8, MAX_KEYS)) {
        return false;
    }
    uint64_t* keys = room(keys_, largest);
    {
        uint32_t at[256];
        std::memcpy(at, lmsCount, sizeof at);
        for (uint32_t k = 0; k < m; k++) {
            int32_t i = list[k];
            order[at[block[i]]++] = i;
        }
    }
    const uint8_t* text = repeated(block, size);
    int64_t budget = 12 * static_cast<int64_t>(size) + 4096;
    for (unsigned b = 0; b < 256; b++) {
        const uint32_t lo = lmsCount[b];
        if (lmsCount[b + 1] - lo > 1) {
            ranges_.clear();
            ranges_.push_back({0, lmsCount[b + 1] - lo, 1, false});
            if (!sortRanges(text, size, order + lo, keys, budget, true)) {
                return false;
            }
        }
    }
    // Buckets by first byte: [start[b], start[b + 1]).
    uint32_t start[257];
    start[0] = 0;
    for (unsigned b = 0; b < 256; b++) {
        start[b + 1] = start[b] + count[b];
    }
    // The sorted LMS rotations to their buckets' ends, the last first: each goes no lower
    // than it stood, so none is overwritten before it moves. The rest is empty.
    std::memset(order + m, 0xFF, (size - m) * sizeof(int32_t));
    uint32_t tail[256];
    std::memcpy(tail, start + 1, sizeof tail);
    for (uint32_t k = m; k-- > 0;) {
        int32_t i = order[k];
        order[k] = -1;
        order[--tail[block[i]]] = i;
    }
    // Forward: the rotation a byte before each one seen is L-type when its first byte is
    // not less than the bucket's (an LMS rotation's predecessor always is L-type).
    uint32_t head[256];
    std::memcpy(head, start, sizeof head);
    {
        unsigned bucket = 0;
        for (uint32_t r = 0; r < size; r++) {
            while (r >= start[bucket + 1]) {
                bucket++;
            }
            int32_t j = order[r];
            if (j < 0) {
                continue;
            }
            uint32_t i = j > 0 ? static_cast<uint32_t>(j) - 1 : size - 1;
            uint32_t c = block[i];
            if (c >= bucket) {
                order[head[c]++] = static_cast<int32_t>(i);
            }
        }
    }
    // Back: S-type when less than the bucket's first byte, or equal to it with the one seen
    // S-type itself (at or past where its bucket's S-type part now starts). Each row is
    // final when this scan reaches it, so the last column is written here too.
    std::memcpy(tail, start + 1, sizeof tail);
    {
        unsigned bucket = 255;
        for (uint32_t r = size; r-- > 0;) {
            while (r < start[bucket]) {
                bucket--;
            }
            uint32_t j = static_cast<uint32_t>(order[r]);
            uint32_t i = j == 0 ? size - 1 : j - 1;
            uint32_t c = block[i];
            if (c < bucket || (c == bucket && r >= tail[bucket])) {
                order[--tail[c]] = static_cast<int32_t>(i);
            }
            if (last != nullptr) {
                last[r] = static_cast<uint8_t>(c);
                if (j == 0) {
                    origin = r;
                }
            }
        }
    }
    return true;
}

// Suffix order and rotation order differ only where one suffix is a prefix of another: the
// shorter sorts first as a suffix, while as rotations the comparison goes on into the
// block's start. So the suffixes sorted are those of the block followed by a copy of its
// first bytes: each then goes on as its rotation does, and only one that occurs elsewhere
// in that text as a whole can be out of place. If a suffix occurs elsewhere so does every
// shorter one; so when the one starting S + 1 bytes before the block's end is unique, all
// those starting before it are in rotation order among themselves and with the rest, and
// only the last S need re-placing, each by a binary search over the others. S is nearly
// always 0: the block's last byte and its start occur nowhere else together.
bool RotationSorter::suffixes(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin,
                              bool& done) {
    if (size < SMALL_BLOCK) {
        return false;
    }
    const uint32_t extension = std::min(size, MAX_EXTENSION);
    const uint32_t total = size + extension;
    room(text_, total);
    std::memcpy(text_.data(), block, size);
    std::memcpy(text_.data() + size, block, extension);
    const uint8_t* text = text_.data();
    room(order_, total);
    if (divsufsort(text, order_.data(), static_cast<saidx_t>(total)) != 0) {
        return false;
    }
    if (last != nullptr) {
        // Nearly always no suffix needs re-placing: the last column straight from the
        // suffix order in the same pass that finds the block's last suffix.
        uint32_t lastRank = 0;
        uint32_t row = 0;
        const int32_t* order = order_.data();
        for (uint32_t r = 0; r < total; r++) {
            uint32_t start = static_cast<uint32_t>(order[r]);
            if (start < size) {
                if (start == size - 1) {
                    lastRank = r;
                }
                if (start == 0) {
                    origin = row;
                    start = size;
                }
                last[row++] = block[start - 1];
            }
        }
        uint32_t next = lastRank + 1;
        uint32_t other = next < total ? static_cast<uint32_t>(order[next]) : total;
        uint32_t length = extension + 1;
        if (other + length > total || std::memcmp(text + size - 1, text + other, length) != 0) {
            done = true;
            return true;
        }
    }
    // The candidates for S, and where the suffix before each stands.
    constexpr uint32_t CANDIDATES[] = {0, 16, 256, MAX_SHORT};
    constexpr unsigned CANDIDATE_COUNT = sizeof CANDIDATES / sizeof CANDIDATES[0];
    uint32_t rankOf[CANDIDATE_COUNT] = {};
    const uint32_t lowest = size > MAX_SHORT ? size - MAX_SHORT - 1 : 0;
    for (uint32_t r = 0; r < total; r++) {
        uint32_t start = static_cast<uint32_t>(order_[r]);
        if (start >= lowest && start < size) {
            for (unsigned c = 0; c < CANDIDATE_COUNT; c++) {
                if (start + CANDIDATES[c] + 1 == size) {
                    rankOf[c] = r;
                }
            }
        }
    }
    uint32_t shortCount = UINT32_MAX;
    for (unsigned c = 0; c < CANDIDATE_COUNT && CANDIDATES[c] <= size / 4; c++) {
        uint32_t start = size - CANDIDATES[c] - 1;
        uint32_t length = total - start;
        uint32_t next = rankOf[c] + 1;
        uint32_t other = next < total ? static_cast<uint32_t>(order_[next]) : total;
        if (other + length > total || std::memcmp(text + start, text + other, length) != 0) {
            shortCount = CANDIDATES[c];
            break;
        }
    }
    if (shortCount == UINT32_MAX) {
        return false;  // the block's end and start repeat inside it: periodic or nearly so
    }
    const uint32_t firstShort = size - shortCount;
    uint32_t kept = 0;
    for (uint32_t r = 0; r < total; r++) {
        int32_t start = order_[r];
        if (static_cast<uint32_t>(start) < firstShort) {
            order_[kept++] = start;
        }
    }
    if (shortCount == 0) {
        return true;
    }
    int32_t shorts[MAX_SHORT];
    for (uint32_t i = 0; i < shortCount; i++) {
        shorts[i] = static_cast<int32_t>(firstShort + i);
    }
    // Comparisons that run long mean repetitive data, which the doubling sort takes better.
    int64_t budget = 4 * static_cast<int64_t>(size) + (int64_t{1} << 20);
    auto less = [&](int32_t a, int32_t b) {
        return compareRotations(block, size, static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                budget) < 0;
    };
    std::sort(shorts, shorts + shortCount, less);
    uint32_t places[MAX_SHORT];
    for (uint32_t i = 0; i < shortCount; i++) {
        places[i] = static_cast<uint32_t>(
            std::lower_bound(order_.data(), order_.data() + kept, shorts[i], less) - order_.data());
    }
    if (budget <= 0) {
        return false;
    }
    // Merges from the back: the shorts in order, each before the kept ones from its place.
    uint32_t end = size;
    uint32_t keptEnd = kept;
    for (uint32_t i = shortCount; i-- > 0;) {
        uint32_t moving = keptEnd - places[i];
        end -= moving;
        std::memmove(order_.data() + end, order_.data() + places[i], moving * sizeof(int32_t));
        order_[--end] = shorts[i];
        keptEnd = places[i];
    }
    return true;
}

// Prefix doubling over rotations (in the manner of Larsson and Sadakane): rotations are
// grouped by their first h bytes, each group's rank being the index of its last member in
// the order; a pass splits every group by the rank h bytes on, which groups them by 2h
// bytes. Rotations still grouped when h reaches the size are equal. A pass costs
// O(g log g) per group of g rotations still together, so at most O(n log^2 n) in all, and
// far less in practice: groups shrink fast unless the data is periodic, and a group whose
// keys are all equal costs one read each.
bool RotationSorter::doubling(const uint8_t* block, uint32_t size) {
    room(order_, size);
    room(rank_, size);
    groups_.clear();
    int32_t* order = order_.data();
    int32_t* rank = rank_.data();
    // By the first two bytes; small blocks by one, which saves going through 65536 buckets.
    const uint32_t first = size < 65536 ? 1 : 2;
    {
        const uint32_t buckets = first == 1 ? 256 : 65536;
        std::vector<int32_t> count(buckets + 1, 0);
        auto key = [&](uint32_t i) {
            return first == 1
                       ? block[i]
                       : (static_cast<uint32_t>(block[i]) << 8) | block[i + 1 == size ? 0 : i + 1];
        };
        for (uint32_t i = 0; i < size; i++) {
            count[key(i) + 1]++;
        }
        for (uint32_t k = 1; k <= buckets; k++) {
            count[k] += count[k - 1];
        }
        for (uint32_t i = 0; i < size; i++) {
            order[count[key(i)]++] = static_cast<int32_t>(i);
        }
        // count[k] is now the end of bucket k.
        uint32_t startOfBucket = 0;
        for (uint32_t k = 0; k < buckets; k++) {
            uint32_t end = static_cast<uint32_t>(count[k]);
            if (end == startOfBucket) {
                continue;
            }
            for (uint32_t r = startOfBucket; r < end; r++) {
                rank[order[r]] = static_cast<int32_t>(end - 1);
            }
            if (end - startOfBucket > 1) {
                groups_.push_back(static_cast<int32_t>(startOfBucket));
                groups_.push_back(static_cast<int32_t>(end - 1));
            }
            startOfBucket = end;
        }
    }
    for (uint64_t h = first; !groups_.empty() && h < size; h *= 2) {
        nextGroups_.clear();
        const uint32_t shift = static_cast<uint32_t>(h);
        for (size_t g = 0; g < groups_.size(); g += 2) {
            const uint32_t lo = static_cast<uint32_t>(groups_[g]);
            const uint32_t hi = static_cast<uint32_t>(groups_[g + 1]);
            // The keys as they stand when the group's turn comes: groups split earlier in
            // the pass already give theirs by 2h bytes, which only refines the order.
            uint64_t* keys = room(keys_, hi - lo + 1);
            bool equal = true;
            for (uint32_t r = lo; r <= hi; r++) {
                uint32_t at = static_cast<uint32_t>(order[r]) + shift;
                uint32_t key = static_cast<uint32_t>(rank[at >= size ? at - size : at]);
                keys[r - lo] = (uint64_t{key} << 32) | static_cast<uint32_t>(order[r]);
                equal = equal && (keys[r - lo] >> 32) == (keys[0] >> 32);
            }
            if (equal) {
                // Periodic data keeps whole groups for many passes: nothing moves.
                nextGroups_.push_back(static_cast<int32_t>(lo));
                nextGroups_.push_back(static_cast<int32_t>(hi));
                continue;
            }
            std::sort(keys, keys + (hi - lo + 1));
            for (uint32_t r = lo; r <= hi; r++) {
                order[r] = static_cast<int32_t>(keys[r - lo] & 0xFFFFFFFFu);
            }
            for (uint32_t first = lo; first <= hi;) {
                uint32_t last = first;
                while (last < hi && (keys[last + 1 - lo] >> 32) == (keys[first - lo] >> 32)) {
                    last++;
                }
                for (uint32_t r = first; r <= last; r++) {
                    rank[order[r]] = static_cast<int32_t>(last);
                }
                if (last > first) {
                    nextGroups_.push_back(static_cast<int32_t>(first));
                    nextGroups_.push_back(static_cast<int32_t>(last));
                }
                first = last + 1;
            }
        }
        groups_.swap(nextGroups_);
    }
    // Few blocks come this way: their memory goes back rather than staying with the worker.
    std::vector<int32_t>().swap(rank_);
    std::vector<uint64_t>().swap(keys_);
    std::vector<int32_t>().swap(groups_);
    std::vector<int32_t>().swap(nextGroups_);
    return true;
}

}  // namespace bzip2
