// What the bzip2 fuzz targets and their seed programs share: memory as source and sink, and
// one pool for the whole run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <bzlib.h>

#include "bzip2/bzip2_parallel.h"
#include "bzip2/piece_compressor.h"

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

// libbz2's own stream of `data` (the empty stream for none).
inline Bytes compressWithLibbz2(const Bytes& data, int level) {
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
    Bytes out(size);
    char none = 0;  // libbz2 refuses a null input even when it is empty
    char* input =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, input,
                                 static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

// Writes one seed file; false when it cannot.
inline bool saveSeed(const std::filesystem::path& dir, const std::string& name,
                     const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

using MemorySource = bzip2::MemorySource;
using MemorySink = bzip2::VectorSink;

}  // namespace bzip2fuzz
