#include "bzip2/piece_compressor.h"

#include <bzlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_testing.h"
#include "bzip2/encode_block.h"
#include "foundation/heap_block.h"

namespace bzip2 {
namespace {

std::atomic<size_t> mostBuffers{0};

void notePieceBuffers(size_t count) {
    size_t most = mostBuffers.load(std::memory_order_relaxed);
    while (count > most && !mostBuffers.compare_exchange_weak(most, count)) {
    }
}

// Pieces whose buffers are taken from the compressor's kept ones.
constexpr size_t KEPT_FROM = 256u << 10;
// Streams of large pieces are allocated at least this size; see encodeOwn.
constexpr size_t MAPPED_STREAM = 512u << 10;
// The weight of a task of much work: half a block of input or more.
constexpr size_t LONG_WORK = 2 * (450u << 10);

// Ends a bzip2 compression at every exit.
struct CompressorEnd {
    bz_stream* stream = nullptr;
    ~CompressorEnd() {
        if (stream != nullptr) {
            BZ2_bzCompressEnd(stream);
        }
    }
};

// What BZ2_bzBuffToBuffCompress does, on `stream` (zeroed, its allocator chosen): `size`
// bytes into one stream in `out`, of at most `room` bytes. BZ_STREAM_END with *written,
// BZ_FINISH_OK when the room is too small, or libbz2's error.
int compressInto(bz_stream& stream, int level, const void* data, size_t size, uint8_t* out,
                 size_t room, size_t* written) {
    int rc = BZ2_bzCompressInit(&stream, level, 0, 0);
    if (rc != BZ_OK) {
        return rc;
    }
    CompressorEnd end{&stream};
    stream.next_in = const_cast<char*>(static_cast<const char*>(data));
    stream.avail_in = static_cast<unsigned int>(size);
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = static_cast<unsigned int>(room);
    do {
        rc = BZ2_bzCompress(&stream, BZ_FINISH);
    } while (rc == BZ_FINISH_OK && stream.avail_out != 0);
    *written = room - stream.avail_out;
    return rc;
}

// Buffers of one size that the calling thread hands out and it or a worker takes back, so
// that they are allocated once.
class KeptBuffers {
  public:
    // With `resident`, each buffer is touched whole when allocated: the memory the buffers
    // hold is then their number times their size, not what the longest pieces they happened
    // to take have touched, so it does not grow with the data once they are all in use.
    KeptBuffers(size_t size, bool resident) : size_(size), resident_(resident) {}
    HeapBlock<uint8_t> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            HeapBlock<uint8_t> block = allocateBlock<uint8_t>(size_);
            if (block != nullptr) {
                if (resident_) {
                    std::memset(block.get(), 0, size_);
                }
                notePieceBuffers(++made_);
            }
            return block;
        }
        HeapBlock<uint8_t> block = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    // Makes buffers until `count` have been made, so that a long member has all the window
    // can hold from its start (false only for want of memory, which take() meets again).
    bool make(size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            while (made_ < count) {
                HeapBlock<uint8_t> block = allocateBlock<uint8_t>(size_);
                if (block == nullptr) {
                    return false;
                }
                if (resident_) {
                    std::memset(block.get(), 0, size_);
                }
                free_.push_back(std::move(block));
                notePieceBuffers(++made_);
            }
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    void give(HeapBlock<uint8_t> block) {
        if (block == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            free_.push_back(std::move(block));
        } catch (const std::exception&) {
            // Not kept: freed with `block`.
        }
    }

  private:
    size_t size_;
    bool resident_;
    size_t made_ = 0;  // the resident ones allocated
    std::mutex mutex_;
    std::vector<HeapBlock<uint8_t>> free_;
};

// libbz2's working memory (about 7.6 MB at level 9), kept by each worker thread from one
// compression to the next: allocating and touching it afresh for every small file costs
// more than compressing the file, and the page faults of many threads contend in the kernel.
class KeptBlocks {
  public:
    ~KeptBlocks() {
        for (Block& block : blocks_) {
            std::free(block.data);
        }
    }
    void* take(size_t size) {
        for (Block& block : blocks_) {
            if (!block.used && block.data != nullptr && block.size == size) {
                block.used = true;
                return block.data;
            }
        }
        void* data = std::malloc(size);
        if (data == nullptr) {
            return nullptr;
        }
        for (Block& block : blocks_) {
            if (block.data == nullptr) {
                block = Block{data, size, true};
                return data;
            }
        }
        // No room to keep it: one of another size goes.
        for (Block& block : blocks_) {
            if (!block.used) {
                std::free(block.data);
                block = Block{data, size, true};
                return data;
            }
        }
        return data;  // freed when given back
    }
    void give(void* data) {
        for (Block& block : blocks_) {
            if (block.data == data) {
                block.used = false;
                return;
            }
        }
        std::free(data);
    }

