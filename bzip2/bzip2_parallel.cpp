#include "bzip2/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_decompress.h"
#include "bzip2/bzip2_testing.h"
#include "bzip2/decode_block.h"

namespace bzip2 {
namespace testing {
void countTakeover();
void countOutputBuffer();
}  // namespace testing
namespace {

// The end marker and the combined value that close a stream.
constexpr unsigned TRAILER_BITS = MARKER_BITS + 32;
// The shortest block: marker, check value, randomised bit, origin pointer, the sixteen bits
// of the symbol map, group and selector counts.
constexpr uint64_t MIN_BLOCK_BITS = MARKER_BITS + 32 + 1 + 24 + 16 + 3 + 15;
// The longest range between markers taken for a block: every symbol of a full block with a
// code of the greatest length (20 bits), and the tables. A longer one is damaged or holds no
// marker where it should; it is left to the sequential decoder.
uint64_t maxBlockBits(int level) {
    return uint64_t{100000} * static_cast<uint64_t>(level) * 20 + 32767 * 7 + 6 * 258 * 41 + 4096;
}

// Writes decoded bytes: drops the first `skip` ones (those of a stream prefix, or those
// already written), stops at the limit. It is the sequential loop's sink too, through a
// buffer of its own, so libbz2 is called with the same room whatever the caller's sink.
struct Delivery final : Bzip2Sink {
    Delivery(Bzip2Sink& out, uint64_t most, DecodeResult& decoded)
        : sink(out), limit(most), result(decoded) {}
    Bzip2Sink& sink;
    uint64_t limit;
    DecodeResult& result;
    uint64_t skip = 0;
    uint8_t* buffer = nullptr;  // set while the sequential loop runs

    // False when the work stops here; result.status says why.
    bool put(const uint8_t* data, size_t size) {
        if (skip != 0) {
            size_t dropped = skip < size ? static_cast<size_t>(skip) : size;
            data += dropped;
            size -= dropped;
            skip -= dropped;
        }
        if (size == 0) {
            return true;
        }
        bool over = size > limit - result.written;
        if (over) {
            size = static_cast<size_t>(limit - result.written);
        }
        if (size != 0 && !writeAll(sink, data, size)) {
            result.status = Status::WriteFailed;
            return false;
        }
        result.written += size;
        if (over) {
            result.status = Status::TooLarge;
            return false;
        }
        return true;
    }

    static constexpr unsigned ROOM = 1 << 20;
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(buffer);
        // No more than one byte past the limit, as the tools' check asks: libbz2 finds some
        // damage only at the end of a call, and drops that call's bytes, so a room past the
        // limit would make a stream that is too long look damaged.
        uint64_t left = limit - result.written;
        uint64_t most = left < ROOM ? skip + left + 1 : ROOM;
        *size = most < ROOM ? static_cast<unsigned int>(most) : ROOM;
    }
    bool took(unsigned int size) override { return put(buffer, size); }
};

struct Buffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Buffer() { std::free(data); }
    void swap(Buffer& other) noexcept {
        std::swap(data, other.data);
        std::swap(size, other.size);
        std::swap(capacity, other.capacity);
    }
    bool allocate(size_t bytes) {
        std::free(data);
        size = 0;
        capacity = 0;
        data = static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
        if (data == nullptr) {
            return false;
        }
        size = bytes;
        capacity = bytes;
        return true;
    }
    void release() {
        std::free(data);
        data = nullptr;
        size = 0;
        capacity = 0;
    }
};

// How a sequential decode ended, besides the result's status.
struct SequentialEnd {
    bool streamEnded = false;
    uint64_t consumed = 0;  // bytes of the source the stream took
    uint64_t behind = 0;    // bytes the source still had behind it, as far as it knows
};

// The decompression loop over the source until the first stream ends, as tvx and the stub
// run it, with the verdict in this engine's words.
void runSequential(Bzip2Source& source, Delivery& delivery, SequentialEnd& end) {
    DecodeResult& result = delivery.result;
    // The room and libbz2's memory are this thread's, kept from one stream to the next.
    thread_local Buffer output;
    if (output.data == nullptr && !output.allocate(Delivery::ROOM)) {
        result.status = Status::NoMemory;
        return;
    }
    delivery.buffer = output.data;
    Bzip2Result decoded = decompressBzip2(source, delivery, &keptMemory());
    delivery.buffer = nullptr;
    if (decoded.status == Status::WriteFailed) {
        return;  // the delivery said why
    }
    result.status = statusOf(decoded);
    if (decoded.status == Status::Damaged) {
        result.bzError = decoded.error;
    }
    if (decoded.status == Status::Ok) {
        end.streamEnded = true;
        end.consumed = decoded.consumed;
        end.behind = decoded.behind;
    }
}

// ---- decompression ----

