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

using MemorySource = bzip2::MemorySource;
using MemorySink = bzip2::VectorSink;

}  // namespace bzip2fuzz