  private:
    struct Block {
        void* data = nullptr;
        size_t size = 0;
        bool used = false;
    };
    Block blocks_[6];
};

thread_local KeptBlocks keptBlocks;

void* takeKept(void*, int count, int size) {
    return keptBlocks.take(static_cast<size_t>(count) * static_cast<size_t>(size));
}
void giveKept(void*, void* data) {
    keptBlocks.give(data);
}

// Sets up `stream` (zeroed) to compress with the calling thread's kept memory.
void startCompressor(bz_stream& stream) {
    stream.bzalloc = takeKept;
    stream.bzfree = giveKept;
}

// Our own encoder and the buffer of its stream, one of each per worker thread, kept from one
// piece to the next.
BlockEncoder* workerEncoder(int level) {
    thread_local std::unique_ptr<BlockEncoder> encoder;
    if (encoder == nullptr || encoder->level() != level) {
        encoder.reset(new (std::nothrow) BlockEncoder(level));
    }
    return encoder.get();
}
std::vector<uint8_t>& workerStream() {
    thread_local std::vector<uint8_t> stream;
    return stream;
}

// The worker's stream buffer for our own encoder for `size` bytes. For a large piece it is
// made resident with room for the largest stream of one block: so the worker's memory is the
// same whatever the blocks it meets later, instead of growing with the first one that is hard
// to compress. Small members leave it as small as they are.
std::vector<uint8_t>* ownWorkerStream(int level, size_t size) {
    std::vector<uint8_t>& stream = workerStream();
    const size_t largest = compressedBound(100000 * static_cast<size_t>(level));
    const size_t room = largest + largest / 8 + 8192;  // and what its writer grows by
    if (size >= KEPT_FROM && stream.capacity() < room) {
        try {
            stream.clear();
            stream.resize(room);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return &stream;
}

uint32_t checksumOf(const Checksum& checksum, uint32_t sum, const void* data, size_t size) {
    return checksum.update != nullptr ? checksum.update(sum, data, size) : sum;
}

// One piece of work: a whole member, a piece of a larger one, or bytes stored as they are.
struct PieceTask : WorkTask {
    enum class Kind {
        WHOLE,   // the whole member: one stream as libbz2 makes it
        BLOCK,   // one block of a larger member, as a stream of its own for the join
        COPY,    // stored bytes; no work
        STREAM,  // the whole member as one block, read by the worker (runs too long to hold)
        UNREAD,  // a small member that the worker reads itself; WHOLE once it has run
    };
    Kind kind = Kind::COPY;
    int level = 9;
    bool ownEncoder = false;
    bool mayStore = false;  // WHOLE under AUTO
    HeapBlock<uint8_t> input;
    size_t inputSize = 0;
    HeapBlock<uint8_t> output;  // given with the task when it is a kept buffer
    size_t outputCapacity = 0;
    size_t outputSize = 0;
    bool keptBuffers = false;            // the input comes from the compressor's kept buffers:
    KeptBuffers* keptInputs = nullptr;   // these
    bool keptOutput = false;             // and so does the output (libbz2's room):
    KeptBuffers* keptOutputs = nullptr;  // these
    bool shed = false;                   // run: only the stream is held, outputSize bytes
    bool stored = false;                 // the input is written as it is
    uint64_t progress = 0;               // member bytes it stands for, reported once it is written
    int bzError = BZ_OK;
    // The member's first and last pieces carry what the writing side needs of it.
    std::unique_ptr<PieceMember> member;  // first piece
    Packing packing = Packing::BZIP2;     // first piece
    bool last = false;
    uint64_t unpacked = 0;  // last piece: the member's size and checksum
    uint32_t crc = 0;       // the checksum when not joined from pieces; STREAM's in any case
    // The piece's own sum from 0, for Checksum::combine; summed by the worker when asked.
    bool sumOnWorker = false;
    uint32_t pieceCrc = 0;
    // STREAM: what the worker read.
    Checksum checksum;
    uint64_t streamRead = 0;
    uint32_t streamCrc = 0;
    // UNREAD: what went wrong, if anything, when it did not become WHOLE.
    size_t unreadLimit = 0;  // it has fewer bytes than this, or goes back to the calling thread
    int openError = 0;       // it could not be opened (an errno; -1: no memory)
    bool readFailed = false;
    bool notOneBlock = false;  // libbz2 made more than one block of a piece

    void run() override {
        if (kind == Kind::UNREAD) {
            readAndCompress();
            return;
        }
        compress();
    }

    void compress() {
        if (sumOnWorker) {
            pieceCrc = checksumOf(checksum, 0, input.get(), inputSize);
        }
        if (kind == Kind::COPY) {
            return;
        }
        if (kind == Kind::STREAM) {
            compressStream();
            return;
        }
        if (inputSize == 0) {
            return;  // an empty member has no stream, whatever the packing
        }
        // Under AUTO, output that ends past the input size is not worth having.
        size_t room = mayStore ? inputSize : compressedBound(inputSize);
        if (ownEncoder) {
            // Its stream is copied out of the worker's buffer at its size.
            encodeOwn(room);
            if (bzError == BZ_OK && !stored) {
                shedInput();
            }
            return;
        }
        if (output == nullptr) {
            output = allocateBlock<uint8_t>(room);
        } else if (room > outputCapacity) {
            room = outputCapacity;  // a kept buffer: compressedBound of the largest piece
        }
        if (output == nullptr) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        // With the worker's kept memory.
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        startCompressor(stream);
        int rc =
            compressInto(stream, level, input.get(), inputSize, output.get(), room, &outputSize);
        if (rc == BZ_FINISH_OK && mayStore) {
            output.reset();  // the output buffer is full: bigger than the input
            stored = true;
            return;
        }
        if (rc != BZ_STREAM_END) {
            bzError = rc < 0 ? rc : BZ_OUTBUFF_FULL;
            outputSize = 0;
            return;
        }
        shedInput();
    }

    size_t weightAfterRun() const override { return shed ? outputSize : SIZE_MAX; }

    // The input is not written once it is compressed: only the stream is held until it goes
    // out, so the window counts the piece at its output size and the pool works on past a
    // slow piece. Kept buffers go back at once, the stream copied out of them.
    void shedInput() {
        if (keptOutput) {
            HeapBlock<uint8_t> exact = allocateBlock<uint8_t>(outputSize);
            if (exact == nullptr) {
                return;  // held as it is, weighed as submitted
            }
            std::memcpy(exact.get(), output.get(), outputSize);
            keptOutputs->give(std::move(output));
            output = std::move(exact);
            keptOutput = false;
        }
        if (keptBuffers) {
            keptInputs->give(std::move(input));
            keptBuffers = false;
        } else if (ownEncoder) {
            input.reset();  // the output has its size already
        } else {
            input.reset();
            void* smaller = std::realloc(output.get(), outputSize != 0 ? outputSize : 1);
            if (smaller != nullptr) {
                output.release();
                output.reset(static_cast<uint8_t*>(smaller));
            }
        }
        shed = true;
    }

    // The piece through our own compressor, with the worker's own encoder and buffer, into
    // an output of the stream's size; `room` at most.
    void encodeOwn(size_t room) {
        BlockEncoder* encoder = workerEncoder(level);
        std::vector<uint8_t>* stream = ownWorkerStream(level, inputSize);
        if (encoder == nullptr || stream == nullptr ||
            !encodeStream(*encoder, input.get(), inputSize, *stream)) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        if (stream->size() > room) {
            if (mayStore) {
                stored = true;  // bigger than the input
                return;
            }
            bzError = BZ_OUTBUFF_FULL;
            return;
        }
        // A large piece's stream is allocated at least MAPPED_STREAM bytes, so that a heap
        // that maps blocks of that size (as tvx create has it) gives it back whole when it is
        // written, instead of leaving a hole in the worker's heap; only what is written of it
        // is resident.
        output = allocateBlock<uint8_t>(
            keptBuffers && stream->size() < MAPPED_STREAM ? MAPPED_STREAM : stream->size());
        if (output == nullptr) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        std::memcpy(output.get(), stream->data(), stream->size());
        outputSize = stream->size();
    }

    // UNREAD: the member read whole, cut into blocks as the calling thread cuts a larger
    // one, each compressed and the streams joined, or compressed whole when it is one: the
    // stream a member makes that comes through add(). Fewer than `unreadLimit` bytes, or
    // left to the calling thread.
    void readAndCompress() {
        std::unique_ptr<OwnedSource> source = member->open(openError);
        if (source == nullptr) {
            openError = openError != 0 ? openError : -1;
            return;
        }
        size_t capacity = inputSize < unreadLimit ? inputSize + 1 : unreadLimit;
        input = allocateBlock<uint8_t>(capacity);
        size_t size = 0;
        for (;;) {
            if (input == nullptr) {
                bzError = BZ_MEM_ERROR;
                return;
            }
            const char* data = nullptr;
            int got = source->left() != 0 ? source->fill(&data) : 0;
            if (got < 0) {
                readFailed = true;
                input.reset();
                return;
            }
            if (got == 0) {
                break;
            }
            auto count = static_cast<size_t>(got);
            if (count >= unreadLimit - size) {
                input.reset();  // it grew: the calling thread takes it
                return;
            }
            if (size + count > capacity) {
                // It grew since it was found.
                capacity = size + count < unreadLimit / 2 ? 2 * (size + count) : unreadLimit;
                auto* grown = static_cast<uint8_t*>(std::realloc(input.get(), capacity));
                if (grown == nullptr) {
                    input.reset();
                    continue;
                }
                input.release();
                input.reset(grown);
            }
            std::memcpy(input.get() + size, data, count);
            size += count;
        }
        source.reset();
        inputSize = size;
        unpacked = size;
        progress = size;
        if (checksum.combine != nullptr) {
            pieceCrc = checksumOf(checksum, 0, input.get(), size);
        } else {
            crc = checksumOf(checksum, checksum.start, input.get(), size);
        }
        if (packing == Packing::STORED) {
            stored = true;
            kind = Kind::WHOLE;
            return;
        }
        BlockFill fill(level);
        size_t taken = fill.take(input.get(), size);
        if (taken == size) {
            kind = Kind::WHOLE;
            mayStore = packing == Packing::AUTO;
            compress();
            return;
        }
        try {
            joinBlocks(fill, taken);
        } catch (const std::exception&) {
            bzError = BZ_MEM_ERROR;
        }
    }

    // The blocks of the member's `inputSize` bytes, the first ending at `taken` (full), as
    // pieces each of one stream, joined; stored instead under AUTO when that is smaller.
    void joinBlocks(BlockFill& fill, size_t taken) {
        StreamJoiner joiner(level);
        size_t start = 0;
        for (size_t at = taken;;) {
            bool end = at == inputSize;
            // As the calling thread cuts: the pending run goes into the next block.
            size_t stop = end ? inputSize : at - fill.pendingRun();
            const uint8_t* stream = nullptr;
            size_t streamSize = 0;
            int rc = streamOfBlock(input.get() + start, stop - start, &stream, &streamSize);
            if (rc != BZ_OK) {
                bzError = rc;
                return;
            }
            if (!joiner.add(stream, streamSize, 1)) {
                notOneBlock = true;
                return;
            }
            if (end) {
                break;
            }
            fill.nextBlock();
            start = stop;
            at += fill.take(input.get() + at, inputSize - at);
        }
        joiner.finish();
        std::vector<uint8_t> joined;
        joiner.takeOutput(joined);
        kind = Kind::WHOLE;
        if (packing == Packing::AUTO && joined.size() > inputSize) {
            stored = true;
            return;
        }
        output = allocateBlock<uint8_t>(joined.size());
        if (output == nullptr) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        std::memcpy(output.get(), joined.data(), joined.size());
        outputSize = joined.size();
        input.reset();
        shed = true;
    }

    // `size` bytes as a stream of one block, in a buffer of the worker's own that stays until
    // its next call: BZ_OK, or libbz2's error.
    int streamOfBlock(const uint8_t* data, size_t size, const uint8_t** stream,
                      size_t* streamSize) {
        std::vector<uint8_t>& bytes = workerStream();
        if (ownEncoder) {
            BlockEncoder* encoder = workerEncoder(level);
            if (encoder == nullptr || ownWorkerStream(level, size) == nullptr ||
                !encodeStream(*encoder, data, size, bytes)) {
                return BZ_MEM_ERROR;
            }
        } else {
            bytes.resize(compressedBound(size));
            bz_stream libbz2;
            std::memset(&libbz2, 0, sizeof libbz2);
            startCompressor(libbz2);
            size_t written = 0;
            int rc = compressInto(libbz2, level, data, size, bytes.data(), bytes.size(), &written);
            if (rc != BZ_STREAM_END) {
                return rc < 0 ? rc : BZ_OUTBUFF_FULL;
            }
            bytes.resize(written);
        }
        *stream = bytes.data();
        *streamSize = bytes.size();
        return BZ_OK;
    }

    // Streams the member, read again, through libbz2 into `output`, which grows.
    void compressStream() {
        errno = 0;
        std::unique_ptr<OwnedSource> source = member->again();
        if (source == nullptr) {
            // Its buffer is memory like the rest of the task's.
            bzError = errno == ENOMEM ? BZ_MEM_ERROR : BZ_IO_ERROR;
            return;
        }
        size_t room = compressedBound(100000 * static_cast<size_t>(level));
        output = allocateBlock<uint8_t>(room);
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        startCompressor(stream);
        if (output == nullptr || BZ2_bzCompressInit(&stream, level, 0, 0) != BZ_OK) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        CompressorEnd end{&stream};
        streamCrc = checksum.start;
        for (bool atEnd = false; !atEnd;) {
            const char* data = nullptr;
            int got = source->left() != 0 ? source->fill(&data) : 0;
            if (got < 0) {
                bzError = BZ_IO_ERROR;
                return;
            }
            atEnd = got == 0;
            streamRead += static_cast<uint64_t>(got);
            streamCrc = checksumOf(checksum, streamCrc, data, static_cast<size_t>(got));
            stream.next_in = const_cast<char*>(data);
            stream.avail_in = static_cast<unsigned int>(got);
            for (;;) {
                if (outputSize == room) {
                    auto* grown = static_cast<uint8_t*>(std::realloc(output.get(), 2 * room));
                    if (grown == nullptr) {
                        bzError = BZ_MEM_ERROR;
                        return;
                    }
                    output.release();
                    output.reset(grown);
                    room *= 2;
                }
                stream.next_out = reinterpret_cast<char*>(output.get() + outputSize);
                stream.avail_out = static_cast<unsigned int>(room - outputSize);
                int rc = BZ2_bzCompress(&stream, atEnd ? BZ_FINISH : BZ_RUN);
                outputSize = room - stream.avail_out;
                if (rc < 0) {
                    bzError = rc;
                    return;
                }
                if (rc == BZ_STREAM_END || (!atEnd && stream.avail_in == 0)) {
                    break;
                }
            }
        }
    }
};

}  // namespace

// The members on their way through the pool: read and cut into pieces on the calling
// thread, compressed by the workers, handed to the output in order by the calling thread.
class PieceCompressor::Members {
  public:
    Members(WorkPool& pool, PieceOutput& output, const PieceOptions& options)
        : output_(output),
          options_(options),
          maxPiece_(options.maxPieceBytes != 0 ? options.maxPieceBytes : MAX_PIECE),
          readSize_(options.readSize != 0 ? options.readSize : 1 << 20),
          keptInputs_(maxPiece_, true),
          keptOutputs_(compressedBound(maxPiece_), false),
          windowBytes_(options.bytesPerWorker * pool.workers()),
          queue_(pool, options.tasksPerWorker * pool.workers(), windowBytes_),
          joiner_(options.level) {}

    bool start() { return true; }

    PieceResult add(std::unique_ptr<PieceMember> member, PieceReader& reader, Packing packing,
                    uint64_t expected) {
        if (options_.level < 1 || options_.level > 9) {
            return fault(PieceFault::BAD_LEVEL);
        }
        return read(std::move(member), reader, packing, expected);
    }

    PieceResult addUnread(std::unique_ptr<PieceMember> member, Packing packing, uint64_t expected) {
        if (options_.level < 1 || options_.level > 9) {
            return fault(PieceFault::BAD_LEVEL);
        }
        auto task = std::unique_ptr<PieceTask>(new (std::nothrow) PieceTask);
        if (task == nullptr) {
            return fault(PieceFault::NO_MEMORY);
        }
        task->kind = PieceTask::Kind::UNREAD;
        task->unreadLimit = maxPiece_;
        task->inputSize = expected < maxPiece_ ? static_cast<size_t>(expected) : maxPiece_;
        task->level = options_.level;
        task->ownEncoder = options_.ownEncoder;
        task->checksum = options_.checksum;
        task->member = std::move(member);
        task->packing = packing;
        task->last = true;
        return submit(std::move(task));
    }

    // Writes every piece still in flight.
    PieceResult drain() {
        while (!queue_.empty()) {
            PieceResult result = writeNext();
            if (result.fault != PieceFault::NONE) {
                return result;
            }
        }
        return {};
    }

  private:
    static PieceResult fault(PieceFault fault, int bzError = 0,
                             const PieceMember* member = nullptr) {
        return {fault, bzError, member};
    }

    // The reader's next bytes once those it gave are used up; false when reading fails.
    bool stage(PieceReader& reader) {
        if (next_ < staged_ || ended_) {
            return true;
        }
        const char* data = nullptr;
        int got = reader.left() != 0 ? reader.fill(&data) : 0;
        if (got < 0) {
            return false;
        }
        staging_ = reinterpret_cast<const uint8_t*>(data);
        next_ = 0;
        staged_ = static_cast<size_t>(got);
        ended_ = got == 0;
        return true;
    }

    // Cuts the member into pieces and hands them to the pool, writing finished ones whenever
    // the window is full. `expected` (the size the member had when opened) only sizes
    // buffers.
    PieceResult read(std::unique_ptr<PieceMember> member, PieceReader& reader, Packing packing,
                     uint64_t expected) {
        const bool compress = packing != Packing::STORED;
        const Checksum& checksum = options_.checksum;
        BlockFill fill(options_.level);
        carried_ = 0;
        next_ = staged_ = 0;
        ended_ = false;
        uint64_t total = 0;
        uint32_t crc = checksum.start;
        if (compress && expected / maxPiece_ >= 2) {
            // As many kept buffers as the window holds of its pieces (and the one being read),
            // or as it has pieces at least: the same whatever its length once it is long.
            uint64_t pieces = expected / maxPiece_;
            uint64_t most = windowBytes_ / maxPiece_ + 1;
            keptInputs_.make(static_cast<size_t>(pieces < most ? pieces : most));
        }
        for (bool first = true;; first = false) {
            auto task = std::unique_ptr<PieceTask>(new (std::nothrow) PieceTask);
            if (task == nullptr) {
                return fault(PieceFault::NO_MEMORY);
            }
            size_t limit = compress ? maxPiece_ : readSize_;
            uint64_t left = expected > total ? expected - total : 0;
            size_t capacity = left + 1 < limit ? static_cast<size_t>(left + 1) : limit;
            if (capacity >= KEPT_FROM) {
                // Buffers of large pieces go round: allocated and freed by different threads
                // they would fragment the heap, and the resident set would grow with the file.
                capacity = maxPiece_;
                task->input = keptInputs_.take();
                task->keptBuffers = true;
                task->keptInputs = &keptInputs_;
                if (compress && !options_.ownEncoder) {
                    // libbz2 compresses into room given beforehand.
                    task->output = keptOutputs_.take();
                    task->outputCapacity = compressedBound(maxPiece_);
                    task->keptOutput = true;
                    task->keptOutputs = &keptOutputs_;
                    if (task->output == nullptr) {
                        task->input.reset();
                    }
                }
            } else {
                task->input = allocateBlock<uint8_t>(capacity);
            }
            if (task->input == nullptr) {
                return fault(PieceFault::NO_MEMORY);
            }
            size_t size = 0;
            if (carried_ != 0) {
                if (capacity < carried_) {
                    capacity = carried_;  // the file shrank since it was opened
                    task->input.reset(static_cast<uint8_t*>(std::malloc(capacity)));
                    if (task->input == nullptr) {
                        return fault(PieceFault::NO_MEMORY);
                    }
                }
                std::memcpy(task->input.get(), carry_, carried_);
                size = carried_;
                carried_ = 0;
            }
            while (size < limit && !(compress && fill.full())) {
                if (!stage(reader)) {
                    return fault(PieceFault::READ_FAILED);
                }
                if (ended_) {
                    break;
                }
                size_t offer = staged_ - next_ < limit - size ? staged_ - next_ : limit - size;
                if (compress) {
                    offer = fill.take(staging_ + next_, offer);
                }
                if (size + offer > capacity) {
                    // The file grew since it was opened.
                    capacity = size + offer < limit / 2 ? 2 * (size + offer) : limit;
                    auto* grown = static_cast<uint8_t*>(std::realloc(task->input.get(), capacity));
                    if (grown == nullptr) {
                        return fault(PieceFault::NO_MEMORY);
                    }
                    task->input.release();
                    task->input.reset(grown);
                }
                std::memcpy(task->input.get() + size, staging_ + next_, offer);
                size += offer;
                next_ += offer;
            }
            // Whether the member ends here: look ahead when the piece ended full.
            if (!stage(reader)) {
                return fault(PieceFault::READ_FAILED);
            }
            bool last = ended_;
            const bool full = compress && fill.full();
            if (full && !last) {
                // As libbz2 does when a block fills, the pending run goes into the next
                // block: so the joined stream is the one libbz2 makes of the whole member.
                carried_ = fill.pendingRun();
                size -= carried_;
                std::memcpy(carry_, task->input.get() + size, carried_);
                fill.nextBlock();
            }
            total += size;
            if (total > options_.maxMemberBytes) {
                return fault(PieceFault::TOO_LARGE);
            }
            const bool cutShort = first && compress && !last && !full;
            if (checksum.combine == nullptr) {
                crc = checksumOf(checksum, crc, task->input.get(), size);
            } else if (cutShort) {
                // The scan below goes on from this piece's sum.
                task->pieceCrc = checksumOf(checksum, 0, task->input.get(), size);
                crc = checksum.combine(checksum.start, task->pieceCrc, size);
            } else {
                task->sumOnWorker = true;
                task->checksum = checksum;
            }
            task->inputSize = size;
            task->level = options_.level;
            task->ownEncoder = options_.ownEncoder;
            bool oneBlock = false;
            if (cutShort) {
                // Cut short by runs: the member may still be one block, which must stay the
                // stream libbz2 makes of it.
                PieceResult scan = scanOneBlock(reader, fill, total, crc, oneBlock);
                if (scan.fault != PieceFault::NONE) {
                    return scan;
                }
                last = oneBlock;
            }
            if (!full) {
                fill.reset();  // cut short by runs: the next piece is a stream of its own
            }
            task->progress = oneBlock ? total : size;
            if (oneBlock) {
                task->kind = PieceTask::Kind::STREAM;
                task->input.reset();
                task->inputSize = 0;
                task->sumOnWorker = false;
                task->checksum = checksum;
            } else if (!compress) {
                task->kind = PieceTask::Kind::COPY;
            } else if (first && last) {
                task->kind = PieceTask::Kind::WHOLE;
                task->mayStore = packing == Packing::AUTO;
            } else {
                task->kind = PieceTask::Kind::BLOCK;
            }
            if (first) {
                task->member = std::move(member);
                task->packing = packing;
            }
            task->last = last;
            task->unpacked = total;
            task->crc = crc;
            PieceResult result = submit(std::move(task));
            if (result.fault != PieceFault::NONE || last) {
                return result;
            }
            result = writeReady();
            if (result.fault != PieceFault::NONE) {
                return result;
            }
        }
    }

    // Reads on through the first block of a member whose first piece was cut short, counting
    // the size and checksum. When the member ends within the block, `oneBlock` is set and
    // the totals are the member's; otherwise the reader goes back to where the piece ended
    // and the totals stay as they were.
    PieceResult scanOneBlock(PieceReader& reader, BlockFill& fill, uint64_t& total, uint32_t& crc,
                             bool& oneBlock) {
        const uint64_t pieceEnd = total;
        uint64_t scanned = total;
        uint32_t scannedCrc = crc;
        oneBlock = false;
        for (;;) {
            if (!stage(reader)) {
                return fault(PieceFault::READ_FAILED);
            }
            if (ended_) {
                oneBlock = true;
                break;
            }
            if (fill.full()) {
                break;
            }
            size_t taken = fill.take(staging_ + next_, staged_ - next_);
            scannedCrc = checksumOf(options_.checksum, scannedCrc, staging_ + next_, taken);
            scanned += taken;
            next_ += taken;
            if (scanned > options_.maxMemberBytes) {
                return fault(PieceFault::TOO_LARGE);
            }
        }
        if (oneBlock) {
            total = scanned;
            crc = scannedCrc;
            return {};
        }
        if (!reader.seek(pieceEnd)) {
            return fault(PieceFault::SEEK_FAILED);
        }
        next_ = staged_ = 0;
        ended_ = false;
        return {};
    }

    PieceResult submit(std::unique_ptr<PieceTask> task) {
        // A piece in a kept buffer weighs the buffer, whatever it holds this time: the window
        // then holds a fixed number of them, and the kept buffers are as many, whatever the
        // data. Once compressed, a piece weighs its stream.
        size_t weight = task->kind == PieceTask::Kind::STREAM
                            ? compressedBound(100000 * static_cast<size_t>(task->level))
                        : task->keptBuffers                   ? maxPiece_
                        : task->kind == PieceTask::Kind::COPY ? task->inputSize
                                                              : 2 * task->inputSize;
        // Long work first, where the window lets it: blocks that would start last finish
        // last, after every other worker has run out of work.
        unsigned priority = task->kind == PieceTask::Kind::STREAM ||
                                    (task->kind != PieceTask::Kind::COPY && weight >= LONG_WORK)
                                ? 1
                                : 0;
        while (!queue_.waitForRoom(weight)) {
            PieceResult result = writeNext();
            if (result.fault != PieceFault::NONE) {
                return result;
            }
        }
        if (!queue_.submit(std::move(task), weight, priority)) {
            return fault(PieceFault::NO_MEMORY);
        }
        return {};
    }

    // Writes what is done up to the first piece still in work: the streams waiting to be
    // written are then only those behind a piece being compressed, not as many as the
    // window holds.
    PieceResult writeReady() {
        while (queue_.nextReady()) {
            PieceResult result = writeNext();
            if (result.fault != PieceFault::NONE) {
                return result;
            }
        }
        return {};
    }

    bool put(const uint8_t* data, size_t size) {
        packed_ += size;
        return output_.write(data, size);
    }

    // Hands the oldest piece in flight to the output once it is done.
    PieceResult writeNext() {
        std::unique_ptr<WorkTask> next = queue_.takeNext();
        auto& task = static_cast<PieceTask&>(*next);
        struct GiveBack {
            Members& members;
            PieceTask& task;
            ~GiveBack() {
                if (task.keptBuffers) {
                    members.keptInputs_.give(std::move(task.input));
                }
                if (task.keptOutput) {
                    members.keptOutputs_.give(std::move(task.output));
                }
            }
        } giveBack{*this, task};
        if (task.kind == PieceTask::Kind::UNREAD) {
            // It did not become WHOLE: what its worker met.
            current_ = std::move(task.member);
            packing_ = task.packing;
            packed_ = 0;
            if (task.openError > 0) {
                return {PieceFault::OPEN_FAILED, 0, current_.get(), task.openError};
            }
            if (task.openError < 0 || task.bzError == BZ_MEM_ERROR) {
                return fault(PieceFault::NO_MEMORY, 0, current_.get());
            }
            if (task.readFailed) {
                return fault(PieceFault::READ_FAILED, 0, current_.get());
            }
            if (task.notOneBlock) {
                return fault(PieceFault::NOT_ONE_BLOCK, 0, current_.get());
            }
            if (task.bzError != BZ_OK) {
                return fault(PieceFault::LIBRARY, task.bzError, current_.get());
            }
            return writeGrown();
        }
        const bool firstPiece = task.member != nullptr;
        if (firstPiece) {
            current_ = std::move(task.member);
            packing_ = task.packing;
            packed_ = 0;
            if (task.kind != PieceTask::Kind::WHOLE && !output_.begin(*current_, nullptr)) {
                return fault(PieceFault::STOPPED, 0, current_.get());
            }
            if (task.kind == PieceTask::Kind::BLOCK) {
                joiner_ = StreamJoiner(options_.level);
            }
        }
        const PieceMember* member = current_.get();
        const Checksum& checksum = options_.checksum;
        if (checksum.combine == nullptr || task.kind == PieceTask::Kind::STREAM) {
            check_ = task.crc;
        } else {
            check_ = checksum.combine(firstPiece ? checksum.start : check_, task.pieceCrc,
                                      task.inputSize);
        }
        if (task.bzError == BZ_IO_ERROR) {
            return fault(PieceFault::REREAD_FAILED, 0, member);
        }
        if (task.bzError != BZ_OK) {
            return fault(PieceFault::LIBRARY, task.bzError, member);
        }
        bool written = true;
        MemberSizes sizes;
        sizes.packing = packing_ == Packing::STORED ? Packing::STORED : Packing::BZIP2;
        switch (task.kind) {
            case PieceTask::Kind::WHOLE:
                // One piece: its sizes are known before its bytes go out.
                sizes.packing = task.stored ? Packing::STORED : Packing::BZIP2;
                sizes.unpacked = task.unpacked;
                sizes.packed = task.stored ? task.inputSize : task.outputSize;
                sizes.check = check_;
                if (!output_.begin(*member, &sizes)) {
                    return fault(PieceFault::STOPPED, 0, member);
                }
                written = task.stored ? put(task.input.get(), task.inputSize)
                                      : put(task.output.get(), task.outputSize);
                break;
            case PieceTask::Kind::COPY:
                written = put(task.input.get(), task.inputSize);
                break;
            case PieceTask::Kind::BLOCK: {
                PieceResult joined = join(task);
                if (joined.fault != PieceFault::NONE) {
                    return joined;
                }
                break;
            }
            case PieceTask::Kind::UNREAD:
                break;  // taken above
            case PieceTask::Kind::STREAM:
                if (task.streamRead != task.unpacked || task.streamCrc != task.crc) {
                    return fault(PieceFault::CHANGED, 0, member);
                }
                written = put(task.output.get(), task.outputSize);
                break;
        }
        if (!written) {
            return fault(PieceFault::STOPPED, 0, member);
        }
        output_.progressed(task.progress);
        if (!task.last) {
            return {};
        }
        bool whole = task.kind == PieceTask::Kind::WHOLE;
        sizes.unpacked = task.unpacked;
        sizes.packed = packed_;
        sizes.check = check_;
        // Under AUTO, a joined stream that came out bigger than the member is not kept.
        bool storeInstead = !whole && packing_ == Packing::AUTO && packed_ > task.unpacked;
        if (!output_.end(*member, sizes, storeInstead)) {
            return fault(PieceFault::STOPPED, 0, member);
        }
        return {};
    }

    // A member added by addUnread() that has grown past what a worker takes: read again and
    // compressed here, now that its turn has come, as one stream of libbz2 written as it
    // comes.
    PieceResult writeGrown() {
        const PieceMember* member = current_.get();
        errno = 0;
        std::unique_ptr<OwnedSource> source = member->again();
        if (source == nullptr) {
            return fault(errno == ENOMEM ? PieceFault::NO_MEMORY : PieceFault::REREAD_FAILED, 0,
                         member);
        }
        const Checksum& checksum = options_.checksum;
        uint32_t crc = checksum.start;
        uint64_t total = 0;
        if (!output_.begin(*member, nullptr)) {
            return fault(PieceFault::STOPPED, 0, member);
        }
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        startCompressor(stream);
        const bool compress = packing_ != Packing::STORED;
        int rc = compress ? BZ2_bzCompressInit(&stream, options_.level, 0, 0) : BZ_OK;
        if (rc != BZ_OK) {
            return fault(PieceFault::LIBRARY, rc, member);
        }
        CompressorEnd end{compress ? &stream : nullptr};
        constexpr size_t ROOM = 65536;
        HeapBlock<uint8_t> out = allocateBlock<uint8_t>(ROOM);
        if (out == nullptr) {
            return fault(PieceFault::NO_MEMORY, 0, member);
        }
        for (bool atEnd = false; !atEnd;) {
            const char* data = nullptr;
            int got = source->left() != 0 ? source->fill(&data) : 0;
            if (got < 0) {
                return fault(PieceFault::READ_FAILED, 0, member);
            }
            atEnd = got == 0;
            total += static_cast<uint64_t>(got);
            if (total > options_.maxMemberBytes) {
                return fault(PieceFault::TOO_LARGE, 0, member);
            }
            crc = checksumOf(checksum, crc, data, static_cast<size_t>(got));
            if (!compress) {
                if (!put(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(got))) {
                    return fault(PieceFault::STOPPED, 0, member);
                }
                continue;
            }
            stream.next_in = const_cast<char*>(data);
            stream.avail_in = static_cast<unsigned int>(got);
            for (;;) {
                stream.next_out = reinterpret_cast<char*>(out.get());
                stream.avail_out = static_cast<unsigned int>(ROOM);
                rc = BZ2_bzCompress(&stream, atEnd ? BZ_FINISH : BZ_RUN);
                if (rc < 0) {
                    return fault(PieceFault::LIBRARY, rc, member);
                }
                if (!put(out.get(), ROOM - stream.avail_out)) {
                    return fault(PieceFault::STOPPED, 0, member);
                }
                if (rc == BZ_STREAM_END || (!atEnd && stream.avail_in == 0)) {
                    break;
                }
            }
        }
        output_.progressed(total);
        MemberSizes sizes;
        sizes.packing = compress ? Packing::BZIP2 : Packing::STORED;
        sizes.unpacked = total;
        sizes.packed = packed_;
        sizes.check = crc;
        bool storeInstead = packing_ == Packing::AUTO && packed_ > total;
        if (!output_.end(*member, sizes, storeInstead)) {
            return fault(PieceFault::STOPPED, 0, member);
        }
        return {};
    }

    PieceResult join(const PieceTask& task) {
        try {
            if (!joiner_.add(task.output.get(), task.outputSize, 1)) {
                return fault(PieceFault::NOT_ONE_BLOCK, 0, current_.get());
            }
            if (task.last) {
                joiner_.finish();
            }
            joiner_.takeOutput(joined_);
        } catch (const std::exception&) {
            return fault(PieceFault::NO_MEMORY, 0, current_.get());
        }
        if (!put(joined_.data(), joined_.size())) {
            return fault(PieceFault::STOPPED, 0, current_.get());
        }
        return {};
    }

    PieceOutput& output_;
    PieceOptions options_;
    size_t maxPiece_;
    size_t readSize_;
    KeptBuffers keptInputs_;
    KeptBuffers keptOutputs_;
    size_t windowBytes_;
    OrderedQueue queue_;
    const uint8_t* staging_ = nullptr;  // the reader's, handed by its last fill()
    uint8_t carry_[255];                // the run held back from a full block, for the next piece
    size_t carried_ = 0;
    size_t next_ = 0;
    size_t staged_ = 0;
    bool ended_ = false;
    // The member being written out.
    std::unique_ptr<PieceMember> current_;
    Packing packing_ = Packing::BZIP2;
    uint64_t packed_ = 0;
    uint32_t check_ = 0;  // the member's checksum so far, joined from its pieces
    StreamJoiner joiner_;
    std::vector<uint8_t> joined_;
};

PieceCompressor::PieceCompressor(WorkPool& pool, PieceOutput& output, const PieceOptions& options) {
    try {
        members_.reset(new (std::nothrow) Members(pool, output, options));
    } catch (const std::exception&) {
        members_.reset();
    }
}

PieceCompressor::~PieceCompressor() = default;

bool PieceCompressor::start() {
    return members_ != nullptr && members_->start();
}

PieceResult PieceCompressor::add(std::unique_ptr<PieceMember> member, PieceReader& reader,
                                 Packing packing, uint64_t expected) {
    try {
        return members_->add(std::move(member), reader, packing, expected);
    } catch (const std::exception&) {
        return {PieceFault::NO_MEMORY, 0, nullptr};
    }
}

PieceResult PieceCompressor::addUnread(std::unique_ptr<PieceMember> member, Packing packing,
                                       uint64_t expected) {
    try {
        return members_->addUnread(std::move(member), packing, expected);
    } catch (const std::exception&) {
        return {PieceFault::NO_MEMORY, 0, nullptr};
    }
}

std::unique_ptr<OwnedSource> PieceMember::open(int& error) {
    errno = 0;
    std::unique_ptr<OwnedSource> source = again();
    error = source == nullptr && errno != ENOMEM ? errno : 0;
    return source;
}

PieceResult PieceCompressor::drain() {
    try {
        return members_->drain();
    } catch (const std::exception&) {
        return {PieceFault::NO_MEMORY, 0, nullptr};
    }
}

CompressResult compressBuffer(int level, const void* data, size_t size, uint8_t* out, size_t room,
                              size_t* written) {
    CompressResult result;
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);  // libbz2's own allocation
    *written = 0;
    int rc = compressInto(stream, level, data, size, out, room, written);
    if (rc == BZ_STREAM_END) {
        result.read = size;
        result.written = *written;
        return result;
    }
    result.status = rc == BZ_MEM_ERROR ? Status::NoMemory : Status::Internal;
    result.bzError = rc == BZ_FINISH_OK ? BZ_OUTBUFF_FULL : rc;
    return result;
}

std::unique_ptr<OwnedSource> MemoryMember::again() const {
    return std::unique_ptr<OwnedSource>(new (std::nothrow) MemorySource(data_, size_));
}

bool MemoryReader::seek(uint64_t offset) {
    if (offset > size_) {
        return false;
    }
    source_ = MemorySource(data_ + offset, size_ - static_cast<size_t>(offset), most_);
    return true;
}

CompressResult compressParallel(std::unique_ptr<PieceMember> member, PieceReader& in,
                                Bzip2Sink& out, WorkPool& pool, const PieceOptions& options) {
    // The one member's stream, handed on as it comes.
    class Output final : public PieceOutput {
      public:
        explicit Output(Bzip2Sink& sink) : sink_(sink) {}
        bool begin(const PieceMember&, const MemberSizes*) override { return true; }
        bool write(const uint8_t* data, size_t size) override {
            if (size != 0 && !writeAll(sink_, data, size)) {
                failed = true;
                return false;
            }
            written += size;
            return true;
        }
        void progressed(uint64_t bytes) override { read += bytes; }
        bool end(const PieceMember&, const MemberSizes&, bool) override { return true; }
        bool failed = false;
        uint64_t read = 0;
        uint64_t written = 0;

      private:
        Bzip2Sink& sink_;
    };
    CompressResult result;
    Output output(out);
    PieceCompressor compressor(pool, output, options);
    if (!compressor.start()) {
        result.status = Status::NoMemory;
        return result;
    }
    PieceResult added = compressor.add(std::move(member), in, Packing::BZIP2, 0);
    if (added.fault == PieceFault::NONE) {
        added = compressor.drain();
    }
    result.read = output.read;
    result.written = output.written;
    switch (added.fault) {
        case PieceFault::NONE:
            break;
        case PieceFault::NO_MEMORY:
            result.status = Status::NoMemory;
            return result;
        case PieceFault::OPEN_FAILED:
        case PieceFault::READ_FAILED:
        case PieceFault::SEEK_FAILED:
        case PieceFault::REREAD_FAILED:
        case PieceFault::CHANGED:
            result.status = Status::ReadFailed;
            return result;
        case PieceFault::STOPPED:
            result.status = Status::WriteFailed;
            return result;
        case PieceFault::TOO_LARGE:
            result.status = Status::TooLarge;
            return result;
        case PieceFault::LIBRARY:
        case PieceFault::NOT_ONE_BLOCK:
        case PieceFault::BAD_LEVEL:
            result.status = added.bzError == BZ_MEM_ERROR ? Status::NoMemory : Status::Internal;
            result.bzError = added.fault == PieceFault::BAD_LEVEL ? BZ_PARAM_ERROR : added.bzError;
            return result;
    }
    if (result.read == 0) {
        // No bytes, no member stream: the empty stream.
        StreamJoiner empty(options.level);
        std::vector<uint8_t> bytes;
        try {
            empty.finish();
            empty.takeOutput(bytes);
        } catch (const std::exception&) {
            result.status = Status::NoMemory;
            return result;
        }
        if (!writeAll(out, bytes.data(), bytes.size())) {
            result.status = Status::WriteFailed;
            return result;
        }
        result.written = bytes.size();
    }
    return result;
}

CompressResult compressParallel(const uint8_t* data, size_t size, Bzip2Sink& out, WorkPool& pool,
                                const PieceOptions& options, size_t most) {
    MemoryReader reader(data, size, most);
    auto member = std::unique_ptr<PieceMember>(new (std::nothrow) MemoryMember(data, size));
    if (member == nullptr) {
        CompressResult result;
        result.status = Status::NoMemory;
        return result;
    }
    return compressParallel(std::move(member), reader, out, pool, options);
}

namespace testing {

size_t mostPieceBuffers() {
    return mostBuffers.load();
}

void resetMostPieceBuffers() {
    mostBuffers.store(0);
}

}  // namespace testing

}  // namespace bzip2
