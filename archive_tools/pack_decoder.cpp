#include "archive_tools/pack_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "bzip2/bzip2_parallel.h"
#include "bzip2/decode_stream.h"

namespace {

constexpr size_t TASKS_PER_WORKER = 512;
constexpr size_t READ_CHUNK = 1 << 20;
// A large member's decoded bytes go to the handler in steps of this much.
constexpr size_t SINK_ROOM = 256u << 10;
// Small members go to the workers in batches of about this many bytes (packed and unpacked):
// handing one tiny member to a worker and back costs more than decoding it.
constexpr size_t BATCH_BYTES = 256u << 10;
constexpr size_t BATCH_MEMBERS = 256;
// A batch's work is counted in bytes summed or decoded; starting a bzip2 stream costs about
// as much as this many (some microseconds, measured on one-block members of 50 bytes).
constexpr size_t STREAM_WORK = 4096;
// A batch with less work than this is done on the calling thread when nothing else is in
// flight: waking a worker and taking the batch back would cost about as much.
constexpr size_t HAND_OVER_WORK = 64u << 10;
// Batches kept for reuse once handed over, so that their buffers are not allocated and
// faulted in anew for each; one that grew past twice BATCH_BYTES is not kept.
constexpr size_t SPARE_BATCHES = 4;

// The verdict on a bzip2 member from what decoding it gave.
MemberVerdict bzip2Verdict(const FileHeader& file, const bzip2::DecodeResult& result,
                           uint32_t crc) {
    DecodeOutcome outcome;
    outcome.status = result.status;
    outcome.bzError = result.bzError;
    outcome.produced = result.written;
    outcome.behind = result.trailing;
    outcome.crc = crc;
    return bzip2MemberVerdict(file, outcome);
}

// The decoded bytes of a small member, straight into a block of its own: its size and a byte
// more (so that a member that gives more shows it). The block goes to the handler whole.
class MemberOutput final : public Bzip2Sink {
  public:
    explicit MemberOutput(uint8_t* block, size_t size) : block_(block), end_(size) {}
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(block_ + used_);
        *size = static_cast<unsigned int>(end_ - used_);
    }
    bool took(unsigned int size) override {
        used_ += size;
        return true;
    }
    size_t taken() const { return used_; }

  private:
    uint8_t* block_;
    size_t used_ = 0;
    size_t end_;
};

// The packed bytes of a batch: grown as members are added, never filled with zeros first,
// since the file's bytes are read over them at once.
class PackedBytes {
  public:
    uint8_t* data() { return block_.get(); }
    const uint8_t* data() const { return block_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    // Makes it `size` bytes long (those past the old size undefined); false when memory is out.
    bool resize(size_t size) {
        if (size > capacity_) {
            size_t capacity = std::max(size, 2 * capacity_);
            auto* grown = static_cast<uint8_t*>(std::realloc(block_.get(), capacity));
            if (grown == nullptr) {
                return false;
            }
            (void)block_.release();
            block_.reset(grown);
            capacity_ = capacity;
        }
        size_ = size;
        return true;
    }

  private:
    HeapBlock<uint8_t> block_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One small member of a batch.
struct SmallMember {
    ChainMember member{};
    size_t packedAt = 0;  // of its packed bytes in the batch's
    size_t packedSize = 0;
    HeapBlock<uint8_t> output;  // its decoded bytes, allocated by the worker
    size_t outputSize = 0;
    MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};
    bool decode = false;  // bzip2 data to decode
    bool sum = false;     // stored data to check against the member's check value
};

// Small members one after another, their packed bytes read by the calling thread into one
// buffer, decoded by one worker, each into a block of its own that the handler may keep.
struct MemberBatch : WorkTask {
    struct Mark {
        size_t before;  // the index of the member it stands before
        const void* mark;
    };
    std::vector<SmallMember> members;
    std::vector<Mark> marks;
    PackedBytes packed;
    size_t weight = 0;  // memory held, for the window's budget
    size_t work = 0;    // bytes to sum or decode, and the streams' start

    void run() override {
        for (SmallMember& member : members) {
            runMember(member);
        }
    }

    // Empty again, its buffers kept.
    void clear() {
        members.clear();
        marks.clear();
        packed.clear();
        weight = 0;
        work = 0;
    }

