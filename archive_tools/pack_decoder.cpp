#include "archive_tools/pack_decoder.h"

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

// A small member's bytes, decoded straight into one block of its size and a byte more (so
// that a member that gives more shows it); its room is the rest of that block.
class SmallOutput final : public Bzip2Sink {
  public:
    bool allocate(uint32_t size) {
        capacity_ = static_cast<size_t>(size) + 1;
        block_ = allocateBlock<uint8_t>(capacity_);
        return block_ != nullptr;
    }
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(block_.get() + used_);
        *size = static_cast<unsigned int>(capacity_ - used_);
    }
    bool took(unsigned int size) override {
        used_ += size;
        return true;
    }
    const uint8_t* data() const { return block_.get(); }
    size_t size() const { return used_; }

  private:
    HeapBlock<uint8_t> block_;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

// One small member: its packed bytes, read by the calling thread, and what they give.
struct MemberTask : WorkTask {
    ChainMember member;
    std::vector<uint8_t> packed;
    SmallOutput output;
    MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};
    bool decode = false;  // bzip2 data to decode
    bool sum = false;     // stored data to check against the member's check value

    void run() override {
        if (sum) {
            verdict.crc = archiveCrcUpdate(ARCHIVE_CRC_START, packed.data(), packed.size());
            judgeCheckValue(member.header, verdict);
        }
        if (!decode) {
            return;
        }
        const FileHeader& file = member.header;
        // At most BLOCK_MEMBER: room for all of it at once.
        if (!output.allocate(static_cast<uint32_t>(file.unpackedSize))) {
            verdict.end = MemberEnd::NO_MEMORY;
            return;
        }
        bzip2::DecodeResult result = bzip2::decodeInMemory(
            packed.data(), packed.size(), output, static_cast<uint32_t>(file.unpackedSize));
        uint32_t crc = archiveCrcUpdate(ARCHIVE_CRC_START, output.data(), output.size());
        verdict = bzip2Verdict(file, result, crc);
    }
};

// Small members one after another, run by one worker.
struct MemberBatch : WorkTask {
    std::vector<std::unique_ptr<MemberTask>> members;
    size_t weight = 0;
    void run() override {
        for (auto& member : members) {
            member->run();
        }
    }
};

// Decoded bytes of a large member, through a room the decoder shares among its members:
// into the check register and on to the handler.
class HandlerSink : public Bzip2Sink {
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

class ChainList final : public MemberList {
  public:
    explicit ChainList(CheckedChain& chain) : chain_(chain) {}
    bool next(ChainMember& member) override { return chain_.next(member); }

  private:
    CheckedChain& chain_;
};

class Decoder {
  public:
    Decoder(ArchiveFile& file, MemberList& chain, WorkPool& pool, MemberHandler& handler,
            MemberSource::CountFn counted, void* context, size_t bytesPerWorker)
        : file_(file),
          chain_(chain),
          handler_(handler),
          counted_(counted),
          context_(context),
          queue_(pool, TASKS_PER_WORKER * pool.workers(), bytesPerWorker * pool.workers()) {}

