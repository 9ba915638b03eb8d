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
    if (size == 0 || !sortInto(block, size)) {
        return false;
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
    if (!suffixes(block, size)) {
        return false;
    }
    order.assign(order_.begin(), order_.begin() + size);
    return true;
}

bool RotationSorter::sortInto(const uint8_t* block, uint32_t size) {
    try {
        if (size < SMALL_BLOCK) {
            path_ = Path::SMALL;
            order_.resize(size);
            for (uint32_t i = 0; i < size; i++) {
                order_[i] = static_cast<int32_t>(i);
            }
            int64_t budget = INT64_MAX;
            std::sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) {
                return compareRotations(block, size, static_cast<uint32_t>(a),
                                        static_cast<uint32_t>(b), budget) < 0;
            });
            return true;
        }
        path_ = Path::SUFFIX;
        if (suffixes(block, size)) {
            return true;
        }
        path_ = Path::DOUBLING;
        return doubling(block, size);
    } catch (const std::exception&) {
        return false;  // no memory
    }
}

// Suffix order and rotation order differ only where one suffix is a prefix of another: the
// shorter sorts first as a suffix, while as rotations the comparison goes on into the
// block's start. A suffix that occurs nowhere else in the block is a prefix of no other, and
// if a suffix occurs elsewhere so does every shorter one. So when the suffix of length K + 1
// is unique, the suffixes longer than K are in rotation order among themselves and with the
// rest; only the K shortest need re-placing, each by a binary search over the others.
bool RotationSorter::suffixes(const uint8_t* block, uint32_t size) {
    order_.resize(size);
    if (size < SMALL_BLOCK) {
        return false;
    }
    if (divsufsort(block, order_.data(), static_cast<saidx_t>(size)) != 0) {
        return false;
    }
    const uint32_t maxShort = std::min(MAX_SHORT, size / 4);
    // Where each of the shortest suffixes stands, by its length.
    uint32_t rankOf[MAX_SHORT + 2];
    const uint32_t from = size - maxShort - 1;
    for (uint32_t r = 0; r < size; r++) {
        uint32_t start = static_cast<uint32_t>(order_[r]);
        if (start >= from) {
            rankOf[size - start] = r;
        }
    }
    uint32_t shortCount = 0;
    for (uint32_t k = 16; k <= maxShort; k *= 4) {
        uint32_t start = size - k - 1;
        uint32_t next = rankOf[k + 1] + 1;
        if (next == size) {
            shortCount = k;
            break;
        }
        uint32_t other = static_cast<uint32_t>(order_[next]);
        if (other + k + 1 > size || std::memcmp(block + start, block + other, k + 1) != 0) {
            shortCount = k;
            break;
        }
    }
    if (shortCount == 0) {
        return false;  // a long repeat at the end: periodic or nearly so
    }
    const uint32_t firstShort = size - shortCount;
    uint32_t kept = 0;
    for (uint32_t r = 0; r < size; r++) {
        int32_t start = order_[r];
        if (static_cast<uint32_t>(start) < firstShort) {
            order_[kept++] = start;
        }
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
// bytes. Groups are split smaller part first, so ranks stay true to the order throughout a
// pass. Rotations still grouped when h reaches the size are equal. Each pass is linear in
// the rotations still grouped, so the sort stays O(n log n) on any block.
bool RotationSorter::doubling(const uint8_t* block, uint32_t size) {
    order_.resize(size);
    rank_.resize(size);
    groups_.clear();
    int32_t* order = order_.data();
    int32_t* rank = rank_.data();
    // By the first two bytes.
    {
        std::vector<int32_t> count(65537, 0);
        auto key = [&](uint32_t i) {
            return (static_cast<uint32_t>(block[i]) << 8) | block[i + 1 == size ? 0 : i + 1];
        };
        for (uint32_t i = 0; i < size; i++) {
            count[key(i) + 1]++;
        }
        for (uint32_t k = 1; k <= 65536; k++) {
            count[k] += count[k - 1];
        }
        for (uint32_t i = 0; i < size; i++) {
            order[count[key(i)]++] = static_cast<int32_t>(i);
        }
        // count[k] is now the end of bucket k.
        uint32_t startOfBucket = 0;
        for (uint32_t k = 0; k < 65536; k++) {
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
    struct Range {
        int32_t lo, hi;
        bool assign;  // a finished part of equal keys, not a range still to split
    };
    std::vector<Range> pending;
    for (uint64_t h = 2; !groups_.empty() && h < size; h *= 2) {
        nextGroups_.clear();
        const uint32_t shift = static_cast<uint32_t>(h);
        auto keyOf = [&](int32_t start) {
            uint32_t at = static_cast<uint32_t>(start) + shift;
            return rank[at >= size ? at - size : at];
        };
        auto assign = [&](int32_t lo, int32_t hi) {
            for (int32_t r = lo; r <= hi; r++) {
                rank[order[r]] = hi;
            }
            if (hi > lo) {
                nextGroups_.push_back(lo);
                nextGroups_.push_back(hi);
            }
        };
        for (size_t g = 0; g < groups_.size(); g += 2) {
            pending.push_back({groups_[g], groups_[g + 1], false});
            while (!pending.empty()) {
                Range range = pending.back();
                pending.pop_back();
                int32_t lo = range.lo;
                int32_t hi = range.hi;
                if (range.assign) {
                    assign(lo, hi);
                    continue;
                }
                if (hi - lo < 8) {
                    // Selection: the smallest keys first, each run of them a group.
                    while (lo <= hi) {
                        int32_t least = keyOf(order[lo]);
                        int32_t equal = lo + 1;
                        for (int32_t r = lo + 1; r <= hi; r++) {
                            int32_t k = keyOf(order[r]);
                            if (k < least) {
                                least = k;
                                std::swap(order[r], order[lo]);
                                equal = lo + 1;
                            } else if (k == least) {
                                std::swap(order[r], order[equal++]);
                            }
                        }
                        assign(lo, equal - 1);
                        lo = equal;
                    }
                    continue;
                }
                // Median of three, then a three-way partition.
                int32_t a = keyOf(order[lo]);
                int32_t b = keyOf(order[lo + (hi - lo) / 2]);
                int32_t c = keyOf(order[hi]);
                int32_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
                int32_t lt = lo;
                int32_t gt = hi;
                for (int32_t r = lo; r <= gt;) {
                    int32_t k = keyOf(order[r]);
                    if (k < pivot) {
                        std::swap(order[r++], order[lt++]);
                    } else if (k > pivot) {
                        std::swap(order[r], order[gt--]);
                    } else {
                        r++;
                    }
                }
                // Taken from the back: the smaller keys, then the equal ones, then the rest.
                if (gt < hi) {
                    pending.push_back({gt + 1, hi, false});
                }
                pending.push_back({lt, gt, true});
                if (lt > lo) {
                    pending.push_back({lo, lt - 1, false});
                }
            }
        }
        groups_.swap(nextGroups_);
    }
    return true;
}

}  // namespace bzip2
