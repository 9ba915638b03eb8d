// The members of a pack decoded on a pool of workers, each in one pass: its bytes go to the
// caller in archive order while its size and check value are checked, so nothing is
// decompressed twice.
//
// Members come one at a time from the pack's CheckedChain (or a MemberList), so memory does not
// grow with their number. A PackDecoder takes the packs of an archive one after another
// through one window: the small members of many small packs share batches, so an archive of
// thousands of one-file packs keeps the workers busy, and a batch too light to be worth a
// worker is decoded on the calling thread while nothing else is in flight. A bzip2 member of more
// than about one block (BLOCK_MEMBER) is decoded block by block (bzip2::StreamDecoder), its blocks'
// tasks in the same bounded window as the other members', so the workers never wait for the members
// before it to be done and its blocks are spread over them; a smaller one is one task that decodes
// it whole in memory. A stored member of more than SMALL_MEMBER bytes goes through the window in
// pieces. No member is decoded past its unpackedSize: one that would give more is a SIZE_MISMATCH
// found at that point. The verdicts are MemberVerifier's, member by member: the same fault for the
// same data.
//
// Reads through the reader's open file (TLArchive::file()) on the calling thread only; the
// handler is called on the calling thread only. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive_tools/archive_check.h"
#include "foundation/heap_block.h"
#include "workpool/work_pool.h"

class MemberHandler {
  public:
    virtual ~MemberHandler() = default;
    // A member starts; false stops the work.
    virtual bool begin(const ChainMember& member) = 0;
    // The member's next decompressed (or stored) bytes; false stops the work.
    virtual bool write(const uint8_t* data, size_t size) = 0;
    // The same bytes, the first `size` of a block the decoder has done with: the handler may
    // take it (move it out) and keep it as long as it likes, so they are not copied. As
    // write() when it leaves the block.
    virtual bool keep(HeapBlock<uint8_t>& block, size_t size) { return write(block.get(), size); }
    // The member is done; false stops the work. The bytes written are those the member gave
    // up to a fault; on a fault they are not the file.
    virtual bool end(const ChainMember& member, const MemberVerdict& verdict) = 0;
    // Everything given to a PackDecoder before `mark` (PackDecoder::mark) has been handed
    // over, nothing after it yet; false stops the work.
    virtual bool reached(const void* mark) {
        (void)mark;
        return true;
    }
};

// The members to decode, in archive order: a pack's chain, or the ones of it a caller
// chose.
class MemberList {
  public:
    // The next member into `member`; false when there are no more.
    virtual bool next(ChainMember& member) = 0;

  protected:
    ~MemberList() = default;
};

// Members whose packed and unpacked sizes are both at most this are small: a handler may hold
// one whole in memory.
constexpr uint64_t SMALL_MEMBER = 4u << 20;
// bzip2 members whose packed or unpacked size passes this (one block of the largest size,
// and a little) are decoded block by block.
constexpr uint64_t BLOCK_MEMBER = 1u << 20;

enum class DecodeEnd {
    DONE,       // every member of the chain, to its end or to where it breaks
    STOPPED,    // the handler stopped it
    NO_MEMORY,  // memory or the pool's queues could not be had
};

// Decodes the members of one chain or list after another, from the reader's open `file`, on
// `pool` (started), handing them to `handler` in the order given. `bytesPerWorker` bounds the
// memory of the members in flight. `counted` hears of the packed bytes read.
//
// Each call reads what it is given and decodes as the window allows; members may still be in
// flight when it returns, so a handler learns where a pack ends from a mark. Once a call
// ends other than DONE, every later one ends the same way.
class PackDecoder {
  public:
    PackDecoder(ArchiveFile& file, WorkPool& pool, MemberHandler& handler,
                MemberSource::CountFn counted = nullptr, void* context = nullptr,
                size_t bytesPerWorker = 12u << 20);
    ~PackDecoder();
    PackDecoder(const PackDecoder&) = delete;
    PackDecoder& operator=(const PackDecoder&) = delete;

    // Every member `chain` gives (the chain is walked to its end, or to where it breaks,
    // before this returns).
    DecodeEnd add(CheckedChain& chain);
    DecodeEnd add(MemberList& members);
    // handler.reached(mark) in its turn, behind what was added before it.
    DecodeEnd mark(const void* mark);
    // Hands over everything still in flight.
    DecodeEnd finish();

  private:
    struct Work;
    std::unique_ptr<Work> work_;  // null when it could not be had
};

// Decodes every member `chain` gives, as one PackDecoder would.
DecodeEnd decodeMembers(ArchiveFile& file, CheckedChain& chain, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted = nullptr,
                        void* context = nullptr, size_t bytesPerWorker = 12u << 20);
// The same for the members `members` gives, which lie in the reader's open `file`.
DecodeEnd decodeMembers(ArchiveFile& file, MemberList& members, WorkPool& pool,
                        MemberHandler& handler, MemberSource::CountFn counted = nullptr,
                        void* context = nullptr, size_t bytesPerWorker = 12u << 20);