    void runMember(SmallMember& member) {
        const uint8_t* bytes = packed.data() + member.packedAt;
        if (member.sum) {
            member.verdict.crc = archiveCrcUpdate(ARCHIVE_CRC_START, bytes, member.packedSize);
            judgeCheckValue(member.member.header, member.verdict);
        }
        if (!member.decode) {
            return;
        }
        const FileHeader& file = member.member.header;
        auto size = static_cast<uint32_t>(file.unpackedSize);
        member.output = allocateBlock<uint8_t>(static_cast<size_t>(size) + 1);
        if (member.output == nullptr) {
            member.verdict.end = MemberEnd::NO_MEMORY;
            return;
        }
        MemberOutput output(member.output.get(), static_cast<size_t>(size) + 1);
        bzip2::DecodeResult result = bzip2::decodeInMemory(bytes, member.packedSize, output, size);
        member.outputSize = output.taken();
        uint32_t crc = archiveCrcUpdate(ARCHIVE_CRC_START, member.output.get(), member.outputSize);
        member.verdict = bzip2Verdict(file, result, crc);
    }
};

// The archive's check register over a block alone, on the worker that decoded it.
uint32_t blockCheck(const uint8_t* data, size_t size) {
    return archiveCrcUpdate(0, data, size);
}

// Decoded bytes of a large member, through a room the decoder shares among its members:
// into the check register and on to the handler. A block decoded whole goes to the handler
// as it lies, its check value joined to the register.
class HandlerSink : public bzip2::BlockSink {
  public:
    HandlerSink(MemberHandler& handler, std::vector<uint8_t>& room)
        : handler_(handler), room_(room) {}
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(room_.data());
        *size = static_cast<unsigned int>(room_.size());
    }
    bool took(unsigned int size) override {
        crc = archiveCrcUpdate(crc, room_.data(), size);
        if (!handler_.write(room_.data(), size)) {
            stopped = true;
            return false;
        }
        return true;
    }
    bool takeBlock(HeapBlock<uint8_t>& block, size_t size, uint32_t check) override {
        crc = archiveCrcCombine(crc, check, size);
        if (!handler_.keep(block, size)) {
            stopped = true;
            return false;
        }
        return true;
    }
    uint32_t crc = ARCHIVE_CRC_START;
    bool stopped = false;  // the handler stopped the work

  private:
    MemberHandler& handler_;
    std::vector<uint8_t>& room_;
};

// A member's packed bytes, read again by the sequential fallback.
class MemberBytes : public bzip2::RereadSource {
  public:
    MemberBytes(ArchiveFile& file, long start) : file_(file), start_(start) {}
    bool readAt(uint64_t offset, uint8_t* buffer, size_t size) override {
        return ::readAt(file_, start_ + static_cast<long>(offset), buffer, size);
    }

  private:
    ArchiveFile& file_;
    long start_;
};

// A member decoded block by block, its blocks' tasks in the window with the others.
struct BlockMember {
    BlockMember(ArchiveFile& file, const ChainMember& chainMember, MemberHandler& handler,
                std::vector<uint8_t>& room)
        : member(chainMember), bytes(file, chainMember.dataStart), sink(handler, room) {}
    ChainMember member;
    MemberBytes bytes;
    HandlerSink sink;
    std::unique_ptr<bzip2::StreamDecoder> stream;
    bool begun = false;
    bool ended = false;  // the handler has its verdict
};

// A piece of a large stored member, read by the calling thread; nothing to run.
struct StoredPiece : WorkTask {
    ChainMember member;
    std::vector<uint8_t> bytes;
    bool first = false;
    bool last = false;
    MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};  // when last
    void run() override {}
};

}  // namespace

struct PackDecoder::Work {
    Work(ArchiveFile& file, WorkPool& pool, MemberHandler& handler, MemberSource::CountFn counted,
         void* context, size_t bytesPerWorker)
        : file_(file),
          handler_(handler),
          counted_(counted),
          context_(context),
          queue_(pool, TASKS_PER_WORKER * pool.workers(), bytesPerWorker * pool.workers()) {
        // As many blocks of one member as the budget holds: its decoder's memory is that
        // window's from its first blocks on.
        blockOptions_.window = bytesPerWorker * pool.workers() / bzip2::blockTaskBytes(9);
        if (blockOptions_.window == 0) {
            blockOptions_.window = 1;
        }
        spare_.reserve(SPARE_BATCHES);
    }

    DecodeEnd add(MemberList& members) {
        ChainMember member;
        while (end_ == DecodeEnd::DONE && members.next(member)) {
            end_ = addMember(member);
        }
        return end_;
    }