// The input read so far that may still be needed, in the chunks it was read in.
class InputStore {
  public:
    uint64_t begin() const { return begin_; }  // offset of the first byte held
    uint64_t end() const { return end_; }      // offset behind the last byte read
    bool append(std::vector<uint8_t>&& chunk) {
        end_ += chunk.size();
        chunks_.push_back(std::move(chunk));
        return true;
    }
    // Bytes [from, to), which the store holds, into `target`.
    void copy(uint64_t from, uint64_t to, uint8_t* target) const {
        uint64_t base = begin_;
        for (const auto& chunk : chunks_) {
            uint64_t chunkEnd = base + chunk.size();
            if (from < chunkEnd && to > base) {
                uint64_t a = from > base ? from : base;
                uint64_t b = to < chunkEnd ? to : chunkEnd;
                std::memcpy(target, chunk.data() + (a - base), static_cast<size_t>(b - a));
                target += b - a;
            }
            base = chunkEnd;
            if (base >= to) {
                break;
            }
        }
    }
    // Forgets the chunks that lie wholly before `offset`.
    void dropBefore(uint64_t offset) {
        while (!chunks_.empty() && begin_ + chunks_.front().size() <= offset) {
            begin_ += chunks_.front().size();
            chunks_.pop_front();
        }
    }

  private:
    std::deque<std::vector<uint8_t>> chunks_;
    uint64_t begin_ = 0;
    uint64_t end_ = 0;
};

// The stream prefixes that put a block's end on a byte boundary, for each length modulo 8,
// all with the combined value 0 (so a block behind one keeps its own check value as the
// stream's combined value). Made once; the digit is set per stream.
struct TaskPrefixes {
    StreamPrefix byModulo[8];
    bool ready = false;
};

const TaskPrefixes& taskPrefixes() {
    static const TaskPrefixes prefixes = [] {
        TaskPrefixes made;
        made.ready = true;
        for (unsigned modulo = 0; modulo < 8; modulo++) {
            if (!makeStreamPrefix(9, modulo, 0, made.byModulo[modulo])) {
                made.ready = false;
            }
        }
        return made;
    }();
    return prefixes;
}

// The output buffers of one stream's block tasks, each of the most a task holds. A task takes
// one when it runs and the decoder gives it back when it takes the task. The first `count`
// tasks get one of their own, later ones those given back, oldest first: every buffer is
// used in turn, so the memory of a stream longer than the window is the window's full from
// its first blocks on, whatever its length and however the workers' timing goes; more are
// made only when more tasks run at once. Any thread.
class OutputPool {
  public:
    OutputPool(size_t capacity, size_t count) : capacity_(capacity), count_(count) {}
    // `bytes` (at most the capacity) of a buffer kept, or of a new one; false without memory.
    bool get(Buffer& buffer, size_t bytes) {
        if (buffer.data == nullptr) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (made_ >= count_ && !spare_.empty()) {
                buffer = std::move(spare_.front());
                spare_.pop_front();
            } else {
                made_++;
                testing::countOutputBuffer();
            }
        }
        if (buffer.capacity < capacity_ && !buffer.allocate(capacity_)) {
            return false;
        }
        buffer.size = bytes < capacity_ ? bytes : capacity_;
        return true;
    }
    void put(Buffer&& buffer) {
        if (buffer.data == nullptr || buffer.capacity != capacity_) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(buffer));
    }

  private:
    const size_t capacity_;
    const size_t count_;
    std::mutex mutex_;
    size_t made_ = 0;
    std::deque<Buffer> spare_;
};

enum class BlockOutcome { Failed, Confirmed, Partial };

// One block between two markers, decoded alone by our decoder, accepted when it ends
// exactly where the next marker starts and its check value holds. A block our decoder
// leaves to libbz2 is decoded alone by libbz2 as: a prefix whose length puts the block's
// end on a byte boundary, the block's bits, an end marker and the combined value, accepted
// when libbz2 ends that stream having read all of it. Any other block goes to the
// sequential fallback, which gives libbz2's verdict on it.
class BlockTask : public WorkTask {
  public:
    uint64_t start = 0;  // bit position of the block's marker in the member
    uint64_t end = 0;    // of the next marker
    bool endIsStreamEnd = false;
    bool decodable = false;  // false: not a block to try (too long, or no marker behind it)
    int level = 9;
    size_t outputCap = 0;
    BlockCheck check = nullptr;  // computed over a whole block's output when set
    std::vector<uint8_t> raw;    // the member's bytes [start / 8, (end + 7) / 8)

    BlockOutcome outcome = BlockOutcome::Failed;
    uint32_t storedCrc = 0;
    Buffer output;                        // the block's decoded bytes
    std::shared_ptr<OutputPool> outputs;  // where `output` comes from
    size_t produced = 0;
    bool checked = false;  // outputCheck holds check's value over all of them
    uint32_t outputCheck = 0;
    // When Partial: the decoder, half way through the block's output, and its input.
    Bzip2Decoder decoder;
    Buffer input;
    // When Confirmed by our decoder with more output than `output` holds: the rest, from
    // the task's own copy of the walked bytes.
    Buffer walked;
    RunLengthOutput rest;
    bool hasRest = false;
    bool restInOutput = false;  // the walked bytes are in `output`, none of the output

    ~BlockTask() override { closeStream(); }

    void closeStream() {
        decoder.end();
        input.release();
    }

    void run() override {
        outcome = BlockOutcome::Failed;
        if (decodable) {
            decode();
        }
        std::vector<uint8_t>().swap(raw);
        if (outcome != BlockOutcome::Partial) {
            closeStream();
        }
        // Here, while the bytes are in this worker's cache, not when they are taken.
        if (check != nullptr && outcome == BlockOutcome::Confirmed && !hasRest) {
            outputCheck = check(output.data, produced);
            checked = true;
        }
    }

