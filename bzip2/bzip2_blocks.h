// Bit-exact work on bzip2 streams, below the parallel engines (bzip2_parallel.h).
//
// A bzip2 stream is "BZh" and a block-size digit, then blocks, each starting with the 48-bit
// marker 0x314159265359 at any bit position, then the 48-bit end marker 0x177245385090, the
// combined check value (for each block in order: combined = rotl1(combined) ^ blockCrc) and
// zero bits up to a byte. Blocks stand alone: a decoder keeps nothing from one block to the
// next but the combined value. So blocks compressed separately can be joined into one stream
// by copying their bits, and one block can be decoded alone as a stream of its own.
//
// Bit positions count from the first byte's most significant bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bzip2 {

constexpr uint64_t BLOCK_MARKER = 0x314159265359;
constexpr uint64_t END_MARKER = 0x177245385090;
constexpr unsigned MARKER_BITS = 48;
constexpr uint64_t HEADER_BITS = 32;  // "BZh" and the digit

inline uint32_t rotateLeft(uint32_t value, unsigned count) {
    count %= 32;
    return count == 0 ? value : (value << count) | (value >> (32 - count));
}

// The block-size digit 1..9 of a stream header, or 0 when the four bytes are not one.
int headerLevel(const uint8_t* bytes, size_t size);

// Reads `count` (at most 57) bits starting at bit `position` of `bytes`; the caller makes
// sure they lie within the buffer.
uint64_t readBits(const uint8_t* bytes, uint64_t position, unsigned count);

// Appends bits to a growing byte buffer.
class BitWriter {
  public:
    uint64_t bits() const { return bits_; }
    // The bytes written so far; the last one holds bits() % 8 valid bits when not whole.
    std::vector<uint8_t>& bytes() { return bytes_; }
    // `count` (at most 32) low bits of `value`, most significant first.
    void put(uint32_t value, unsigned count);
    // Bits [from, to) of `source`.
    void append(const uint8_t* source, uint64_t from, uint64_t to);
    // Hands over the whole bytes and keeps the partial one; returns them in `out`.
    void takeWhole(std::vector<uint8_t>& out);

  private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

// Copies bits [from, to) of `source` to `target` starting at bit `at`, which lies in the
// target's first byte (0..7). The bits of that byte before `at` are kept; the rest of the
// last byte written is zero. Writes ceil((at + to - from) / 8) bytes.
void copyBits(uint8_t* target, unsigned at, const uint8_t* source, uint64_t from, uint64_t to);

// Where libbz2's own complete stream ends its blocks: the bit position of its end marker,
// found from the back (the padding is 0..7 zero bits, and the marker cannot match itself
// shifted by fewer than 48 bits). False when the buffer does not end that way.
bool findStreamEnd(const uint8_t* stream, size_t size, uint64_t& endMarkerBit);

// How libbz2's compressor fills blocks: it takes bytes through its first run-length stage
// (runs of 4..255 equal bytes become 4 bytes and a count) and closes a block when the
// stage's output reaches 100000 * level - 19 bytes, checked before each byte it takes. The
// pending run carries over into the next block. Tracking the same count tells how much
// input makes exactly one block.
class BlockFill {
  public:
    explicit BlockFill(int level);
    // Starts a new stream: empty block, no pending run.
    void reset();
    // How many of `size` bytes still fit the current block: all, or fewer when the block
    // fills; those are taken.
    size_t take(const uint8_t* data, size_t size);
    // True when the next byte would start a new block.
    bool full() const { return stored_ >= limit_; }
    // What the block still counts before it is full, the pending run taken: as many bytes
    // as fit where no byte repeats.
    size_t room() const {
        return stored_ + runLength_ < limit_ ? limit_ - stored_ - runLength_ : 0;
    }
    // Closes the current block; the pending run goes on into the next (as in libbz2).
    void nextBlock() { stored_ = 0; }
    // The length of the pending run: the last bytes taken, which libbz2 holds back from a
    // block that fills and puts into the next one.
    uint32_t pendingRun() const { return runLength_; }

    // The number of blocks libbz2 makes of `data` at `level` (0 for no data).
    static uint64_t countBlocks(const uint8_t* data, size_t size, int level);

  private:
    uint32_t limit_;
    uint32_t stored_ = 0;
    uint32_t runByte_ = 256;  // none yet
    uint32_t runLength_ = 0;
};

// Joins libbz2 streams of one block size into one stream, bit for bit, block after block.
class StreamJoiner {
  public:
    explicit StreamJoiner(int level);
    int level() const { return level_; }
    // Adds the blocks of a complete stream written by libbz2 at this level, holding
    // `blocks` blocks (BlockFill::countBlocks of its data). False when it is not such a
    // stream; nothing is added then.
    bool add(const uint8_t* stream, size_t size, uint64_t blocks);
    // Whole bytes of the joined stream so far, moved into `out` (which is cleared first).
    void takeOutput(std::vector<uint8_t>& out) { writer_.takeWhole(out); }
    // Ends the stream: end marker, combined value, padding. Then takeOutput() gives the rest.
    void finish();
    uint32_t combinedCrc() const { return combined_; }

  private:
    int level_;
    BitWriter writer_;
    uint32_t combined_ = 0;
};

// Finds block and end markers at any bit position in bytes fed in order.
class MarkerScanner {
  public:
    struct Marker {
        uint64_t bit;  // position of the marker's first bit
        bool end;      // the end marker, else a block marker
    };
    // Scans the next `size` bytes; appends each marker that ends within them, in order.
    void scan(const uint8_t* data, size_t size, std::vector<Marker>& found);
    uint64_t bytesSeen() const { return seen_; }

  private:
    uint64_t window_ = 0;  // the last eight bytes, the newest lowest
    uint64_t seen_ = 0;
};

// A stream start that decodes as one small block of its own and leaves the decoder where a
// real stream would be: `bits` long, so that `bits % 8` is what was asked for, and its block
// check value chosen, so the combined value the decoder carries on with is that value. Its
// block decodes to `outputSize` bytes, which the caller discards.
struct StreamPrefix {
    std::vector<uint8_t> bytes;  // ceil(bits / 8); the last byte's unused bits are zero
    uint64_t bits = 0;
    uint32_t outputSize = 0;
};
// False when libbz2 cannot be run (memory) or no small block gives the length wanted.
bool makeStreamPrefix(int level, unsigned bitsModulo8, uint32_t combined, StreamPrefix& out);

// Whether libbz2 decodes the block at bit `from` (its marker) the same whatever came before
// it. A prefix code that is not complete leaves code words without a symbol, and libbz2
// then reads its table entries left from earlier blocks (or never set): such a block decodes
// alike alone and in its stream only while the data avoids those words. False only when the
// block's coding tables lie within [from, to), are sound so far, and one is not complete.
bool blockDecodesAlike(const uint8_t* bytes, uint64_t from, uint64_t to);

// bzip2's own block check value (CRC-32, most significant bit first), as libbz2 computes it
// over a block's bytes.
uint32_t blockCrc(const uint8_t* data, size_t size);

}  // namespace bzip2
