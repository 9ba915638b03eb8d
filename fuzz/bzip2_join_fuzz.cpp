// Split and join against sequential libbz2: the input's first bytes choose a block size, a
// piece size and where to cut; the rest (with a byte 0xFE standing for a run of equal bytes,
// to put runs across piece boundaries) is the data. Invariants: the parallel compressor's
// stream and a join of pieces compressed one by one with libbz2 are each one stream that
// sequential libbz2 decodes to the data, with nothing behind it, and the parallel decoder
// agrees.
#include <bzlib.h>

#include "bzip2/bzip2_blocks.h"
#include "fuzz/bzip2_fuzz_support.h"

namespace {

using namespace bzip2fuzz;

void check(bool condition, const char* what) {
    bzip2fuzz::check(condition, "bzip2_join_fuzz", what);
}

Bytes expand(const uint8_t* data, size_t size) {
    Bytes out;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFE && i + 2 < size) {
            out.insert(out.end(), static_cast<size_t>(data[i + 1]) * 5 + 1, data[i + 2]);
            i += 2;
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

Bytes libbz2Compress(const Bytes& data, int level) {
    Bytes stream = compressWithLibbz2(data, level);
    check(!stream.empty(), "libbz2 compresses");
    return stream;
}

void expectDecodes(const Bytes& stream, const Bytes& data, const char* what) {
    MemorySource source(stream.data(), stream.size());
    MemorySink sink;
    bzip2::DecodeResult result = bzip2::decompressSequential(source, sink, UINT64_MAX);
    if (result.status != bzip2::Status::Ok || result.trailing != 0 || sink.bytes != data) {
        std::fprintf(stderr, "%s: %s after %llu bytes\n", what, bzip2::statusText(result.status),
                     static_cast<unsigned long long>(result.written));
        check(false, "the joined stream decodes to the data");
    }
    bzip2::MemoryBytes again(stream);
    MemorySink parallelSink;
    bzip2::DecodeOptions options;
    options.outputPerBlock = 4096;
    bzip2::DecodeResult parallel =
        bzip2::decompressParallel(again, stream.size(), parallelSink, UINT64_MAX, pool(), options);
    check(parallel.status == bzip2::Status::Ok && parallelSink.bytes == data,
          "the parallel decoder decodes the joined stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 3) {
        return 0;
    }
    int level = 1 + input[0] % 9;
    size_t maxPiece = 1 + static_cast<size_t>(input[1]) * 37;
    uint8_t cutSeed = input[2];
    Bytes data = expand(input + 3, size - 3);
    // A dozen pieces at most: each costs libbz2 a compressor of its own.
    maxPiece = std::max(maxPiece, data.size() / 12 + 1);

    // The parallel compressor.
    bzip2::PieceOptions options;
    options.level = level;
    options.maxPieceBytes = maxPiece;
    options.readSize = 1 + cutSeed;
    options.tasksPerWorker = 1 + cutSeed % 4;
    MemorySink sink;
    bzip2::CompressResult result = bzip2::compressParallel(
        data.data(), data.size(), sink, pool(), options, 1 + static_cast<size_t>(cutSeed) * 3);
    check(result.status == bzip2::Status::Ok, "the parallel compressor succeeds");
    check(result.read == data.size() && result.written == sink.bytes.size(), "counts");
    expectDecodes(sink.bytes, data, "parallel compressor");

    // Pieces of any size, several blocks each or none, compressed one by one and joined.
    bzip2::StreamJoiner joiner(level);
    size_t at = 0;
    uint32_t state = cutSeed * 2654435761u + 1;
    while (at < data.size()) {
        state = state * 1103515245u + 12345u;
        size_t piece = std::min<size_t>(data.size() - at, (state >> 8) % (2 * maxPiece + 1));
        Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + piece));
        Bytes stream = libbz2Compress(part, level);
        check(joiner.add(stream.data(), stream.size(),
                         bzip2::BlockFill::countBlocks(part.data(), part.size(), level)),
              "a libbz2 stream joins");
        at += piece;
    }
    joiner.finish();
    Bytes joined;
    joiner.takeOutput(joined);
    expectDecodes(joined, data, "joined pieces");
    return 0;
}