  private:
    void decode() {
        unsigned shift = static_cast<unsigned>(start % 8);
        BlockDecoder& decoder = threadDecoder();
        BlockStatus status = decoder.decode(raw.data(), raw.size(), shift + MARKER_BITS,
                                            shift + (end - start), level);
        if (status == BlockStatus::Undecided) {
            decodeWithLibbz2();
            return;
        }
        // Its bits are read: not held while its output is made.
        std::vector<uint8_t>().swap(raw);
        if (status != BlockStatus::Ok || decoder.endBit() != shift + (end - start)) {
            return;
        }
        storedCrc = decoder.storedCrc();
        uint64_t size = decoder.outputSize();
        if (!outputs->get(output, size < outputCap ? static_cast<size_t>(size) : outputCap)) {
            return;
        }
        if (size > outputCap && decoder.blockLength() <= output.capacity) {
            // More than a task holds: the check value over all of it now, and the block kept
            // as its bytes before the final run-length stage, in the same buffer, to be
            // expanded when its turn comes. A block of long runs holds no more than another.
            rest = decoder.outputState();
            uint8_t scratch[1 << 14];
            while (decoder.output(scratch, sizeof scratch) != 0) {
            }
            if (decoder.crc() != storedCrc) {
                return;
            }
            std::memcpy(output.data, decoder.walked(), decoder.blockLength());
            rest.rebase(output.data);
            produced = 0;
            hasRest = true;
            restInOutput = true;
            outcome = BlockOutcome::Confirmed;
            return;
        }
        produced = decoder.output(output.data, output.size);
        if (!decoder.outputDone()) {
            // More than a task holds: the check value over the rest now, the rest itself
            // when the block's turn comes.
            rest = decoder.outputState();
            uint8_t scratch[1 << 14];
            while (decoder.output(scratch, sizeof scratch) != 0) {
            }
            if (decoder.crc() != storedCrc || !walked.allocate(decoder.blockLength())) {
                return;
            }
            std::memcpy(walked.data, decoder.walked(), decoder.blockLength());
            rest.rebase(walked.data);
            hasRest = true;
        } else if (decoder.crc() != storedCrc) {
            return;
        }
        outcome = BlockOutcome::Confirmed;
    }

    void decodeWithLibbz2() {
        uint64_t bits = end - start;
        const TaskPrefixes& prefixes = taskPrefixes();
        if (bits < MIN_BLOCK_BITS || !prefixes.ready) {
            return;
        }
        const StreamPrefix& prefix = prefixes.byModulo[(8 - bits % 8) % 8];
        uint64_t blockEnd = prefix.bits + bits;  // a multiple of 8
        size_t size = static_cast<size_t>(blockEnd / 8 + TRAILER_BITS / 8);
        if (!input.allocate(size)) {
            return;
        }
        uint8_t* s = input.data;
        std::memcpy(s, prefix.bytes.data(), prefix.bytes.size());
        s[3] = static_cast<uint8_t>('0' + level);
        unsigned shift = static_cast<unsigned>(start % 8);
        copyBits(s + prefix.bits / 8, static_cast<unsigned>(prefix.bits % 8), raw.data(), shift,
                 shift + bits);
        storedCrc = static_cast<uint32_t>(readBits(raw.data(), shift + MARKER_BITS, 32));
        uint8_t* trailer = s + blockEnd / 8;
        for (int i = 0; i < 6; i++) {
            trailer[i] = static_cast<uint8_t>(END_MARKER >> (40 - 8 * i));
        }
        // The prefix leaves the combined value at 0: rotl1(0) ^ block = block.
        for (int i = 0; i < 4; i++) {
            trailer[6 + i] = static_cast<uint8_t>(storedCrc >> (24 - 8 * i));
        }
        if (!outputs->get(output, outputCap)) {
            return;
        }
        if (!decoder.start(&keptMemory())) {
            return;
        }
        bz_stream& stream = decoder.stream;
        stream.next_in = reinterpret_cast<char*>(s);
        stream.avail_in = static_cast<unsigned>(size);
        // The prefix's own block first, exactly its bytes.
        uint8_t discard[16];
        stream.next_out = reinterpret_cast<char*>(discard);
        stream.avail_out = prefix.outputSize;
        if (decoder.step() != BZ_OK || stream.avail_out != 0) {
            return;
        }
        stream.next_out = reinterpret_cast<char*>(output.data);
        stream.avail_out = static_cast<unsigned>(outputCap);
        int rc = decoder.step();
        produced = outputCap - stream.avail_out;
        if (rc == BZ_STREAM_END) {
            if (stream.avail_in == 0) {
                outcome = BlockOutcome::Confirmed;
            }
            return;
        }
        if (rc == BZ_OK && stream.avail_out == 0 && stream.total_in_hi32 == 0 &&
            stream.total_in_lo32 <= blockEnd / 8 &&
            blockDecodesAlike(raw.data(), shift, shift + bits)) {
            // Output has begun, and libbz2 reads no input while it writes a block's bytes:
            // what it read for this block lies before the block's end, and it decodes as it
            // does in its stream, so these bytes are the ones a sequential decoder writes
            // for it, whatever comes after. (A block not decoded alike is taken only whole,
            // once its check value has vouched for it.)
            outcome = BlockOutcome::Partial;
        }
    }
};