    DecodeEnd run() {
        ChainMember member;
        while (chain_.next(member)) {
            DecodeEnd end = add(member);
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        if (batch_ != nullptr && queue_.empty()) {
            // The last few small members with nothing else in flight: decoded here, as on one
            // worker, rather than handed to a worker and waited for. A pack of one tiny file
            // costs no more on many workers than on one.
            std::unique_ptr<MemberBatch> batch = std::move(batch_);
            batch->run();
            return finishBatch(*batch);
        }
        DecodeEnd end = flushBatch();
        return end != DecodeEnd::DONE ? end : drain();
    }

  private:
    // What the window holds, in the order submitted: a whole member (a MemberTask), one task
    // of a member decoded block by block, or a piece of a large stored one.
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

    DecodeEnd add(const ChainMember& member) {
        const FileHeader& file = member.header;
        auto packed = static_cast<uint64_t>(static_cast<uint32_t>(file.packedSize));
        auto unpacked = static_cast<uint64_t>(static_cast<uint32_t>(file.unpackedSize));
        bool known = file.method == METHOD_STORED || file.method == METHOD_BZIP2;
        if (file.method == METHOD_BZIP2 && (packed > BLOCK_MEMBER || unpacked > BLOCK_MEMBER)) {
            DecodeEnd end = flushBatch();
            return end != DecodeEnd::DONE ? end : addBlocks(member, packed, unpacked);
        }
        if (file.method == METHOD_STORED && (packed > SMALL_MEMBER || unpacked > SMALL_MEMBER)) {
            DecodeEnd end = flushBatch();
            return end != DecodeEnd::DONE ? end : addStored(member, packed);
        }
        auto task = std::unique_ptr<MemberTask>(new (std::nothrow) MemberTask);
        if (task == nullptr) {
            return DecodeEnd::NO_MEMORY;
        }
        task->member = member;
        if (!known) {
            task->verdict.end = MemberEnd::BAD_METHOD;
        } else if (file.method == METHOD_STORED && file.packedSize != file.unpackedSize) {
            // Not read at all, as MemberVerifier leaves it.
            task->verdict.end = MemberEnd::STORED_SIZE;
        } else {
            task->packed.resize(static_cast<size_t>(packed));
            if (packed != 0 && !readAt(file_, member.dataStart, task->packed.data(),
                                       static_cast<size_t>(packed))) {
                task->verdict.end = MemberEnd::READ_FAILED;
            } else {
                count(packed);
                if (file.method == METHOD_STORED) {
                    task->verdict.produced = packed;
                    task->sum = true;
                } else {
                    // An empty member has no stream at all: nothing to decode.
                    task->decode = packed != 0;
                    if (!task->decode && file.unpackedSize != 0) {
                        task->verdict.end = MemberEnd::SIZE_MISMATCH;
                    } else if (!task->decode && file.crc != 0 && file.crc != ARCHIVE_CRC_START) {
                        task->verdict.end = MemberEnd::CRC_MISMATCH;
                    }
                }
            }
        }
        size_t weight = static_cast<size_t>(packed + (task->decode ? unpacked : 0));
        if (batch_ == nullptr) {
            batch_ = std::unique_ptr<MemberBatch>(new (std::nothrow) MemberBatch);
            if (batch_ == nullptr) {
                return DecodeEnd::NO_MEMORY;
            }
        }
        try {
            batch_->members.push_back(std::move(task));
        } catch (const std::exception&) {
            return DecodeEnd::NO_MEMORY;
        }
        batch_->weight += weight;
        if (batch_->weight >= BATCH_BYTES || batch_->members.size() >= BATCH_MEMBERS) {
            return flushBatch();
        }
        return DecodeEnd::DONE;
    }

    // The small members gathered so far, to the window as one task.
    DecodeEnd flushBatch() {
        if (batch_ == nullptr) {
            return DecodeEnd::DONE;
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
        blocks->stream = bzip2::makeStreamDecoder(blocks->bytes, packed, blocks->sink, unpacked);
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
        return finishBatch(static_cast<MemberBatch&>(*next));
    }

    // Small members, run, to the handler in order.
    DecodeEnd finishBatch(MemberBatch& batch) {
        for (auto& member : batch.members) {
            DecodeEnd end = finishMember(*member);
            if (end != DecodeEnd::DONE) {
                return end;
            }
        }
        return DecodeEnd::DONE;
    }

    DecodeEnd finishMember(MemberTask& task) {
        const FileHeader& file = task.member.header;
        if (!handler_.begin(task.member)) {
            return DecodeEnd::STOPPED;
        }
        bool stored = file.method == METHOD_STORED;
        const uint8_t* bytes = stored ? task.packed.data() : task.output.data();
        size_t size = stored ? task.packed.size() : task.output.size();
        if (task.verdict.end != MemberEnd::BAD_METHOD &&
            task.verdict.end != MemberEnd::READ_FAILED &&
            task.verdict.end != MemberEnd::STORED_SIZE && size != 0 &&
            !handler_.write(bytes, size)) {
            return DecodeEnd::STOPPED;
        }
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
    MemberList& chain_;
    MemberHandler& handler_;
    MemberSource::CountFn counted_;
    void* context_;
    OrderedQueue queue_;
    std::deque<Entry> entries_;               // one for each task in queue_, in its order
    std::unique_ptr<MemberBatch> batch_;      // small members not yet handed to the window
    std::vector<uint8_t> chunk_;              // packed bytes of a member decoded block by block
    std::vector<uint8_t> sinkRoom_;           // the room of every large member's sink
    uint32_t storedCrc_ = ARCHIVE_CRC_START;  // of the large stored member being handed on
};

}  // namespace

DecodeEnd decodeMembers(ArchiveFile& file, CheckedChain& chain, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted, void* context,
                        size_t bytesPerWorker) {
    ChainList list(chain);
    return decodeMembers(file, list, pool, handler, counted, context, bytesPerWorker);
}

DecodeEnd decodeMembers(ArchiveFile& file, MemberList& chain, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted, void* context,
                        size_t bytesPerWorker) {
    try {
        Decoder decoder(file, chain, pool, handler, counted, context, bytesPerWorker);
        return decoder.run();
    } catch (const std::exception&) {
        return DecodeEnd::NO_MEMORY;
    }
}
