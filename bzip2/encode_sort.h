// The Burrows–Wheeler transform of a bzip2 block: the block's rotations in sorted order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bzip2 {

// Sorts the rotations of `block` (the output of the initial run-length stage). Blocks go
// first to an induced sort of rotations (the smallest to a radix quicksort), which needs no
// table of 65536 buckets as libdivsufsort does. Blocks too repetitive for it go to
// libdivsufsort, whose suffix order gives the rotation order once the few short suffixes
// whose order as suffixes differs from their order as rotations are re-placed; blocks where
// those are many or costly to place (periodic or very repetitive data) go to a
// prefix-doubling sort over rotations.
// Buffers are kept between blocks.
class RotationSorter {
  public:
    // Writes the last column to `last` (`size` bytes) and returns the row of the rotation
    // starting at 0 (bzip2's origPtr). False only when memory runs out.
    bool transform(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin);

    // Which way the last block went, for tests and the benchmark.
    enum class Path { SMALL, QUICK, INDUCED, SUFFIX, DOUBLING };
    Path lastPath() const { return path_; }

    // Sorts the rotations into `order` with the doubling sort alone (tests compare both).
    bool sortByDoubling(const uint8_t* block, uint32_t size, std::vector<int32_t>& order);
    // The same with the suffix sorter and its fix-up; false when the block must go to the
    // doubling sort.
    bool sortBySuffixes(const uint8_t* block, uint32_t size, std::vector<int32_t>& order);
    // The same with the radix quicksort of small blocks; false when the block is too
    // repetitive for it (its comparisons run long).
    bool sortByQuick(const uint8_t* block, uint32_t size, std::vector<int32_t>& order);
    // The same with the induced sort; false when the block is periodic, all one byte or too
    // repetitive for it.
    bool sortByInduced(const uint8_t* block, uint32_t size, std::vector<int32_t>& order);

  private:
    // With `last` given, the suffix path may write the last column and `origin` itself,
    // and sets `done` when it has.
    bool sortInto(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin, bool& done);
    bool quick(const uint8_t* block, uint32_t size);
    // With `last` given, writes the last column and `origin` too.
    bool induced(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin);
    // The radix quicksort of the ranges in ranges_ of `order`, rotations of the block
    // repeated in `text`; `keys` beside `order`.
    bool sortRanges(const uint8_t* text, uint32_t size, int32_t* order, uint64_t* keys,
                    int64_t& budget, bool equalFails);
    // The block and its first eight bytes again, in text_.
    const uint8_t* repeated(const uint8_t* block, uint32_t size);
    bool suffixes(const uint8_t* block, uint32_t size, uint8_t* last, uint32_t& origin, bool& done);
    bool doubling(const uint8_t* block, uint32_t size);

    std::vector<uint8_t> text_;   // the block and the start of it again, for the suffix sorter
    std::vector<int32_t> order_;  // rotation starts in sorted order
    std::vector<int32_t> rank_;   // the doubling sort's group of each rotation
    std::vector<uint64_t> keys_;  // a group's keys and starts, while it is split; the quick
                                  // sort's keys, beside the order
    struct Range {
        uint32_t lo, hi, depth;
        bool keyed;  // keys_ holds the range's keys at `depth`
    };
    std::vector<Range> ranges_;  // the quick sort's ranges still to sort
    std::vector<int32_t> groups_;
    std::vector<int32_t> nextGroups_;
    Path path_ = Path::SMALL;
};

}  // namespace bzip2