// A range between two markers (or from a marker on), to be tried as one block.
struct Range {
    uint64_t start;
    uint64_t end;
    bool endIsStreamEnd;
    bool decodable;
};

// Turns the markers in a stream's bytes, scanned in order, into the ranges between them.
class RangeFinder {
  public:
    RangeFinder() : falseMarkers_(testing::falseMarkers()) {}
    void setLevel(int level) { maxRangeBits_ = maxBlockBits(level); }
    void scan(const uint8_t* data, size_t size) { scanner_.scan(data, size, found_); }
    bool open() const { return open_; }
    uint64_t openStart() const { return openStart_; }

    // Appends the ranges of the markers found; `scannedBytes` have been scanned, and
    // `ended` says no more come.
    void take(uint64_t scannedBytes, bool ended, std::deque<Range>& ranges) {
        if (falseMarkers_ != nullptr) {
            size_t before = found_.size();
            uint64_t scanned = scannedBytes * 8;
            while (nextFalse_ < falseMarkers_->size() &&
                   (*falseMarkers_)[nextFalse_] + MARKER_BITS <= scanned) {
                found_.push_back({(*falseMarkers_)[nextFalse_++], false});
            }
            if (found_.size() != before) {
                std::sort(found_.begin(), found_.end(),
                          [](const auto& a, const auto& b) { return a.bit < b.bit; });
                // One taken where a marker was found anyway adds nothing.
                found_.erase(
                    std::unique(found_.begin(), found_.end(),
                                [](const auto& a, const auto& b) { return a.bit == b.bit; }),
                    found_.end());
            }
        }
        for (const auto& marker : found_) {
            if (marker.bit < HEADER_BITS) {
                continue;  // inside the header: a decoder never looks there
            }
            if (open_) {
                bool decodable = marker.bit - openStart_ <= maxRangeBits_;
                ranges.push_back({openStart_, marker.bit, marker.end, decodable});
            }
            open_ = !marker.end;
            openStart_ = marker.bit;
        }
        found_.clear();
        // A block with no marker behind it, for too long or at all, is not decoded alone;
        // not holding on to its bytes keeps the input held bounded.
        if (open_ && (ended || scannedBytes * 8 - openStart_ > maxRangeBits_)) {
            ranges.push_back({openStart_, 0, false, false});
            open_ = false;
        }
    }

  private:
    const std::vector<uint64_t>* falseMarkers_;
    size_t nextFalse_ = 0;
    MarkerScanner scanner_;
    std::vector<MarkerScanner::Marker> found_;
    uint64_t maxRangeBits_ = 0;
    bool open_ = false;
    uint64_t openStart_ = 0;
};

// The task that tries `range`, its bytes copied from `store`; null without memory.
std::unique_ptr<BlockTask> makeBlockTask(const Range& range, int level, size_t outputCap,
                                         const InputStore& store,
                                         const std::shared_ptr<OutputPool>& outputs) {
    auto task = std::unique_ptr<BlockTask>(new (std::nothrow) BlockTask);
    if (task == nullptr) {
        return nullptr;
    }
    task->start = range.start;
    task->end = range.end;
    task->endIsStreamEnd = range.endIsStreamEnd;
    // No bits between two markers: nothing to try.
    task->decodable = range.decodable && range.end > range.start;
    task->level = level;
    task->outputCap = outputCap;
    if (task->decodable) {
        task->outputs = outputs;
        uint64_t from = range.start / 8;
        uint64_t to = (range.end + 7) / 8;
        task->raw.resize(static_cast<size_t>(to - from));
        store.copy(from, to, task->raw.data());
    }
    return task;
}

// Decodes the rest of a block whose output passed what a worker holds. False when the
// block does not end where it should, or the work stops (result status set).
bool finishPartial(BlockTask& task, Delivery& delivery) {
    Buffer& out = task.output;
    for (;;) {
        task.decoder.stream.next_out = reinterpret_cast<char*>(out.data);
        task.decoder.stream.avail_out = static_cast<unsigned>(out.size);
        int rc = task.decoder.step();
        if (!delivery.put(out.data, out.size - task.decoder.stream.avail_out)) {
            return false;
        }
        if (rc == BZ_STREAM_END) {
            bool whole = task.decoder.stream.avail_in == 0;
            task.closeStream();
            return whole;
        }
        if (rc != BZ_OK || task.decoder.stream.avail_out != 0) {
            task.closeStream();
            return false;
        }
    }
}

// Where sequential decoding takes over at bit `position` of a stream, after `blocks` blocks
// whose combined value is `combined`: a head that leaves libbz2 in the state a decoder of
// the whole stream has there, then the stream's bytes from `from` on.
struct Resume {
    std::vector<uint8_t> head;
    uint64_t from = 0;       // the first stream byte fed behind the head
    uint64_t at = 0;         // stream byte that stands at head byte `headWhole`
    uint64_t headWhole = 0;  // head bytes wholly before it
    uint32_t skip = 0;       // bytes the head decodes to
};

