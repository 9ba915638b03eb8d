/*
 * Provides in-memory ends for the decompression loop and a per-thread cache for libbz2's working
 * memory. The source walks through the caller's bytes without copying them, while the vector sink
 * lends a thread-wide buffer and appends what was written there. Freed working blocks wait in the
 * thread's slots with their size stored in front, so a later request of the same size takes one
 * back instead of calling malloc.
 */
#include "bzip2/bzip2_io.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace bzip2 {
namespace {

// A fill hands out at most this much, which an int counts.
constexpr size_t MOST_AT_ONCE = size_t{1} << 30;
// A vector sink's room.
constexpr size_t VECTOR_ROOM = 64u << 10;

}  // namespace

int MemorySource::fill(const char** data) {
    size_t n = size_ - at_;
    // The smallest of three limits wins: 10 bytes with a `most_` of 4 go out as 4, 4 and 2, and
    // the next fill returns 0.
    n = n < most_ ? n : most_;
    n = n < MOST_AT_ONCE ? n : MOST_AT_ONCE;
    *data = reinterpret_cast<const char*>(data_ + at_);
    at_ += n;
    return static_cast<int>(n);
}

namespace {

// This thread's room for its vector sinks.
uint8_t* vectorRoom() {
    thread_local std::unique_ptr<uint8_t[]> room;
    if (room == nullptr) {
        // A failed allocation leaves the pointer null instead of throwing; room() then reports
        // size 0 and took() refuses.
        room.reset(new (std::nothrow) uint8_t[VECTOR_ROOM]);  // tried again until had
    }
    return room.get();
}

}  // namespace

void VectorSink::room(char** data, unsigned int* size) {
    room_ = vectorRoom();
    *data = reinterpret_cast<char*>(room_);
    *size = room_ != nullptr ? static_cast<unsigned int>(VECTOR_ROOM) : 0;
}

bool VectorSink::took(unsigned int size) {
    if (room_ == nullptr || size > VECTOR_ROOM) {
        return false;  // no room was had
    }
    // Growing the vector can throw; turned into false, it ends the decompression loop as
    // WriteFailed.
    try {
        bytes.insert(bytes.end(), room_, room_ + size);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool writeAll(Bzip2Sink& sink, const void* data, size_t size) {
    const auto* from = static_cast<const char*>(data);
    while (size != 0) {
        char* room = nullptr;
        unsigned int roomSize = 0;
        sink.room(&room, &roomSize);
        if (room == nullptr || roomSize == 0) {
            return false;
        }
        // 150000 bytes into rooms of 65536 go as 65536, 65536 and 18928.
        unsigned int n = size < roomSize ? static_cast<unsigned int>(size) : roomSize;
        std::memcpy(room, from, n);
        if (!sink.took(n)) {
            return false;
        }
        from += n;
        size -= n;
    }
    return true;
}

namespace {

// A kept block carries its size in front of it.
constexpr size_t HEAD = 16;

// The slots hold the addresses malloc returned, not the ones libbz2 was given, so the destructor
// can free them directly when the thread ends.
struct KeptBlocks {
    static constexpr int MOST = 2;
    void* blocks[MOST] = {};
    ~KeptBlocks() {
        for (void* block : blocks) {
            std::free(block);
        }
    }
};

KeptBlocks& keptBlocks() {
    thread_local KeptBlocks kept;
    return kept;
}

size_t sizeOf(void* head) {
    size_t size;
    std::memcpy(&size, head, sizeof size);
    return size;
}

void* keptAlloc(void*, int items, int size) {
    if (items <= 0 || size <= 0) {
        return nullptr;
    }
    size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size);
    KeptBlocks& kept = keptBlocks();
    for (void*& block : kept.blocks) {
        // Only an exact size matches; a larger kept block is passed over. The slot is emptied as
        // its block leaves, so the block cannot be handed out twice.
        if (block != nullptr && sizeOf(block) == bytes) {
            void* head = block;
            block = nullptr;
            return static_cast<char*>(head) + HEAD;
        }
    }
    void* head = std::malloc(bytes + HEAD);
    if (head == nullptr) {
        return nullptr;
    }
    std::memcpy(head, &bytes, sizeof bytes);
    return static_cast<char*>(head) + HEAD;
}

void keptFree(void*, void* block) {
    if (block == nullptr) {
        return;
    }
    // Steps back over the size header, so only pointers that came from keptAlloc may be passed in.
    void* head = static_cast<char*>(block) - HEAD;
    KeptBlocks& kept = keptBlocks();
    for (void*& slot : kept.blocks) {
        if (slot == nullptr) {
            slot = head;
            return;
        }
    }
    // Both slots taken: the one kept longest goes, this one stays.
    std::free(kept.blocks[0]);
    // Slot 0 stays the older one: with A and B kept, freeing C releases A and leaves B, C.
    kept.blocks[0] = kept.blocks[1];
    kept.blocks[1] = head;
}

const Bzip2Allocator KEPT = {keptAlloc, keptFree};

}  // namespace

const Bzip2Allocator& keptMemory() {
    return KEPT;
}

}  // namespace bzip2
