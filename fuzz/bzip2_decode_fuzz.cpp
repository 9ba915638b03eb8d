// The block-parallel decoder, in a window as the pack decoder drives it, against sequential
// libbz2 on any bytes. A hash of the input picks
// the decoder's window, read size, output per block, a size limit and positions taken as
// false block markers. Invariants: the same status, libbz2 error, bytes written, bytes
// consumed and bytes behind the stream, and the same output bytes; on damaged data (below)
// a failure from both and the same bytes as far as both go. A block whose prefix code is not
// complete is decoded by libbz2 with table entries left from earlier blocks (or never set),
// so no other decoder can match its bytes where the data uses the missing code words.
#include <algorithm>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_testing.h"
#include "fuzz/bzip2_fuzz_support.h"

namespace {

using namespace bzip2fuzz;

void check(bool condition, const char* what) {
    bzip2fuzz::check(condition, "bzip2_decode_fuzz", what);
}

bool everyBlockDecodesAlike(const uint8_t* data, size_t size) {
    bzip2::MarkerScanner scanner;
    std::vector<bzip2::MarkerScanner::Marker> found;
    scanner.scan(data, size, found);
    for (size_t i = 0; i < found.size(); i++) {
        uint64_t end = i + 1 < found.size() ? found[i + 1].bit : uint64_t{size} * 8;
        if (!found[i].end && !bzip2::blockDecodesAlike(data, found[i].bit, end)) {
            return false;
        }
    }
    return true;
}

uint64_t hashOf(const uint8_t* data, size_t size) {
    uint64_t hash = 1469598103934665603u;
    for (size_t i = 0; i < size; i++) {
        hash = (hash ^ data[i]) * 1099511628211u;
    }
    return hash;
}

// Where libbz2 finds a block corrupt while writing its bytes, it returns without counting
// the bytes of that call, so how many come before the failure depends on the caller's
// buffers (and whether the limit is reached first). There both decoders must fail and
// write a prefix of the same bytes.
void compare(const bzip2::DecodeResult& want, const Bytes& wantBytes,
             const bzip2::DecodeResult& got, const Bytes& gotBytes, uint64_t limit,
             bool blocksAlike, const char* decoder) {
    bool failed = want.status == bzip2::Status::Damaged || got.status == bzip2::Status::Damaged;
    bool exact = !failed && blocksAlike;
    bool same = got.status == want.status && got.bzError == want.bzError &&
                got.written == want.written && got.consumed == want.consumed &&
                got.trailing == want.trailing && gotBytes == wantBytes;
    if (!exact) {
        auto failure = [](const bzip2::DecodeResult& r) {
            return r.status == bzip2::Status::Damaged || r.status == bzip2::Status::TooLarge;
        };
        size_t common = std::min(gotBytes.size(), wantBytes.size());
        same =
            (got.status == want.status || (failure(got) && failure(want))) &&
            (got.status != want.status || got.status != bzip2::Status::Damaged ||
             got.bzError == want.bzError) &&
            (want.status != bzip2::Status::Ok || same) &&
            std::equal(wantBytes.begin(), wantBytes.begin() + static_cast<std::ptrdiff_t>(common),
                       gotBytes.begin());
    }
    if (!same) {
        std::fprintf(stderr,
                     "sequential: %s %d written %llu consumed %llu trailing %llu\n"
                     "%-11s %s %d written %llu consumed %llu trailing %llu\n",
                     bzip2::statusText(want.status), want.bzError,
                     static_cast<unsigned long long>(want.written),
                     static_cast<unsigned long long>(want.consumed),
                     static_cast<unsigned long long>(want.trailing), decoder,
                     bzip2::statusText(got.status), got.bzError,
                     static_cast<unsigned long long>(got.written),
                     static_cast<unsigned long long>(got.consumed),
                     static_cast<unsigned long long>(got.trailing));
        check(false, "each decoder gives the sequential bytes and verdict");
    }
    check(gotBytes.size() <= limit, "nothing past the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t hash = hashOf(data, size);
    uint64_t limit = UINT64_MAX;
    if ((hash & 3) == 0) {
        limit = (hash >> 8) % (1u << 20);
    }
    bzip2::DecodeOptions options;
    options.window = 1 + (hash >> 2) % 5;
    options.readSize = (hash >> 5) % 2 == 0 ? 1 + (hash >> 6) % 300 : 1 << 20;
    options.outputPerBlock = (hash >> 14) % 2 == 0 ? 1 + (hash >> 15) % 5000 : 1 << 20;
    std::vector<uint64_t> falseMarkers;
    if ((hash >> 24) % 3 == 0 && size > 8) {
        uint64_t at = 32 + (hash >> 26) % (size * 8);
        falseMarkers.push_back(at);
        if ((hash >> 40) % 2 == 0) {
            falseMarkers.push_back(at + 48 + (hash >> 41) % 4000);
        }
    }
    bzip2::testing::setFalseMarkers(falseMarkers.empty() ? nullptr : &falseMarkers);

    MemorySource source(data, size);
    MemorySink sink;
    bzip2::DecodeResult want = bzip2::decompressSequential(source, sink, limit);

    bzip2::MemoryBytes again(data, size);
    MemorySink parallelSink;
    bzip2::DecodeResult got =
        bzip2::decompressParallel(again, size, parallelSink, limit, pool(), options);
    bzip2::testing::setFalseMarkers(nullptr);
    bool exact = everyBlockDecodesAlike(data, size);
    compare(want, sink.bytes, got, parallelSink.bytes, limit, exact, "parallel");
    return 0;
}