// `byteAt` is the stream's byte at position / 8. False without memory.
bool resumeAt(int level, uint64_t position, uint64_t blocks, uint32_t combined, uint8_t byteAt,
              Resume& out) {
    out = Resume();
    if (blocks == 0) {
        return true;  // the stream's own start
    }
    // Not at the stream's start: a prefix with the blocks' combined value and the position's
    // bit offset, so the stream's bytes follow unshifted.
    StreamPrefix prefix;
    if (!makeStreamPrefix(level, static_cast<unsigned>(position % 8), combined, prefix)) {
        return false;
    }
    out.head = prefix.bytes;
    out.at = position / 8;
    out.from = out.at;
    out.headWhole = prefix.bits / 8;
    out.skip = prefix.outputSize;
    if (position % 8 != 0) {
        // One byte holds the prefix's last bits and the stream's first ones.
        uint8_t mask = static_cast<uint8_t>(0xFF >> (position % 8));
        out.head.back() = static_cast<uint8_t>((out.head.back() & ~mask) | (byteAt & mask));
        out.from = out.at + 1;
    }
    return true;
}

// FallBack: nothing of the task went out, so the block at `position` may still be decoded
// alone; Restart: part of it went out, the sequential decoder takes over.
enum class Taken { Next, StreamEnd, FallBack, Restart, Stopped };

// The blocks of one stream taken back in order: their bytes written, their check values
// combined, and where the next block must start.
struct BlockChain {
    BlockChain(Bzip2Sink& out, uint64_t limit, BlockSink* whole)
        : delivery(out, limit, result), blocks_(whole) {}
    DecodeResult result;
    Delivery delivery;
    uint64_t position = HEADER_BITS;
    uint32_t combined = 0;
    uint64_t blocks = 0;
    // Where a block kept as its walked bytes is expanded, a piece at a time.
    static constexpr size_t REST_ROOM = 256u << 10;
    Buffer restRoom;

    // The next block: on to the next, to the stream's end, to the sequential decoder from
    // `position` (a block that does not start there, or does not decode alone), or stopped
    // (result status set).
    Taken take(BlockTask& task) {
        if (task.start != position || task.outcome == BlockOutcome::Failed) {
            return Taken::FallBack;
        }
        uint64_t before = result.written;
        if (blocks_ != nullptr && task.checked && delivery.skip == 0 && task.produced != 0 &&
            task.produced <= delivery.limit - result.written) {
            // Whole, as it lies: the sink may keep the block; one it leaves serves the next
            // task.
            HeapBlock<uint8_t> block(task.output.data);
            bool taken = blocks_->takeBlock(block, task.produced, task.outputCheck);
            if (block == nullptr) {
                task.output.data = nullptr;
                task.output.size = 0;
                task.output.capacity = 0;
            } else {
                (void)block.release();
            }
            if (!taken) {
                result.status = Status::WriteFailed;
                return Taken::Stopped;
            }
            result.written += task.produced;
        } else if (!delivery.put(task.output.data, task.produced)) {
            return Taken::Stopped;
        }
        Buffer& room = task.restInOutput ? restRoom : task.output;
        if (task.restInOutput && restRoom.data == nullptr && !restRoom.allocate(REST_ROOM)) {
            result.status = Status::NoMemory;
            return Taken::Stopped;
        }
        while (task.hasRest) {
            // Its check value held on the worker, over every byte.
            size_t got = task.rest.write(room.data, room.size, false);
            if (got == 0) {
                break;
            }
            if (!delivery.put(room.data, got)) {
                return Taken::Stopped;
            }
        }
        if (task.outcome == BlockOutcome::Partial && !finishPartial(task, delivery)) {
            if (result.status != Status::Ok) {
                return Taken::Stopped;
            }
            delivery.skip = result.written - before;  // the block's bytes written
            return Taken::Restart;
        }
        combined = rotateLeft(combined, 1) ^ task.storedCrc;
        blocks++;
        position = task.end;
        return task.endIsStreamEnd ? Taken::StreamEnd : Taken::Next;
    }

    // A block decoded alone at `position`, its check value vouched for: its bytes written,
    // on to `end`. False when the work stops (result status set).
    bool takeAlone(BlockDecoder& decoder, uint64_t end, uint8_t* scratch, size_t size) {
        for (;;) {
            size_t got = decoder.output(scratch, size);
            if (got == 0) {
                break;
            }
            if (!delivery.put(scratch, got)) {
                return false;
            }
        }
        combined = rotateLeft(combined, 1) ^ decoder.storedCrc();
        blocks++;
        position = end;
        return true;
    }

    // The stream's bytes up to the end of the trailer behind an end marker at `position`.
    uint64_t trailerEnd() const { return (position + TRAILER_BITS + 7) / 8; }
    // Whether the combined value in the trailer, bytes from position / 8 on, is the blocks'.
    bool trailerMatches(const uint8_t* tail) const {
        return static_cast<uint32_t>(readBits(tail, position % 8 + MARKER_BITS, 32)) == combined;
    }

    // Where the sequential decoder takes over; `byteAt` is the stream's byte at
    // position / 8. False without memory.
    bool resume(int level, uint8_t byteAt, Resume& out) {
        if (!resumeAt(level, position, blocks, combined, byteAt, out)) {
            return false;
        }
        delivery.skip += out.skip;
        return true;
    }

