// One archive member's bzip2 stream decompressed on a pool of workers, and the results the
// bzip2 engine shares (piece_compressor.h compresses). Its sources and sinks are the
// decompression loop's (bzip2_decompress.h, with bzip2_io.h).
//
// Decompression finds the block markers, decodes the blocks in parallel as streams of their
// own and accepts a block only when it ends exactly at the next marker. It runs in a window
// its caller shares with other work (StreamDecoder, as the pack decoder drives it), or in one
// of its own for one whole stream (decompressParallel). A block that does not end at the
// next marker found (a marker pattern inside its data, its symbol map say) is decoded alone
// on the calling thread as far as its own end, and the blocks behind it are taken from the
// window again: a false marker costs only its own block. Where that fails too (a damaged
// block) it carries on from that block with the sequential decompression loop on an
// equivalent stream, so the output, up to the failure, and the verdict are those of
// sequential libbz2 on the whole stream. One thing libbz2 itself does
// not fix: when it finds a block corrupt while writing the block's bytes, it does not count
// the bytes of that call, so how many come before such a failure depends on the caller's
// buffers; both then fail, and agree on the bytes as far as both go.
//
// Memory stays a fixed amount per task in the window, however large the member. Nothing
// throws; the caller's source and sink are called on the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bzip2/bzip2_decompress.h"
#include "bzip2/bzip2_io.h"
#include "foundation/heap_block.h"
#include "workpool/work_pool.h"

namespace bzip2 {

const char* statusText(Status status);

// How the sequential decompression loop ended, as this engine reports it: a library error
// of BZ_MEM_ERROR is NoMemory, not Damaged.
Status statusOf(const Bzip2Result& result);

struct DecodeResult {
    Status status = Status::Ok;
    int bzError = 0;        // libbz2's code when Damaged
    uint64_t written = 0;   // bytes handed to the sink
    uint64_t consumed = 0;  // input bytes up to the end of the stream (when Ok)
    uint64_t trailing = 0;  // input bytes behind it (when Ok)
};

// The blocks a stream decoder expects in flight when the caller does not say.
constexpr size_t DEFAULT_WINDOW = 16;

struct DecodeOptions {
    size_t window = 0;                 // blocks in flight; 0: twice the pool's workers (for
                                       // decompressParallel), DEFAULT_WINDOW (for a
                                       // StreamDecoder, whose caller runs the window)
    size_t readSize = 1 << 20;         // bytes read of the stream at a time
    size_t outputPerBlock = 1u << 20;  // a worker holds this much of a block's output; the
                                       // rest is decoded when the block's turn comes
};

// Sequential libbz2 over the whole input, through the one decompression loop
// (bzip2_decompress.h): the first stream, at most `limit` bytes written, the first `skip` of
// them (written already, by our decoder) counted but not handed to `out` again. The source is
// read to its end, for `trailing`.
DecodeResult decompressSequential(Bzip2Source& in, Bzip2Sink& out, uint64_t limit,
                                  uint64_t skip = 0);

// The bytes of a stream, read again from any offset.
class RereadSource {
  public:
    virtual ~RereadSource() = default;
    // Exactly `size` bytes from `offset` into `buffer`; false when that fails.
    virtual bool readAt(uint64_t offset, uint8_t* buffer, size_t size) = 0;
};

// Bytes in memory, read again.
class MemoryBytes final : public RereadSource {
  public:
    MemoryBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit MemoryBytes(const std::vector<uint8_t>& bytes)
        : MemoryBytes(bytes.data(), bytes.size()) {}
    bool readAt(uint64_t offset, uint8_t* buffer, size_t size) override;

  private:
    const uint8_t* data_;
    size_t size_;
};

// One stream decoded block by block in a window the caller shares with other work, with
// decompressSequential's bytes and result. The caller feeds the stream's bytes in order, runs
// the tasks that makes on its pool and hands each back to take() in the order made, all on
// one thread; take() writes to the sink. The sequential fallback reads the stream again
// from where it takes over. Once done(), the tasks still to come are only dropped.
class StreamDecoder {
  public:
    struct Task {
        std::unique_ptr<WorkTask> task;
        size_t bytes;  // memory it holds at most, until it is taken
    };
    virtual ~StreamDecoder() = default;
    // The stream's next bytes; appends the tasks they make. False without memory (done()).
    virtual bool feed(const uint8_t* data, size_t size, std::vector<Task>& tasks) = 0;
    // All bytes are fed: appends the last task. False without memory.
    virtual bool finish(std::vector<Task>& tasks) = 0;
    // A task made here, once run.
    virtual void take(WorkTask& task) = 0;
    virtual bool done() const = 0;
    // When done().
    virtual const DecodeResult& result() const = 0;
};

// The memory a task of a stream at block-size `level` holds at most (StreamDecoder::Task::bytes),
// whatever its data: a window of a given size holds as many blocks of any stream.
size_t blockTaskBytes(int level, size_t outputPerBlock = DecodeOptions().outputPerBlock);

// A decoder of the `size` bytes of `input`, at most `limit` bytes written to `out`; null
// without memory. Its tasks' output buffers are options.window (the blocks the caller keeps
// in flight), each used in turn, and more only while more of its tasks are in flight.
std::unique_ptr<StreamDecoder> makeStreamDecoder(RereadSource& input, uint64_t size, Bzip2Sink& out,
                                                 uint64_t limit, const DecodeOptions& options = {});

// A sink that takes a block's decoded bytes in the block that holds them, so nothing copies
// them into its rooms: a block decoded whole, written whole, arrives this way; any other
// bytes through its rooms.
class BlockSink : public Bzip2Sink {
  public:
    // The first `size` bytes of `block`, and `check`'s value over them. The sink may move the
    // block out. False stops the work, as took() does.
    virtual bool takeBlock(HeapBlock<uint8_t>& block, size_t size, uint32_t check) = 0;
};
// A check value over a block's bytes, computed on the worker that decoded them.
using BlockCheck = uint32_t (*)(const uint8_t* data, size_t size);

// The same, writing to a BlockSink.
std::unique_ptr<StreamDecoder> makeStreamDecoder(RereadSource& input, uint64_t size, BlockSink& out,
                                                 uint64_t limit, BlockCheck check,
                                                 const DecodeOptions& options = {});

// One whole stream, the `size` bytes of `input`, decoded on `pool` (started) through a
// StreamDecoder of its own: read in steps of options.readSize, its tasks in a window of
// options.window. decompressSequential's result and bytes.
DecodeResult decompressParallel(RereadSource& input, uint64_t size, Bzip2Sink& out, uint64_t limit,
                                WorkPool& pool, const DecodeOptions& options = {});

struct CompressResult {
    Status status = Status::Ok;
    int bzError = 0;       // libbz2's code when Internal or NoMemory
    uint64_t read = 0;     // input bytes compressed
    uint64_t written = 0;  // stream bytes handed to the sink
};

}  // namespace bzip2
