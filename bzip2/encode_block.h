// Our own bzip2 compressor: one block at a time, so that blocks compressed apart (on
// different workers) join bit for bit into one standard stream.
//
// A block is made of the bytes it stands for through the initial run-length stage (runs of
// 4..255 equal bytes become four bytes and a count), the Burrows–Wheeler transform of that,
// move-to-front with zero runs coded in RUNA/RUNB, and up to six Huffman tables chosen per
// group of 50 symbols. Its bit string starts with the block marker and ends after its last
// code; the stream around blocks is "BZh" and the level digit, then the blocks, the end
// marker, the combined check value and zero bits up to a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace bzip2 {

// One compressed block.
struct EncodedBlock {
    std::vector<uint8_t> bytes;  // its bits, from the first byte's most significant bit;
                                 // the unused bits of the last byte are zero
    uint64_t bits = 0;
    uint32_t crc = 0;  // the block check value, to fold into the stream's combined one
};

// Compresses blocks at one level (1..9: blocks of at most 100000 * level bytes after the
// initial run-length stage). Keeps its working memory from one block to the next, so a
// worker holds one.
class BlockEncoder {
  public:
    explicit BlockEncoder(int level = 9);
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;

    int level() const { return level_; }

    // Compresses `size` bytes (at least one) as one block into `out`. False when they do
    // not fit one block at this level, or memory runs out.
    bool encode(const uint8_t* data, size_t size, EncodedBlock& out);

    // Compresses as much of `size` bytes (at least one) as fills one block at this level,
    // cut where blockInput() cuts, into `out`. Returns how many bytes it took; 0 when memory
    // runs out.
    size_t encodeFirst(const uint8_t* data, size_t size, EncodedBlock& out);

    // How many of the first `size` bytes of `data` fill one block at `level`: as many as
    // libbz2 puts into its first block (its initial stage's output up to 100000 * level -
    // 19 bytes), so that a stream cut this way has libbz2's blocks.
    static size_t blockInput(const uint8_t* data, size_t size, int level);

  private:
    // One block of all `size` bytes, or with `fill` of as many as fill it; the bytes taken.
    size_t compress(const uint8_t* data, size_t size, bool fill, EncodedBlock& out);
    struct Work;
    int level_;
    std::unique_ptr<Work> work_;
};

// The block check value (CRC-32, polynomial 0x04C11DB7, most significant bit first).
uint32_t encodeCrc(const uint8_t* data, size_t size);

// Appends bits to a byte buffer, most significant first. The buffer holds spare bytes
// while writing; flush() (or the destructor) trims it to what was written.
class EncodeBitWriter {
  public:
    explicit EncodeBitWriter(std::vector<uint8_t>& out) : out_(out), written_(out.size()) {}
    ~EncodeBitWriter() { flush(); }
    EncodeBitWriter(const EncodeBitWriter&) = delete;
    EncodeBitWriter& operator=(const EncodeBitWriter&) = delete;
    // `count` (at most 32) low bits of `value`.
    void put(uint32_t value, unsigned count) {
        buffer_ = (buffer_ << count) | (value & ((uint64_t{1} << count) - 1));
        pending_ += count;
        if (pending_ >= 32) {
            spill();
        }
    }
    // `bits` bits from the start of `bytes`.
    void append(const uint8_t* bytes, uint64_t bits);
    uint64_t bits() const { return written_ * 8 + pending_; }
    // Writes out what is pending, the last byte padded with zero bits.
    void flush();

    // Puts without checks or branches into room made beforehand: the bits gather at the
    // top of a word that is stored whole, eight bytes at a time, and moves on by the whole
    // bytes in it. At most three codes (of up to 18 bits) between flushes.
    class Run {
      public:
        void add(uint32_t value, unsigned count) {  // `value` has `count` bits exactly
            word_ |= uint64_t{value} << (64 - used_ - count);
            used_ += count;
        }
        void flush() {
            uint64_t bytes = word_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            bytes = __builtin_bswap64(bytes);
#endif
            std::memcpy(at_, &bytes, 8);
            at_ += used_ >> 3;
            word_ <<= used_ & ~7u;
            used_ &= 7;
        }

      private:
        friend class EncodeBitWriter;
        uint8_t* at_ = nullptr;
        uint64_t word_ = 0;
        unsigned used_ = 0;
    };
    // Room for `bytes` bytes more, made at once.
    void reserve(size_t bytes);
    // A run with room for `bytes` bytes of it.
    Run startRun(size_t bytes);
    // Takes back what the run wrote.
    void endRun(Run& run);

  private:
    void spill() {
        if (out_.size() < written_ + 4) {
            grow();
        }
        store();
    }
    // The oldest 32 pending bits, most significant first.
    void store() {
        pending_ -= 32;
        uint32_t word = static_cast<uint32_t>(buffer_ >> pending_);
        uint8_t* at = out_.data() + written_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap32(word);
        std::memcpy(at, &word, 4);
#else
        at[0] = static_cast<uint8_t>(word >> 24);
        at[1] = static_cast<uint8_t>(word >> 16);
        at[2] = static_cast<uint8_t>(word >> 8);
        at[3] = static_cast<uint8_t>(word);
#endif
        written_ += 4;
    }
    void grow();
    std::vector<uint8_t>& out_;
    size_t written_;
    uint64_t buffer_ = 0;
    unsigned pending_ = 0;
};

// A whole stream of the input, cut into blocks as blockInput() does, at the encoder's level.
// False when memory runs out.
bool encodeStream(BlockEncoder& encoder, const uint8_t* data, size_t size,
                  std::vector<uint8_t>& out);
// The same with an encoder of its own; false also when the level is not 1..9.
bool encodeStream(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out);

}  // namespace bzip2