  private:
    BlockSink* blocks_;  // the sink, when it takes whole blocks
};

// A sequential decoder's input: a head of its own (a Resume's), then the stream's bytes from
// `from` on, read again through `buffer`.
class ResumeSource final : public Bzip2Source {
  public:
    ResumeSource(const std::vector<uint8_t>& head, RereadSource& input, uint64_t from,
                 uint64_t size, Buffer& buffer)
        : head_(head), input_(input), at_(from), size_(size), buffer_(buffer) {}
    int fill(const char** data) override {
        if (!headDone_) {
            headDone_ = true;
            if (!head_.empty()) {
                *data = reinterpret_cast<const char*>(head_.data());
                return static_cast<int>(head_.size());
            }
        }
        if (at_ >= size_) {
            return 0;
        }
        uint64_t left = size_ - at_;
        size_t want = left < buffer_.size ? static_cast<size_t>(left) : buffer_.size;
        if (!input_.readAt(at_, buffer_.data, want)) {
            return -1;
        }
        at_ += want;
        *data = reinterpret_cast<const char*>(buffer_.data);
        return static_cast<int>(want);
    }
    uint64_t left() const override {
        return (headDone_ ? 0 : head_.size()) + (at_ < size_ ? size_ - at_ : 0);
    }

  private:
    const std::vector<uint8_t>& head_;
    bool headDone_ = false;
    RereadSource& input_;
    uint64_t at_;
    uint64_t size_;
    Buffer& buffer_;
};

// libbz2's decompression state for one stream at `level` (its 4-byte origin table for a
// whole block), and a little.
size_t decoderStateBytes(int level) {
    return static_cast<size_t>(level > 0 ? level : 9) * 400000 + 65536;
}

class WindowDecoder final : public StreamDecoder {
  public:
    WindowDecoder(RereadSource& input, uint64_t size, Bzip2Sink& out, uint64_t limit,
                  const DecodeOptions& options, BlockSink* whole = nullptr,
                  BlockCheck check = nullptr)
        : input_(input),
          size_(size),
          chain_(out, limit, whole),
          outputCap_(options.outputPerBlock != 0 ? options.outputPerBlock : 1 << 20),
          outputs_(std::make_shared<OutputPool>(
              outputCap_, options.window != 0 ? options.window : DEFAULT_WINDOW)),
          check_(whole != nullptr ? check : nullptr) {}

    bool feed(const uint8_t* data, size_t size, std::vector<Task>& tasks) override {
        if (done_ || level_ < 0 || size == 0) {
            return true;  // nothing (more) to try
        }
        std::vector<uint8_t> chunk(data, data + size);
        finder_.scan(data, size);
        store_.append(std::move(chunk));
        if (level_ == 0) {
            if (store_.end() < 4) {
                return true;
            }
            uint8_t header[4];
            store_.copy(0, 4, header);
            level_ = headerLevel(header, 4);
            if (level_ == 0) {
                level_ = -1;  // not a stream header: decoded sequentially from the start
                store_.dropBefore(store_.end());
                return true;
            }
            finder_.setLevel(level_);
        }
        return makeTasks(false, tasks);
    }

    bool finish(std::vector<Task>& tasks) override {
        if (!done_ && level_ > 0 && !makeTasks(true, tasks)) {
            return false;
        }
        store_ = InputStore();  // no range is to come
        // The last task: where no block took the stream to its end, the sequential decoder
        // does.
        auto last = std::unique_ptr<BlockTask>(new (std::nothrow) BlockTask);
        if (last == nullptr) {
            return false;
        }
        last->start = UINT64_MAX;
        tasks.push_back({std::move(last), 0});
        return true;
    }

    void take(WorkTask& work) override {
        auto& task = static_cast<BlockTask&>(work);
        takeTask(task);
        // Its output buffer serves the next task: the window's blocks live in the same memory
        // from the first on.
        outputs_->put(std::move(task.output));
    }

    bool done() const override { return done_; }
    const DecodeResult& result() const override { return chain_.result; }

  private:
    void takeTask(BlockTask& task) {
        if (done_) {
            return;
        }
        if (task.start < chain_.position && task.start >= aloneFrom_) {
            return;  // a range between false markers inside a block decoded alone
        }
        switch (chain_.take(task)) {
            case Taken::Next:
                return;
            case Taken::StreamEnd:
                endOfStream();
                return;
            case Taken::FallBack:
                if (task.start == chain_.position && decodeAlone()) {
                    return;
                }
                restart();
                return;
            case Taken::Restart:
                restart();
                return;
            case Taken::Stopped:
                done_ = true;
                return;
        }
    }

    bool fail(Status status) {
        chain_.result.status = status;
        done_ = true;
        return false;
    }

    bool makeTasks(bool ended, std::vector<Task>& tasks) {
        finder_.take(store_.end(), ended, ranges_);
        while (!ranges_.empty()) {
            auto task = makeBlockTask(ranges_.front(), level_, outputCap_, store_, outputs_);
            if (task == nullptr) {
                return fail(Status::NoMemory);
            }
            task->check = check_;
            // Its bytes, the stream made of them, its output and a decoder's state, at the most
            // a block of the stream's level takes: the same for every task, so the window holds
            // as many blocks whatever their data.
            size_t bytes = blockTaskBytes(level_, outputCap_);
            tasks.push_back({std::move(task), bytes});
            ranges_.pop_front();
        }
        // Keep only what a range still to come may need: from the open marker, or the last
        // bytes, where a marker may begin.
        uint64_t keep = store_.end() > 8 ? store_.end() - 8 : 0;
        if (finder_.open() && finder_.openStart() / 8 < keep) {
            keep = finder_.openStart() / 8;
        }
        store_.dropBefore(keep);
        return true;
    }

