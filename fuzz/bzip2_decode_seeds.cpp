// Writes seeds of bzip2_decode_fuzz into the directory given: streams of several small
// blocks from the parallel compressor and from libbz2, and broken copies of them.
#include <bzlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/bzip2_fuzz_support.h"

namespace {

using bzip2fuzz::Bytes;

bool save(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Data of long runs: blocks that fill with few coded bits.
Bytes runs(size_t size, uint32_t seed) {
    Bytes out;
    uint32_t state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out.insert(out.end(), 200 + (state >> 24) % 56, static_cast<uint8_t>(state >> 16));
    }
    out.resize(size);
    return out;
}

Bytes joined(const Bytes& data, int level, size_t piece) {
    bzip2fuzz::MemorySource source(data.data(), data.size());
    bzip2fuzz::MemorySink sink;
    bzip2::CompressOptions options;
    options.level = level;
    options.maxPieceBytes = piece;
    bzip2::compressParallel(source, sink, bzip2fuzz::pool(), options);
    return sink.bytes;
}

Bytes libbz2(const Bytes& data, int level) {
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
    Bytes out(size);
    char none = 0;
    char* input =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, input,
                             static_cast<unsigned>(data.size()), level, 0, 0);
    out.resize(size);
    return out;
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
    ok &= save(dir, "many-blocks", many);
    Bytes text;
    const std::string words = "the pack of files in the archive ";
    while (text.size() < 5000) {
        text.insert(text.end(), words.begin(), words.end());
    }
    ok &= save(dir, "text-blocks", joined(text, 9, 700));
    ok &= save(dir, "one-block", libbz2(text, 9));
    ok &= save(dir, "empty-stream", libbz2({}, 9));
    // Several blocks from libbz2 itself.
    Bytes long_text;
    while (long_text.size() < 250000) {
        long_text.insert(long_text.end(), text.begin(), text.end());
        long_text.push_back(static_cast<uint8_t>(long_text.size()));
    }
    ok &= save(dir, "libbz2-blocks", libbz2(long_text, 1));

    Bytes cut(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(many.size() / 2));
    ok &= save(dir, "cut", cut);
    Bytes flipped = many;
    flipped[flipped.size() / 3] ^= 0x10;
    ok &= save(dir, "flipped", flipped);
    Bytes behind = many;
    behind.insert(behind.end(), many.begin(), many.begin() + 20);
    ok &= save(dir, "behind", behind);
    if (!ok) {
        std::fprintf(stderr, "bzip2_decode_seeds: cannot write the seeds\n");
        return 1;
    }
    return 0;
}
