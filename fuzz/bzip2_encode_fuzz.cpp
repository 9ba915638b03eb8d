// Our bzip2 compressor against libbz2's decoder: whatever the input, the stream we write
// decodes with libbz2 to exactly that input, and blocks compressed one by one join into the
// same stream. The first byte chooses the level (1..9) and a shape: the rest as it is, in
// runs (pairs of a length and a byte, which the first run-length stage and block ends must
// take), or repeated to a length (periodic blocks, for the sort of our own). The sorts of
// our own must give the doubling sort's order wherever they take the block.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bzip2/encode_block.h"
#include "bzip2/encode_sort.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "bzip2_encode_fuzz: %s\n", what);
        std::abort();
    }
}

// At most this much data, so that runs stay quick in the sanitized build.
constexpr size_t MAX_DATA = 160000;

Bytes shape(const uint8_t* data, size_t size, unsigned kind) {
    Bytes out;
    if (kind == 0 || size == 0) {
        out.assign(data, data + size);
    } else if (kind == 1) {
        for (size_t i = 0; i + 1 < size && out.size() < MAX_DATA; i += 2) {
            size_t length = std::min<size_t>(data[i] * 3u + 1, MAX_DATA - out.size());
            out.insert(out.end(), length, data[i + 1]);
        }
    } else {
        // The first two bytes give the length, the rest the period.
        size_t length = size >= 3 ? (data[0] | (data[1] << 8)) * 6u : 0;
        const uint8_t* unit = size >= 3 ? data + 2 : data;
        size_t period = size >= 3 ? size - 2 : size;
        out.resize(std::min(length, MAX_DATA));
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = unit[i % period];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int level = 1 + data[0] % 9;
    const Bytes input = shape(data + 1, size - 1, (data[0] / 9) % 3);

    Bytes stream;
    check(bzip2::encodeStream(input.data(), input.size(), level, stream), "encodeStream failed");
    Bytes back(input.size() + 1);
    unsigned length = static_cast<unsigned>(back.size());
    int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(back.data()), &length,
                                        reinterpret_cast<char*>(stream.data()),
                                        static_cast<unsigned>(stream.size()), 0, 0);
    check(rc == BZ_OK, "libbz2 does not decode the stream");
    back.resize(length);
    check(back == input, "libbz2 decodes the stream to other bytes");

    // Block by block, each by an encoder of its own, joined bit for bit.
    Bytes joined = {'B', 'Z', 'h', static_cast<uint8_t>('0' + level)};
    {
        bzip2::EncodeBitWriter writer(joined);
        uint32_t combined = 0;
        for (size_t done = 0; done < input.size();) {
            size_t take =
                bzip2::BlockEncoder::blockInput(input.data() + done, input.size() - done, level);
            check(take > 0, "an empty block");
            bzip2::BlockEncoder encoder(level);
            bzip2::EncodedBlock block;
            check(encoder.encode(input.data() + done, take, block), "a block failed");
            writer.append(block.bytes.data(), block.bits);
            combined = ((combined << 1) | (combined >> 31)) ^ block.crc;
            done += take;
        }
        writer.put(0x177245, 24);
        writer.put(0x385090, 24);
        writer.put(combined, 32);
    }
    check(joined == stream, "blocks joined differ from the stream");

    // Up to mid-size blocks, where the other checks leave time for many inputs.
    if (input.size() >= 64 && input.size() <= 65536) {
        bzip2::RotationSorter sorter;
        const uint32_t n = static_cast<uint32_t>(input.size());
        std::vector<int32_t> expected;
        std::vector<int32_t> order;
        check(sorter.sortByDoubling(input.data(), n, expected), "the doubling sort failed");
        if (sorter.sortByInduced(input.data(), n, order)) {
            check(order == expected, "the induced sort's order differs");
        }
        if (n <= 8192 && sorter.sortByQuick(input.data(), n, order)) {
            check(order == expected, "the quick sort's order differs");
        }
    }
    return 0;
}