    // The block at the position did not end at the next marker found (a false one, the
    // block magic inside its data) or was not tried: decoded here alone, as far as its own
    // end-of-block symbol, it costs only itself, and the blocks behind it are taken from
    // their tasks again. False when it is left to the sequential decoder: not decoded
    // alone alike (damaged, cut short, one for libbz2 to decide), its check value wrong, or
    // no marker behind it.
    bool decodeAlone() {
        const uint64_t start = chain_.position;
        const uint64_t from = start / 8;
        if (level_ <= 0 || from >= size_) {
            return false;
        }
        // The longest block, and the marker behind it.
        uint64_t want = maxBlockBits(level_) / 8 + 16;
        size_t bytes = static_cast<size_t>(size_ - from < want ? size_ - from : want);
        Buffer raw;
        Buffer scratch;
        if (!raw.allocate(bytes) || !scratch.allocate(1 << 16) ||
            !input_.readAt(from, raw.data, bytes)) {
            return false;
        }
        const unsigned shift = static_cast<unsigned>(start % 8);
        const uint64_t endBits = uint64_t{bytes} * 8;
        BlockDecoder& decoder = threadDecoder();
        if (decoder.decode(raw.data, bytes, shift + MARKER_BITS, endBits, level_) !=
            BlockStatus::Ok) {
            return false;
        }
        const uint64_t endAt = decoder.endBit();  // in raw
        const uint64_t behind =
            endAt + MARKER_BITS <= endBits ? readBits(raw.data, endAt, MARKER_BITS) : 0;
        if (behind != BLOCK_MARKER && behind != END_MARKER) {
            return false;
        }
        // Its check value over its bytes first: a block that fails it goes out as libbz2
        // writes it, from the sequential decoder.
        while (decoder.output(scratch.data, scratch.size) != 0) {
        }
        if (decoder.crc() != decoder.storedCrc()) {
            return false;
        }
        decoder.rewindOutput();
        aloneFrom_ = start;
        if (!chain_.takeAlone(decoder, start + (endAt - shift), scratch.data, scratch.size)) {
            done_ = true;
        } else if (behind == END_MARKER) {
            endOfStream();
        }
        return true;
    }

    // The blocks end at an end marker: the combined value behind it decides, as in libbz2.
    void endOfStream() {
        uint64_t needBytes = chain_.trailerEnd();
        uint64_t from = chain_.position / 8;
        uint8_t tail[16] = {};
        if (needBytes <= size_ &&
            input_.readAt(from, tail, static_cast<size_t>(needBytes - from))) {
            if (chain_.trailerMatches(tail)) {
                chain_.result.status = Status::Ok;
                chain_.result.consumed = needBytes;
                chain_.result.trailing = size_ - needBytes;
                done_ = true;
                return;
            }
        }
        restart();
    }

    // Sequential libbz2 from the current position to the end of the stream.
    void restart() {
        done_ = true;
        testing::countTakeover();
        uint8_t byteAt = 0;
        if (chain_.blocks != 0 && !input_.readAt(chain_.position / 8, &byteAt, 1)) {
            chain_.result.status = Status::ReadFailed;
            return;
        }
        Resume resume;
        Buffer buffer;
        if (!buffer.allocate(1 << 20) || !chain_.resume(level_, byteAt, resume)) {
            chain_.result.status = Status::NoMemory;
            return;
        }
        ResumeSource source(resume.head, input_, resume.from, size_, buffer);
        SequentialEnd end;
        runSequential(source, chain_.delivery, end);
        if (end.streamEnded) {
            chain_.result.consumed = end.consumed - resume.headWhole + resume.at;
            chain_.result.trailing = size_ - chain_.result.consumed;
        }
    }

    RereadSource& input_;
    uint64_t size_;
    BlockChain chain_;
    size_t outputCap_;
    std::shared_ptr<OutputPool> outputs_;
    BlockCheck check_;
    InputStore store_;
    RangeFinder finder_;
    std::deque<Range> ranges_;
    bool done_ = false;
    int level_ = 0;  // -1: not a stream header
    // Where the last block decoded alone began: the tasks from there to the position are
    // pieces of it.
    uint64_t aloneFrom_ = UINT64_MAX;
};

}  // namespace

size_t blockTaskBytes(int level, size_t outputPerBlock) {
    // The block's bits and the stream made of them (about as many as its symbols, which are
    // its bytes before the final run-length stage, even for data that does not compress), its
    // output, and libbz2's state for a block left to it.
    auto symbols = static_cast<size_t>(level > 0 && level <= 9 ? level : 9) * 100000;
    return 2 * symbols + outputPerBlock + decoderStateBytes(level);
}

