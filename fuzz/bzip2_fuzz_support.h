// What the bzip2 fuzz targets and their seed programs share: memory as source and sink, and
// one pool for the whole run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/bzip2_parallel.h"

namespace bzip2fuzz {

using Bytes = std::vector<uint8_t>;

inline void check(bool condition, const char* target, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s: invariant broken: %s\n", target, what);
        std::abort();
    }
}

inline WorkPool& pool() {
    static WorkPool* shared = [] {
        auto* made = new WorkPool;
        made->start(3);
        return made;
    }();
    return *shared;
}

class MemorySource : public bzip2::ByteSource {
  public:
    MemorySource(const uint8_t* data, size_t size, size_t most = SIZE_MAX)
        : data_(data), size_(size), most_(most) {}
    long read(uint8_t* buffer, size_t capacity) override {
        size_t n = std::min({capacity, most_, size_ - at_});
        if (n != 0) {
            std::memcpy(buffer, data_ + at_, n);
        }
        at_ += n;
        return static_cast<long>(n);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t most_;
    size_t at_ = 0;
};

class MemorySink : public bzip2::ByteSink {
  public:
    bool write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    Bytes bytes;
};

}  // namespace bzip2fuzz