    DecodeEnd mark(const void* mark) {
        if (end_ != DecodeEnd::DONE) {
            return end_;
        }
        end_ = openBatch();
        if (end_ == DecodeEnd::DONE) {
            batch_->marks.push_back({batch_->members.size(), mark});
            batch_->weight += sizeof(MemberBatch::Mark);
        }
        return end_;
    }

    DecodeEnd finish() {
        if (end_ != DecodeEnd::DONE) {
            return end_;
        }
        // The last few small members with nothing else in flight are decoded here, as on one
        // worker, rather than handed to a worker and waited for: a pack of one tiny file
        // costs no more on many workers than on one.
        end_ = flushBatch(true);
        if (end_ == DecodeEnd::DONE) {
            end_ = drain();
        }
        return end_;
    }

    // A container could not have the memory.
    DecodeEnd failed() {
        end_ = DecodeEnd::NO_MEMORY;
        return end_;
    }

  private:
    // What the window holds, in the order submitted: a batch of small members (a
    // MemberBatch), one task of a member decoded block by block, or a piece of a large stored
    // one.
    struct Entry {
        std::shared_ptr<BlockMember> blocks;  // null for a MemberBatch or a StoredPiece
        bool stored;                          // a StoredPiece
    };

    DecodeEnd drain() {
        while (!queue_.empty()) {
            DecodeEnd end = finishNext();
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        return DecodeEnd::DONE;
    }

    void count(uint64_t bytes) {
        if (counted_ != nullptr && bytes != 0) {
            counted_(context_, bytes);
        }
    }

    DecodeEnd addMember(const ChainMember& member) {
        const FileHeader& file = member.header;
        auto packed = static_cast<uint64_t>(static_cast<uint32_t>(file.packedSize));
        auto unpacked = static_cast<uint64_t>(static_cast<uint32_t>(file.unpackedSize));
        bool known = file.method == METHOD_STORED || file.method == METHOD_BZIP2;
        // An empty one has no stream to decode, whatever size it claims: a small member.
        if (file.method == METHOD_BZIP2 && packed != 0 &&
            (packed > BLOCK_MEMBER || unpacked > BLOCK_MEMBER)) {
            DecodeEnd end = flushBatch(false);
            return end != DecodeEnd::DONE ? end : addBlocks(member, packed, unpacked);
        }
        if (file.method == METHOD_STORED && (packed > SMALL_MEMBER || unpacked > SMALL_MEMBER)) {
            DecodeEnd end = flushBatch(false);
            return end != DecodeEnd::DONE ? end : addStored(member, packed);
        }
        DecodeEnd end = openBatch();
        if (end != DecodeEnd::DONE) {
            return end;
        }
        MemberBatch& batch = *batch_;
        batch.members.emplace_back();
        SmallMember& task = batch.members.back();
        task.member = member;
        task.packedAt = batch.packed.size();
        if (!known) {
            task.verdict.end = MemberEnd::BAD_METHOD;
        } else if (file.method == METHOD_STORED && file.packedSize != file.unpackedSize) {
            // Not read at all, as MemberVerifier leaves it.
            task.verdict.end = MemberEnd::STORED_SIZE;
        } else {
            if (!batch.packed.resize(task.packedAt + static_cast<size_t>(packed))) {
                return DecodeEnd::NO_MEMORY;
            }
            if (packed != 0 && !readAt(file_, member.dataStart, batch.packed.data() + task.packedAt,
                                       static_cast<size_t>(packed))) {
                task.verdict.end = MemberEnd::READ_FAILED;
                batch.packed.resize(task.packedAt);
            } else {
                count(packed);
                task.packedSize = static_cast<size_t>(packed);
                if (file.method == METHOD_STORED) {
                    task.verdict.produced = packed;
                    task.sum = true;
                } else {
                    // An empty member has no stream at all: nothing to decode.
                    task.decode = packed != 0;
                    if (!task.decode && file.unpackedSize != 0) {
                        task.verdict.end = MemberEnd::SIZE_MISMATCH;
                    } else if (!task.decode && file.crc != 0 && file.crc != ARCHIVE_CRC_START) {
                        task.verdict.end = MemberEnd::CRC_MISMATCH;
                    }
                }
            }
        }
        size_t decoded = task.decode ? static_cast<size_t>(unpacked) : 0;
        batch.weight += sizeof(SmallMember) + task.packedSize + decoded;
        batch.work += task.packedSize + decoded + (task.decode ? STREAM_WORK : 0);
        if (batch.weight >= BATCH_BYTES || batch.members.size() >= BATCH_MEMBERS) {
            return flushBatch(false);
        }
        return DecodeEnd::DONE;
    }

    DecodeEnd openBatch() {
        if (batch_ != nullptr) {
            return DecodeEnd::DONE;
        }
        if (!spare_.empty()) {
            batch_ = std::move(spare_.back());
            spare_.pop_back();
            return DecodeEnd::DONE;
        }
        batch_ = std::unique_ptr<MemberBatch>(new (std::nothrow) MemberBatch);
        if (batch_ == nullptr) {
            return DecodeEnd::NO_MEMORY;
        }
        batch_->members.reserve(BATCH_MEMBERS);
        return DecodeEnd::DONE;
    }

    // A batch handed over, kept for the next one when there is room.
    void recycle(std::unique_ptr<MemberBatch> batch) {
        if (spare_.size() < SPARE_BATCHES && batch->packed.capacity() <= 2 * BATCH_BYTES) {
            batch->clear();
            spare_.push_back(std::move(batch));
        }
    }

    // The small members gathered so far, to the window as one task; or, when nothing else is
    // in flight and the batch is the last or too light to be worth a worker, done here.
    DecodeEnd flushBatch(bool last) {
        if (batch_ == nullptr) {
            return DecodeEnd::DONE;
        }
        if (queue_.empty() && (last || batch_->work < HAND_OVER_WORK)) {
            std::unique_ptr<MemberBatch> batch = std::move(batch_);
            batch->run();
            DecodeEnd end = finishBatch(*batch);
            recycle(std::move(batch));
            return end;
        }
        size_t weight = batch_->weight;
        return submit(std::move(batch_), weight, nullptr);
    }

    // A bzip2 member of more than one block: its blocks' tasks join the window as its bytes
    // are read, behind the members before it, so the workers never wait for it to start.
    DecodeEnd addBlocks(const ChainMember& member, uint64_t packed, uint64_t unpacked) {
        if (sinkRoom_.empty()) {
            sinkRoom_.resize(SINK_ROOM);
        }
        auto blocks = std::make_shared<BlockMember>(file_, member, handler_, sinkRoom_);
        blocks->stream = bzip2::makeStreamDecoder(blocks->bytes, packed, blocks->sink, unpacked,
                                                  blockCheck, blockOptions_);
        if (blocks->stream == nullptr) {
            return DecodeEnd::NO_MEMORY;
        }
        bzip2::StreamDecoder& stream = *blocks->stream;
        if (chunk_.empty()) {
            chunk_.resize(READ_CHUNK);
        }
        std::vector<bzip2::StreamDecoder::Task> tasks;
        uint64_t at = 0;
        while (at < packed && !stream.done()) {
            size_t size = packed - at < READ_CHUNK ? static_cast<size_t>(packed - at) : READ_CHUNK;
            if (!readAt(file_, member.dataStart + static_cast<long>(at), chunk_.data(), size)) {
                break;  // the sequential decoder meets the fault where the blocks end
            }
            count(size);
            at += size;
            bool fed = stream.feed(chunk_.data(), size, tasks);
            DecodeEnd end = submitBlocks(blocks, tasks);
            if (end != DecodeEnd::DONE) {
                return end;
            }
            if (!fed) {
                break;
            }
        }
        if (stream.done() && at < packed) {
            count(packed - at);  // read by the sequential decoder, or not needed
        }
        if (blocks->ended) {
            return DecodeEnd::DONE;
        }
        if (!stream.finish(tasks)) {
            return DecodeEnd::NO_MEMORY;
        }
        return submitBlocks(blocks, tasks);
    }

    // A large stored member: its bytes join the window a piece at a time.
    DecodeEnd addStored(const ChainMember& member, uint64_t packed) {
        MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};
        if (member.header.packedSize != member.header.unpackedSize) {
            verdict.end = MemberEnd::STORED_SIZE;  // not read, as MemberVerifier leaves it
        }
        uint64_t at = 0;
        bool first = true;
        for (;;) {
            auto piece = std::unique_ptr<StoredPiece>(new (std::nothrow) StoredPiece);
            if (piece == nullptr) {
                return DecodeEnd::NO_MEMORY;
            }
            piece->member = member;
            piece->first = first;
            first = false;
            size_t size = packed - at < READ_CHUNK ? static_cast<size_t>(packed - at) : READ_CHUNK;
            if (verdict.end == MemberEnd::WHOLE && size != 0) {
                piece->bytes.resize(size);
                if (!readAt(file_, member.dataStart + static_cast<long>(at), piece->bytes.data(),
                            size)) {
                    verdict.end = MemberEnd::READ_FAILED;
                    piece->bytes.clear();
                } else {
                    count(size);
                    at += size;
                    verdict.produced += size;
                }
            }
            piece->last = verdict.end != MemberEnd::WHOLE || at == packed;
            bool last = piece->last;
            if (last) {
                piece->verdict = verdict;
            }
            size_t weight = piece->bytes.size();
            DecodeEnd end = submit(std::move(piece), weight, nullptr, true);
            if (end != DecodeEnd::DONE || last) {
                return end;
            }
        }
    }

