// What callers that hold bytes, or want them, need over the one source and sink of the bzip2
// code (bzip2_decompress.h): bytes in memory handed out where they lie, a sink that keeps
// what it takes in a vector, and bytes copied into a sink's rooms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bzip2/bzip2_decompress.h"

namespace bzip2 {

// A source its user owns and deletes through this type.
class OwnedSource : public Bzip2Source {
  public:
    virtual ~OwnedSource() = default;
};

// Bytes in memory, handed out where they lie, at most `most` at a time.
class MemorySource final : public OwnedSource {
  public:
    MemorySource(const uint8_t* data, size_t size, size_t most = SIZE_MAX)
        : data_(data), size_(size), most_(most) {}
    explicit MemorySource(const std::vector<uint8_t>& bytes, size_t most = SIZE_MAX)
        : MemorySource(bytes.data(), bytes.size(), most) {}
    int fill(const char** data) override;
    uint64_t left() const override { return size_ - at_; }
    size_t offset() const { return at_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t most_;
    size_t at_ = 0;
};

// Keeps what it takes in `bytes`, which holds exactly that; refuses its bytes when memory
// runs out. Its room is this thread's buffer of 64 KiB, shared by every vector sink the
// thread uses, appended from: it holds from room() to took(), no longer.
class VectorSink final : public Bzip2Sink {
  public:
    void room(char** data, unsigned int* size) override;
    bool took(unsigned int size) override;
    std::vector<uint8_t> bytes;

  private:
    uint8_t* room_ = nullptr;
};

// Copies the `size` bytes at `data` into the sink's rooms, as many as each holds; false when
// the sink refuses them or has no room.
bool writeAll(Bzip2Sink& sink, const void* data, size_t size);

// libbz2's working memory kept by each thread from one stream to the next (a decompressor's
// state and its block table: some 64 KiB and 400 KB per level), instead of allocated and
// freed for each: many small members, or blocks decoded alone, cost one allocation per
// thread. A block freed on another thread is kept by that one; each keeps two at most.
const Bzip2Allocator& keptMemory();

}  // namespace bzip2
