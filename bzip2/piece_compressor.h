// Members compressed on a pool of workers, one after another, and handed back in order: the
// one bzip2 compressor of the tools.
//
// A member's bytes are read on the calling thread and cut into pieces of at most
// `maxPieceBytes`, each as much input as libbz2 makes one block of (BlockFill), so that the
// pieces, compressed in parallel as streams of one block, join bit for bit (StreamJoiner)
// into the stream libbz2 makes of the whole member. A member that fits one piece is one
// stream as libbz2 makes it; one whose first piece is cut short by runs of equal bytes but
// that is one block in all is compressed whole by one worker, which reads it again itself.
// Under AUTO a member whose stream would come out larger than its bytes is stored instead.
//
// The pieces of all members share one window on the pool, bounded in tasks and in bytes.
// Large pieces' buffers go round instead of being freed, each weighing its whole size until
// its piece is compressed, so the window holds a fixed number of them; a large member's
// finished pieces go to the output as soon as they are done. Each worker keeps its encoder's
// working memory from one compression to the next. Nothing throws; the output is called on
// the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/bzip2_parallel.h"
#include "workpool/work_pool.h"

namespace bzip2 {

// Input of one piece at most: runs of equal bytes shrink so much in bzip2's first stage that
// one block could take tens of megabytes.
constexpr size_t MAX_PIECE = 2u << 20;

// bzip2's bound for what it makes of `size` bytes.
constexpr size_t compressedBound(size_t size) {
    return size + size / 100 + 600;
}

// `size` bytes into one stream at `level` in `out`, of `room` bytes, with libbz2's own
// allocation: Ok with *written, NoMemory, or Internal (bzError says why; BZ_OUTBUFF_FULL when
// the room is too small). For what is compressed once and small, like a script.
CompressResult compressBuffer(int level, const void* data, size_t size, uint8_t* out, size_t room,
                              size_t* written);

// How a member is written.
enum class Packing {
    STORED,  // its bytes as they are
    BZIP2,   // one bzip2 stream
    AUTO,    // bzip2, unless the stream would be larger than the bytes: stored then
};

// A member while the compressor holds it: what it is to its caller, and its bytes read again
// from the start, by a worker or by the output.
class PieceMember {
  public:
    virtual ~PieceMember() = default;
    // A new reader of the member's bytes from the start; null when it cannot be had.
    virtual std::unique_ptr<OwnedSource> again() const = 0;
    // The member's bytes for the worker that reads a member added by addUnread(), from the
    // start; null when it cannot be opened, with `error` (an errno; 0 for want of memory).
    // Called once, on that worker. By default again().
    virtual std::unique_ptr<OwnedSource> open(int& error);
};

// The member's bytes read once, in order, on the calling thread, while it is added; each
// fill() hands the compressor the reader's own buffer.
class PieceReader : public Bzip2Source {
  public:
    virtual ~PieceReader() = default;
    // Back to `offset` for the next fill(); false when it cannot.
    virtual bool seek(uint64_t offset) = 0;
};

struct MemberSizes {
    Packing packing = Packing::BZIP2;  // STORED or BZIP2: how its bytes went out
    uint64_t unpacked = 0;             // the member's bytes
    uint64_t packed = 0;               // the bytes written for it
    uint32_t check = 0;                // the checksum of its bytes
};

// Where the compressed members go, in the order added.
class PieceOutput {
  public:
    virtual ~PieceOutput() = default;
    // A member's output starts. With `whole`, it comes in one write and its sizes are final
    // already; otherwise end() gives them. False stops the work.
    virtual bool begin(const PieceMember& member, const MemberSizes* whole) = 0;
    // Its next bytes; false stops the work.
    virtual bool write(const uint8_t* data, size_t size) = 0;
    // `bytes` more of the members' own bytes have been written out.
    virtual void progressed(uint64_t bytes) = 0;
    // The member is written. With `storeInstead` (AUTO, and its stream came out larger than
    // its bytes) the output puts the member's bytes (PieceMember::again) in place of what was
    // written for it, stored. False stops the work.
    virtual bool end(const PieceMember& member, const MemberSizes& sizes, bool storeInstead) = 0;
};

// The checksum of members' bytes, started at `start` and updated piece by piece. With
// `combine` (the sum over A then B from A's sum and B's from 0), each piece is summed from 0
// by the worker that compresses it and the sums are joined in order, off the calling thread.
struct Checksum {
    uint32_t start = 0;
    uint32_t (*update)(uint32_t sum, const void* data, size_t size) = nullptr;
    uint32_t (*combine)(uint32_t sum, uint32_t next, uint64_t nextSize) = nullptr;
};

struct PieceOptions {
    int level = 9;                         // block size in 100k, 1..9
    size_t maxPieceBytes = MAX_PIECE;      // input of one piece at most
    size_t readSize = 1 << 20;             // a stored member's pieces at most
    size_t tasksPerWorker = 64;            // the window: many tasks, for members are mostly small
                                           // and one slow block must not leave workers idle...
    size_t bytesPerWorker = 3u << 20;      // ... but no more bytes than this, a large piece
                                           // weighing maxPieceBytes until it is compressed and
                                           // its stream after (besides the encoders' working
                                           // memory, 7.6 MB per running libbz2 at level 9)
    uint64_t maxMemberBytes = UINT64_MAX;  // a member with more bytes is refused
    Checksum checksum;
    // Our own compressor (encode_block.h) for the pieces held in memory, instead of libbz2;
    // its streams are standard ones, not libbz2's bytes. A member read again by a worker
    // (runs too long to hold) still goes through libbz2.
    bool ownEncoder = false;
};

enum class PieceFault {
    NONE,
    NO_MEMORY,      // of the compressor's own
    OPEN_FAILED,    // a member added by addUnread() could not be opened (`error`)
    READ_FAILED,    // the reader failed
    SEEK_FAILED,    // the reader could not go back
    TOO_LARGE,      // the member has more than maxMemberBytes
    REREAD_FAILED,  // a worker could not read the member again (PieceMember::again)
    CHANGED,        // what a worker read again is not what was read
    LIBRARY,        // libbz2 failed (`bzError`; BZ_MEM_ERROR for its memory)
    NOT_ONE_BLOCK,  // libbz2 did not make one block of a piece
    STOPPED,        // the output stopped the work
    BAD_LEVEL,      // the level is not 1..9
};

struct PieceResult {
    PieceFault fault = PieceFault::NONE;
    int bzError = 0;
    // The member being written out when the fault came from its output side (REREAD_FAILED,
    // CHANGED, LIBRARY, NOT_ONE_BLOCK, STOPPED, and every fault of a member added by
    // addUnread()); null for the member being read. Valid until the next call.
    const PieceMember* member = nullptr;
    int error = 0;  // OPEN_FAILED: the errno
};

// A member expected to have at most this many bytes is best added by addUnread(): it makes
// one block, mostly, and one worker does all its work.
constexpr uint64_t unreadMost(int level) {
    return 100000u * static_cast<uint64_t>(level) - 19;
}

class PieceCompressor {
  public:
    PieceCompressor(WorkPool& pool, PieceOutput& output, const PieceOptions& options = {});
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    // Its buffers; false without memory.
    bool start();