    DecodeEnd submitBlocks(const std::shared_ptr<BlockMember>& blocks,
                           std::vector<bzip2::StreamDecoder::Task>& tasks) {
        DecodeEnd end = DecodeEnd::DONE;
        for (auto& task : tasks) {
            end = submit(std::move(task.task), task.bytes, blocks);
            if (end != DecodeEnd::DONE) {
                break;
            }
        }
        tasks.clear();
        return end;
    }

    DecodeEnd submit(std::unique_ptr<WorkTask> task, size_t weight,
                     const std::shared_ptr<BlockMember>& blocks, bool stored = false) {
        while (!queue_.roomFor(weight)) {
            DecodeEnd end = finishNext();
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        if (blocks != nullptr && blocks->ended) {
            return DecodeEnd::DONE;  // its verdict came while the window made room
        }
        entries_.push_back({blocks, stored});
        if (!queue_.submit(std::move(task), weight)) {
            entries_.pop_back();
            return DecodeEnd::NO_MEMORY;
        }
        // What has run goes to the handler now, not when the window is full: the members of
        // many small packs are not all held until the end. A large member's blocks wait for
        // the window instead, so that its writes do not hold back the reading of its next
        // blocks.
        while (blocks == nullptr && queue_.nextReady()) {
            DecodeEnd end = finishNext();
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        return DecodeEnd::DONE;
    }

    DecodeEnd finishNext() {
        std::unique_ptr<WorkTask> next = queue_.takeNext();
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        if (entry.blocks != nullptr) {
            return finishBlock(*entry.blocks, *next);
        }
        if (entry.stored) {
            auto& piece = static_cast<StoredPiece&>(*next);
            if (piece.first && !handler_.begin(piece.member)) {
                return DecodeEnd::STOPPED;
            }
            if (piece.first) {
                storedCrc_ = ARCHIVE_CRC_START;
            }
            // Summed here, in order, at the speed of a copy.
            storedCrc_ = archiveCrcUpdate(storedCrc_, piece.bytes.data(), piece.bytes.size());
            if (!piece.bytes.empty() && !handler_.write(piece.bytes.data(), piece.bytes.size())) {
                return DecodeEnd::STOPPED;
            }
            if (!piece.last) {
                return DecodeEnd::DONE;
            }
            if (piece.verdict.end == MemberEnd::WHOLE) {
                piece.verdict.crc = storedCrc_;
                judgeCheckValue(piece.member.header, piece.verdict);
            }
            return handler_.end(piece.member, piece.verdict) ? DecodeEnd::DONE : DecodeEnd::STOPPED;
        }
        std::unique_ptr<MemberBatch> batch(static_cast<MemberBatch*>(next.release()));
        DecodeEnd end = finishBatch(*batch);
        recycle(std::move(batch));
        return end;
    }

    // Small members, run, to the handler in order.
    DecodeEnd finishBatch(MemberBatch& batch) {
        size_t mark = 0;
        for (size_t i = 0; i <= batch.members.size(); i++) {
            for (; mark < batch.marks.size() && batch.marks[mark].before == i; mark++) {
                if (!handler_.reached(batch.marks[mark].mark)) {
                    return DecodeEnd::STOPPED;
                }
            }
            if (i == batch.members.size()) {
                break;
            }
            DecodeEnd end = finishMember(batch, batch.members[i]);
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        return DecodeEnd::DONE;
    }

    DecodeEnd finishMember(const MemberBatch& batch, SmallMember& task) {
        const FileHeader& file = task.member.header;
        if (!handler_.begin(task.member)) {
            return DecodeEnd::STOPPED;
        }
        bool stored = file.method == METHOD_STORED;
        size_t size = stored ? task.packedSize : task.outputSize;
        if (task.verdict.end != MemberEnd::BAD_METHOD &&
            task.verdict.end != MemberEnd::READ_FAILED &&
            task.verdict.end != MemberEnd::STORED_SIZE && size != 0 &&
            !(stored ? handler_.write(batch.packed.data() + task.packedAt, size)
                     : handler_.keep(task.output, size))) {
            return DecodeEnd::STOPPED;
        }
        task.output.reset();
        return handler_.end(task.member, task.verdict) ? DecodeEnd::DONE : DecodeEnd::STOPPED;
    }

    // One task of a member decoded block by block, in its turn.
    DecodeEnd finishBlock(BlockMember& blocks, WorkTask& task) {
        if (blocks.ended) {
            return DecodeEnd::DONE;  // one past where its stream ended
        }
        if (!blocks.begun) {
            blocks.begun = true;
            if (!handler_.begin(blocks.member)) {
                return DecodeEnd::STOPPED;
            }
        }
        blocks.stream->take(task);
        if (blocks.sink.stopped) {
            return DecodeEnd::STOPPED;
        }
        if (!blocks.stream->done()) {
            return DecodeEnd::DONE;
        }
        blocks.ended = true;
        MemberVerdict verdict =
            bzip2Verdict(blocks.member.header, blocks.stream->result(), blocks.sink.crc);
        return handler_.end(blocks.member, verdict) ? DecodeEnd::DONE : DecodeEnd::STOPPED;
    }

    ArchiveFile& file_;
    MemberHandler& handler_;
    MemberSource::CountFn counted_;
    void* context_;
    OrderedQueue queue_;
    bzip2::DecodeOptions blockOptions_;   // of the members decoded block by block
    std::deque<Entry> entries_;           // one for each task in queue_, in its order
    std::unique_ptr<MemberBatch> batch_;  // small members not yet handed to the window
    std::vector<std::unique_ptr<MemberBatch>> spare_;
    std::vector<uint8_t> chunk_;              // packed bytes of a member decoded block by block
    std::vector<uint8_t> sinkRoom_;           // the room of every large member's sink
    uint32_t storedCrc_ = ARCHIVE_CRC_START;  // of the large stored member being handed on
    DecodeEnd end_ = DecodeEnd::DONE;         // how the last call ended, once not DONE
};

namespace {

class ChainList final : public MemberList {
  public:
    explicit ChainList(CheckedChain& chain) : chain_(chain) {}
    bool next(ChainMember& member) override { return chain_.next(member); }

  private:
    CheckedChain& chain_;
};

}  // namespace

PackDecoder::PackDecoder(ArchiveFile& file, WorkPool& pool, MemberHandler& handler,
                         MemberSource::CountFn counted, void* context, size_t bytesPerWorker) {
    try {
        work_.reset(new (std::nothrow) Work(file, pool, handler, counted, context, bytesPerWorker));
    } catch (const std::exception&) {
        work_.reset();
    }
}

PackDecoder::~PackDecoder() = default;

DecodeEnd PackDecoder::add(CheckedChain& chain) {
    ChainList list(chain);
    return add(list);
}

DecodeEnd PackDecoder::add(MemberList& members) {
    if (work_ == nullptr) {
        return DecodeEnd::NO_MEMORY;
    }
    try {
        return work_->add(members);
    } catch (const std::exception&) {
        return work_->failed();
    }
}

DecodeEnd PackDecoder::mark(const void* mark) {
    if (work_ == nullptr) {
        return DecodeEnd::NO_MEMORY;
    }
    try {
        return work_->mark(mark);
    } catch (const std::exception&) {
        return work_->failed();
    }
}

DecodeEnd PackDecoder::finish() {
    if (work_ == nullptr) {
        return DecodeEnd::NO_MEMORY;
    }
    try {
        return work_->finish();
    } catch (const std::exception&) {
        return work_->failed();
    }
}

DecodeEnd decodeMembers(ArchiveFile& file, CheckedChain& chain, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted, void* context,
                        size_t bytesPerWorker) {
    PackDecoder decoder(file, pool, handler, counted, context, bytesPerWorker);
    DecodeEnd end = decoder.add(chain);
    return end != DecodeEnd::DONE ? end : decoder.finish();
}

DecodeEnd decodeMembers(ArchiveFile& file, MemberList& members, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted, void* context,
                        size_t bytesPerWorker) {
    PackDecoder decoder(file, pool, handler, counted, context, bytesPerWorker);
    DecodeEnd end = decoder.add(members);
    return end != DecodeEnd::DONE ? end : decoder.finish();
}
