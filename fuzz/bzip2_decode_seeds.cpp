// Writes seeds of bzip2_decode_fuzz into the directory given: streams of several small
// blocks from the parallel compressor and from libbz2, and broken copies of them.
#include <bzlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/bzip2_fuzz_support.h"

namespace {

using bzip2fuzz::Bytes;

using bzip2fuzz::saveSeed;

// Data of long runs: blocks that fill with few coded bits.
Bytes runs(size_t size, uint32_t seed) {
    Bytes out;
    uint32_t state = seed;
    while (out.size() < size) {
        // The seed fixes the sequence, so each build writes the same data. The top byte gives a
        // length of 200 to 255, which bzip2's first run-length stage holds as four bytes and a
        // count.
        state = state * 1103515245u + 12345u;
        out.insert(out.end(), 200 + (state >> 24) % 56, static_cast<uint8_t>(state >> 16));
    }
    // The last run may overshoot, so it is cut to the exact size.
    out.resize(size);
    return out;
}

Bytes joined(const Bytes& data, int level, size_t piece) {
    bzip2fuzz::MemorySink sink;
    bzip2::PieceOptions options;
    options.level = level;
    options.maxPieceBytes = piece;
    bzip2::compressParallel(data.data(), data.size(), sink, bzip2fuzz::pool(), options);
    return sink.bytes;
}

Bytes libbz2(const Bytes& data, int level) {
    return bzip2fuzz::compressWithLibbz2(data, level);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bzip2_decode_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    bool ok = true;

    Bytes many = joined(runs(60000, 1), 1, 4000);  // fifteen blocks
    // `&=` does not short-circuit, so one failed save still lets the later seeds be written.
    ok &= saveSeed(dir, "many-blocks", many);
    Bytes text;
    const std::string words = "the pack of files in the archive ";
    while (text.size() < 5000) {
        text.insert(text.end(), words.begin(), words.end());
    }
    // The text is 152 copies of 33 bytes, 5016 in all, so it spans several pieces of at most 700.
    ok &= saveSeed(dir, "text-blocks", joined(text, 9, 700));
    ok &= saveSeed(dir, "one-block", libbz2(text, 9));
    // Empty input gives a stream with a header and an end marker but no block.
    ok &= saveSeed(dir, "empty-stream", libbz2({}, 9));
    // Several blocks from libbz2 itself.
    Bytes long_text;
    while (long_text.size() < 250000) {
        long_text.insert(long_text.end(), text.begin(), text.end());
        // The low byte of the length differs after each copy (152, then 49), so the data is not
        // strictly periodic.
        long_text.push_back(static_cast<uint8_t>(long_text.size()));
    }
    ok &= saveSeed(dir, "libbz2-blocks", libbz2(long_text, 1));

    // Half the bytes keep the stream header but lose the end marker.
    Bytes cut(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(many.size() / 2));
    ok &= saveSeed(dir, "cut", cut);
    Bytes flipped = many;
    flipped[flipped.size() / 3] ^= 0x10;
    ok &= saveSeed(dir, "flipped", flipped);
    Bytes behind = many;
    // The 20 bytes behind the end repeat the stream's own start, so they look like a second stream
    // that breaks off.
    behind.insert(behind.end(), many.begin(), many.begin() + 20);
    ok &= saveSeed(dir, "behind", behind);
    if (!ok) {
        std::fprintf(stderr, "bzip2_decode_seeds: cannot write the seeds\n");
        return 1;
    }
    return 0;
}
