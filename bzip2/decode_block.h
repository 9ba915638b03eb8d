// Our own decoder of one bzip2 block, for the archive tool; the stub keeps libbz2.
//
// A block is read from the bit behind its 48-bit marker: check value, randomised flag,
// origin pointer, symbol map, selectors, coding tables, then Huffman-coded move-to-front
// symbols up to the end-of-block symbol. Its verdicts are libbz2's: the same fields are read
// at the same widths and checked at the same bit, so a cut stream is cut short exactly where
// libbz2 waits for more input, and damage is found where libbz2 finds it.
//
// What libbz2 decodes from state it does not set for the block is not decided here: a code
// word that a prefix code which is not complete leaves without a symbol, a block whose last
// four bytes complete a run (libbz2 reads its count from past the block's end; no encoder
// ends a block so). The caller hands such a block to libbz2.
//
// One decoder is kept per worker; its buffers are allocated once, for the largest block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bzip2 {

enum class BlockStatus {
    Ok,         // decoded up to its end-of-block symbol; output() gives its bytes
    Damaged,    // libbz2 refuses it (BZ_DATA_ERROR)
    CutShort,   // the bits end inside it
    Undecided,  // libbz2 would decode it from state this block does not set
    NoMemory,
};

// The final run-length stage over a block's walked bytes, taken out in pieces: four equal
// bytes and a count of more of them. A copy of its state with the same bytes elsewhere
// (rebase) goes on from where the copy was taken.
class RunLengthOutput {
  public:
    void reset(const uint8_t* walk, uint32_t length);
    // Up to `room` next bytes into `out`, their count; 0 once all are out. Without `check`
    // the check value is not carried on (the bytes were checked once already).
    size_t write(uint8_t* out, size_t room, bool check = true);
    bool done() const { return owed_ == 0 && next_ >= length_; }
    // The check value of the bytes written so far.
    uint32_t crc() const { return ~crc_; }
    void rebase(const uint8_t* walk) { walk_ = walk; }

  private:
    const uint8_t* walk_ = nullptr;
    uint32_t length_ = 0;
    // The next walked byte, the copies still owed, the run so far.
    uint32_t next_ = 0;
    uint32_t owed_ = 0;
    uint32_t runByte_ = 256;
    uint32_t runLength_ = 0;
    uint32_t crc_ = 0xFFFFFFFFu;
};

class BlockDecoder {
  public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Decodes the block whose fields start at bit `from` of `data` (the bit behind its
    // marker); bits at `end` and behind it (end <= 8 * size) are never read. `level` is the
    // stream's block-size digit, 1..9.
    BlockStatus decode(const uint8_t* data, size_t size, uint64_t from, uint64_t end, int level);

    // After Ok: the bit behind the end-of-block symbol, and the check value the block holds.
    uint64_t endBit() const { return endBit_; }
    uint32_t storedCrc() const { return storedCrc_; }
    // Symbols of the block before the final run-length stage (its length in that stage),
    // and the bytes it decodes to.
    uint32_t blockLength() const { return length_; }
    uint64_t outputSize() const { return outputSize_; }

    // The block's bytes, from the start: up to `room` next ones into `out`, their count;
    // 0 once all are out. The check value of what was written so far is crc().
    size_t output(uint8_t* out, size_t room) { return output_.write(out, room); }
    bool outputDone() const { return output_.done(); }
    uint32_t crc() const { return output_.crc(); }
    // Starts the output over (for a second reader of the same block).
    void rewindOutput() { output_.reset(walk_, length_); }
    // The output's state, and the walked bytes it reads, to go on with elsewhere.
    const RunLengthOutput& outputState() const { return output_; }
    const uint8_t* walked() const { return walk_; }

  private:
    struct Tables;
    BlockStatus readBlock(const uint8_t* data, size_t size, uint64_t from, uint64_t end, int level);
    void invert();
    bool walkInParallel();
    static constexpr unsigned WALKERS = 16;
    static constexpr uint32_t CHUNK = 4096;
    bool measureOutput();
    void derandomise();

    std::unique_ptr<Tables> tables_;
    uint32_t* tt_ = nullptr;   // 100000 * 9 entries: symbol in the low byte, link above
    uint8_t* walk_ = nullptr;  // the block's bytes before the final run-length stage
    uint8_t* pool_ = nullptr;  // the parallel walk's pieces
    uint16_t* chunkNext_ = nullptr;
    uint32_t chunkCount_ = 0;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    uint32_t origin_ = 0;
    uint32_t storedCrc_ = 0;
    uint64_t endBit_ = 0;
    uint64_t outputSize_ = 0;
    RunLengthOutput output_;
};

// This thread's own decoder: a worker's buffers serve every block it takes.
BlockDecoder& threadDecoder();

// bzip2's check value (CRC-32, most significant bit first) carried on over `size` bytes;
// start with 0xFFFFFFFF and complement at the end.
uint32_t crcUpdate(uint32_t reg, const uint8_t* data, size_t size);

}  // namespace bzip2
