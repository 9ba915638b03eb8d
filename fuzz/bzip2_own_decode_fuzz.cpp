// Our bzip2 decoder against sequential libbz2 on any bytes. An input that starts with "B" is
// a stream as it stands; any other is data that libbz2 compresses (its first byte picks the
// level) and that a hash of the input then damages: bits flipped, a field overwritten, the
// stream cut. A hash picks an output limit too. Invariants: the same status, libbz2 error,
// bytes written, consumed and behind the stream, and the same bytes; where ours leaves a
// block to libbz2 (undecided), what it wrote before is the start of libbz2's bytes.
#include <algorithm>

#include "bzip2/decode_stream.h"
#include "fuzz/bzip2_fuzz_support.h"

namespace {

using namespace bzip2fuzz;

void check(bool condition, const char* what) {
    bzip2fuzz::check(condition, "bzip2_own_decode_fuzz", what);
}

uint64_t mix(uint64_t& state) {
    state += 0x9E3779B97F4A7C15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

Bytes damaged(const uint8_t* data, size_t size, uint64_t& state) {
    Bytes plain(data + 1, data + size);
    Bytes stream = compressWithLibbz2(plain, data[0] % 9 + 1);
    if (stream.empty()) {
        return stream;
    }
    uint64_t bits = uint64_t{stream.size()} * 8;
    unsigned flips = static_cast<unsigned>(mix(state) % 4);
    for (unsigned i = 0; i < flips; i++) {
        // Mostly where the tables are, near the start of a block.
        uint64_t bit = mix(state) % 2 == 0 ? 32 + mix(state) % std::min<uint64_t>(bits - 32, 2000)
                                           : mix(state) % bits;
        stream[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    if (mix(state) % 4 == 0) {
        uint64_t cut = mix(state) % bits;
        stream.resize(static_cast<size_t>((cut + 7) / 8));
        if (cut % 8 != 0) {
            stream.back() &= static_cast<uint8_t>(0xFF << (8 - cut % 8));
        }
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (4u << 20)) {
        return 0;
    }
    uint64_t state = 0;
    for (size_t i = 0; i < size && i < 64; i++) {
        state = (state ^ data[i]) * 1099511628211u;
    }
    state ^= size;
    Bytes stream = data[0] == 'B' ? Bytes(data, data + size) : damaged(data, size, state);
    uint64_t limit = mix(state) % 8 == 0 ? mix(state) % (1u << 20) : UINT64_MAX;

    MemorySource source(stream);
    MemorySink wantSink;
    bzip2::DecodeResult want = bzip2::decompressSequential(source, wantSink, limit);

    static bzip2::BlockDecoder decoder;  // reused, as a worker's is
    MemorySink gotSink;
    bzip2::StreamDecodeResult got =
        bzip2::decodeStream(stream.data(), stream.size(), gotSink, limit, decoder);
    const Bytes& wantBytes = wantSink.bytes;
    const Bytes& gotBytes = gotSink.bytes;
    check(gotBytes.size() == got.result.written, "ours counts what it wrote");
    check(gotBytes.size() <= limit, "ours keeps to the limit");
    if (got.undecided) {
        check(gotBytes.size() <= wantBytes.size() &&
                  std::equal(gotBytes.begin(), gotBytes.end(), wantBytes.begin()),
              "before a block left to libbz2, the same bytes");
        return 0;
    }
    check(got.result.status == want.status, "the same status");
    check(got.result.bzError == want.bzError, "the same libbz2 error");
    check(got.result.written == want.written, "the same count of bytes");
    check(got.result.consumed == want.consumed, "the same stream length");
    check(got.result.trailing == want.trailing, "the same bytes behind the stream");
    check(gotBytes == wantBytes, "the same bytes");
    return 0;
}