    // Compresses the member whose bytes `reader` gives (`expected` of them, as far as known:
    // it only sizes buffers), handing finished members to the output whenever the window is
    // full. An empty member has no stream, whatever the packing.
    PieceResult add(std::unique_ptr<PieceMember> member, PieceReader& reader, Packing packing,
                    uint64_t expected);
    // The same for a member that a worker opens (PieceMember::open) and reads itself, so
    // that the calling thread only queues it: for a member expected to have few bytes (see
    // unreadMost). What goes wrong in the worker's reading comes back when the member's
    // turn to be written comes. One that turns out to have maxPieceBytes or more (it grew)
    // is read again and compressed on the calling thread then, as one stream of libbz2.
    PieceResult addUnread(std::unique_ptr<PieceMember> member, Packing packing, uint64_t expected);
    // Hands every member still in flight to the output.
    PieceResult drain();

  private:
    class Members;
    std::unique_ptr<Members> members_;
};

// One whole input compressed into one stream on `pool` (started) by a PieceCompressor of its
// own, as one BZIP2 member (the empty stream for no input), written to `out`.
CompressResult compressParallel(std::unique_ptr<PieceMember> member, PieceReader& in,
                                Bzip2Sink& out, WorkPool& pool, const PieceOptions& options = {});

// The same for `size` bytes in memory, handed out at most `most` at a time.
CompressResult compressParallel(const uint8_t* data, size_t size, Bzip2Sink& out, WorkPool& pool,
                                const PieceOptions& options = {}, size_t most = SIZE_MAX);

// Bytes in memory as a member and its reader; each fill gives at most `most` bytes.
class MemoryMember final : public PieceMember {
  public:
    MemoryMember(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    std::unique_ptr<OwnedSource> again() const override;

  private:
    const uint8_t* data_;
    size_t size_;
};

class MemoryReader : public PieceReader {
  public:
    MemoryReader(const uint8_t* data, size_t size, size_t most = SIZE_MAX)
        : source_(data, size, most), data_(data), size_(size), most_(most) {}
    int fill(const char** data) override { return source_.fill(data); }
    uint64_t left() const override { return source_.left(); }
    bool seek(uint64_t offset) override;
    size_t offset() const { return source_.offset(); }

  private:
    MemorySource source_;
    const uint8_t* data_;
    size_t size_;
    size_t most_;
};

}  // namespace bzip2
