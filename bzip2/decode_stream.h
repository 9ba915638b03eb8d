// Our block decoder run over a whole stream in memory, as sequential libbz2 decodes the
// first stream of its input: the same bytes, the same verdict in the same vocabulary. For
// small members, the tests, the differential fuzz target and the benchmark; the archive
// tool decodes larger members block by block in its window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bzip2/bzip2_parallel.h"
#include "bzip2/decode_block.h"

namespace bzip2 {

struct StreamDecodeResult {
    DecodeResult result;
    // A block only libbz2 can decide (BlockStatus::Undecided) stopped the decoding; the
    // result's status is then Internal, and `written` bytes, all blocks before it, went out.
    bool undecided = false;
};

// Decodes the first stream of the `size` bytes at `data` into `out`, at most `limit` bytes.
StreamDecodeResult decodeStream(const uint8_t* data, size_t size, Bzip2Sink& out, uint64_t limit,
                                BlockDecoder& decoder);

// The first stream of the `size` bytes at `data` as the tools decode a small member: by this
// thread's own decoder, and by libbz2 from the start where ours leaves a block undecided.
// decompressSequential's result and bytes.
DecodeResult decodeInMemory(const uint8_t* data, size_t size, Bzip2Sink& out, uint64_t limit);

}  // namespace bzip2