const char* statusText(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Damaged:
            return "damaged bzip2 data";
        case Status::CutShort:
            return "bzip2 stream cut short";
        case Status::TooLarge:
            return "more data than expected";
        case Status::ReadFailed:
            return "cannot read";
        case Status::WriteFailed:
            return "cannot write";
        case Status::NoMemory:
            return "not enough memory";
        case Status::Internal:
            return "bzip2 did not do what it does";
    }
    return "unknown";
}

Status statusOf(const Bzip2Result& result) {
    if (result.status == Status::Damaged && result.error == BZ_MEM_ERROR) {
        return Status::NoMemory;
    }
    return result.status;
}

DecodeResult decompressSequential(Bzip2Source& in, Bzip2Sink& out, uint64_t limit, uint64_t skip) {
    DecodeResult result;
    Delivery delivery(out, limit, result);
    result.written = skip;  // written already, by the caller's account
    delivery.skip = skip;
    SequentialEnd end;
    runSequential(in, delivery, end);
    if (end.streamEnded) {
        result.consumed = end.consumed;
        // What the source still had: read to its end, for one that does not know its length.
        result.trailing = end.behind - in.left();
        for (;;) {
            const char* data = nullptr;
            int got = in.left() != 0 ? in.fill(&data) : 0;
            if (got < 0) {
                result.status = Status::ReadFailed;
                break;
            }
            if (got == 0) {
                break;
            }
            result.trailing += static_cast<uint64_t>(got);
        }
    }
    return result;
}

std::unique_ptr<StreamDecoder> makeStreamDecoder(RereadSource& input, uint64_t size, Bzip2Sink& out,
                                                 uint64_t limit, const DecodeOptions& options) {
    try {
        return std::unique_ptr<StreamDecoder>(new (std::nothrow)
                                                  WindowDecoder(input, size, out, limit, options));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<StreamDecoder> makeStreamDecoder(RereadSource& input, uint64_t size, BlockSink& out,
                                                 uint64_t limit, BlockCheck check,
                                                 const DecodeOptions& options) {
    try {
        return std::unique_ptr<StreamDecoder>(
            new (std::nothrow) WindowDecoder(input, size, out, limit, options, &out, check));
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool MemoryBytes::readAt(uint64_t offset, uint8_t* buffer, size_t size) {
    if (offset > size_ || size > size_ - offset) {
        return false;
    }
    if (size != 0) {
        std::memcpy(buffer, data_ + offset, size);
    }
    return true;
}

DecodeResult decompressParallel(RereadSource& input, uint64_t size, Bzip2Sink& out, uint64_t limit,
                                WorkPool& pool, const DecodeOptions& options) {
    DecodeResult noMemory;
    noMemory.status = Status::NoMemory;
    try {
        DecodeOptions own = options;
        if (own.window == 0) {
            own.window = 2 * static_cast<size_t>(pool.workers() != 0 ? pool.workers() : 1);
        }
        std::unique_ptr<StreamDecoder> decoder = makeStreamDecoder(input, size, out, limit, own);
        Buffer chunk;
        size_t step = options.readSize != 0 ? options.readSize : 1 << 20;
        if (decoder == nullptr || !chunk.allocate(step)) {
            return noMemory;
        }
        OrderedQueue queue(pool, own.window);
        std::vector<StreamDecoder::Task> tasks;
        auto takeOne = [&] {
            std::unique_ptr<WorkTask> next = queue.takeNext();
            decoder->take(*next);
        };
        auto submitAll = [&] {
            for (auto& task : tasks) {
                if (queue.full()) {
                    takeOne();
                }
                if (!queue.submit(std::move(task.task))) {
                    return false;
                }
            }
            tasks.clear();
            return true;
        };
        for (uint64_t at = 0; at < size && !decoder->done();) {
            size_t want = size - at < step ? static_cast<size_t>(size - at) : step;
            if (!input.readAt(at, chunk.data, want)) {
                break;  // the sequential decoder meets the fault where the blocks end
            }
            at += want;
            if (!decoder->feed(chunk.data, want, tasks) || !submitAll()) {
                return noMemory;
            }
        }
        if (!decoder->finish(tasks) || !submitAll()) {
            return noMemory;
        }
        while (!queue.empty()) {
            takeOne();
        }
        if (!decoder->done()) {
            DecodeResult internal;
            internal.status = Status::Internal;  // the last task ends the stream
            return internal;
        }
        return decoder->result();
    } catch (const std::exception&) {
        return noMemory;
    }
}

namespace testing {
namespace {
const std::vector<uint64_t>* injectedMarkers = nullptr;
std::atomic<uint64_t> takeovers{0};
std::atomic<uint64_t> outputBuffers{0};
}  // namespace

void countTakeover() {
    takeovers.fetch_add(1, std::memory_order_relaxed);
}
uint64_t sequentialTakeovers() {
    return takeovers.load(std::memory_order_relaxed);
}

void countOutputBuffer() {
    outputBuffers.fetch_add(1, std::memory_order_relaxed);
}
uint64_t outputBuffersMade() {
    return outputBuffers.load(std::memory_order_relaxed);
}

void setFalseMarkers(const std::vector<uint64_t>* markers) {
    injectedMarkers = markers;
}
const std::vector<uint64_t>* falseMarkers() {
    return injectedMarkers;
}
}  // namespace testing

}  // namespace bzip2
