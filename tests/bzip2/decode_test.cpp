// Our bzip2 decoder against libbz2, the oracle: the same bytes and the same verdict on the
// corpus, on generated streams, and on streams damaged, cut or crafted field by field.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_io.h"
#include "bzip2/bzip2_parallel.h"
#include "bzip2/decode_stream.h"
#include "tests/support/corpus.h"

using testsupport::readTable;

namespace {

using Bytes = std::vector<uint8_t>;
using bzip2::Status;

Bytes compress(const Bytes& data, int level) {
    // BZ2_bzBuffToBuffCompress can't grow its output and fails when it is too small, so the buffer
    // must hold the worst case: noise comes out a little larger than it went in, and empty input
    // still needs a header and an end.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
    Bytes out(size);
    char none = 0;
    // An empty vector's data() may be null, and libbz2 refuses a null source even with length 0,
    // so empty input points at a local byte that is not read.
    char* input =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, input,
                                       static_cast<unsigned>(data.size()), level, 0, 0),
              BZ_OK);
    // The call has replaced the capacity in `size` with the compressed length.
    out.resize(size);
    return out;
}

struct Decoded {
    bzip2::DecodeResult result;
    Bytes bytes;
    bool undecided = false;
};

// Good, damaged and cut streams run through this one decoder in turn, so a result that depended on
// what the last stream left behind would show up as a difference from libbz2.
bzip2::BlockDecoder& sharedDecoder() {
    static bzip2::BlockDecoder decoder;  // one for all: its buffers serve every stream
    return decoder;
}

Decoded ours(const Bytes& stream, uint64_t limit = UINT64_MAX) {
    bzip2::VectorSink sink;
    auto got = bzip2::decodeStream(stream.data(), stream.size(), sink, limit, sharedDecoder());
    return {got.result, std::move(sink.bytes), got.undecided};
}

Decoded libbz2(const Bytes& stream, uint64_t limit = UINT64_MAX) {
    bzip2::MemorySource source(stream);
    bzip2::VectorSink sink;
    auto got = bzip2::decompressSequential(source, sink, limit);
    return {got, std::move(sink.bytes), false};
}

// Ours equals libbz2 on `stream`; returns ours.
Decoded expectSame(const Bytes& stream, uint64_t limit = UINT64_MAX) {
    Decoded want = libbz2(stream, limit);
    Decoded got = ours(stream, limit);
    if (got.undecided) {
        // Stopped before a block only libbz2 decides: what came before is libbz2's.
        EXPECT_LE(got.bytes.size(), want.bytes.size());
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin()));
        return got;
    }
    EXPECT_EQ(bzip2::statusText(got.result.status), bzip2::statusText(want.result.status));
    EXPECT_EQ(got.result.bzError, want.result.bzError);
    EXPECT_EQ(got.result.written, want.result.written);
    EXPECT_EQ(got.result.consumed, want.result.consumed);
    EXPECT_EQ(got.result.trailing, want.result.trailing);
    EXPECT_TRUE(got.bytes == want.bytes) << "output differs";
    return got;
}

// ---- data ----

Bytes text(size_t size, uint32_t seed) {
    // Few words repeated often, among them a run of four z's, which is just long enough for the
    // first run-length stage to act on.
    static const char* words[] = {"the ", "block ", "sort ", "of ",         "bytes ",
                                  "\n",   "zzzz ",  "a",     "0123456789 ", "tolvex "};
    // The raw engine output is used, not a standard distribution, whose results differ between
    // libraries; a seed thus gives the same bytes everywhere.
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = words[random() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word may overshoot, so the text is cut to the exact size.
    out.resize(size);
    return out;
}

Bytes noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<uint8_t>(random());
    }
    return out;
}

// Runs of every length up to 300 of changing bytes: the final run-length stage's counts.
Bytes runs() {
    Bytes out;
    for (unsigned length = 1; length <= 300; length++) {
        // The byte behind each run differs from the run's own, except at lengths 128 and 256,
        // where length * 7 and length agree modulo 256 and the run is one longer. The whole is
        // 45150 + 300 = 45450 bytes.
        out.insert(out.end(), length, static_cast<uint8_t>(length * 7));
        out.push_back(static_cast<uint8_t>(length));
    }
    return out;
}

Bytes allBytes() {
    Bytes out;
    for (int i = 0; i < 1024; i++) {
        // 37 is odd, so i * 37 passes through all 256 byte values before it repeats; 1024 steps
        // make four rounds.
        out.push_back(static_cast<uint8_t>(i * 37));
    }
    return out;
}

struct Sample {
    const char* name;
    Bytes data;
    int level;
};

// Four equal bytes are followed by a count in the first run-length stage, 0 for four_equal and 1
// for five_equal. The level sets the block size in units of 100000 bytes, so 350000 bytes at level
// 1 and 450000 at level 2 each take several blocks.
std::vector<Sample> samples() {
    return {
        {"empty", {}, 9},
        {"one_byte", {'x'}, 9},
        {"four_equal", Bytes(4, 'q'), 9},
        {"five_equal", Bytes(5, 'q'), 9},
        {"text", text(50000, 1), 9},
        {"noise", noise(20000, 2), 9},
        {"runs", runs(), 9},
        {"all_bytes", allBytes(), 9},
        {"zeros", Bytes(3 << 20, 0), 9},  // long zero runs: many run digits
        {"text_blocks_level1", text(350000, 3), 1},
        {"noise_blocks_level2", noise(450000, 4), 2},
    };
}

TEST(DecodeStreamTest, GeneratedStreamsDecodeAsLibbz2DecodesThem) {
    for (const auto& sample : samples()) {
        SCOPED_TRACE(sample.name);
        Bytes stream = compress(sample.data, sample.level);
        Decoded got = expectSame(stream);
        EXPECT_FALSE(got.undecided);
        EXPECT_EQ(got.result.status, Status::Ok);
        // Compared with the input as well, since two decoders that agree could still both be
        // wrong.
        EXPECT_TRUE(got.bytes == sample.data);
    }
}

// ---- the corpus ----

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecodeCorpusTest, EveryStreamDecodesAsLibbz2DecodesIt) {
    const std::string corpus = testsupport::corpusPart("bzip2");
    auto rows = readTable(corpus + "/MANIFEST.tsv");
    if (rows.empty()) {
        CORPUS_MISSING(corpus + "/MANIFEST.tsv");
    }
    std::map<std::string, std::map<std::string, std::string>> probed;
    for (auto& row : readTable(corpus + "/LIBBZ2_PROBE.tsv")) {
        probed[row["path"]] = row;
    }
    for (auto& row : rows) {
        SCOPED_TRACE(row["path"]);
        Bytes stream = readFile(corpus + "/" + row["path"]);
        ASSERT_EQ(std::to_string(stream.size()), row["bytes"]);
        Decoded got = expectSame(stream);
        EXPECT_FALSE(got.undecided);
        // A path the probe table lacks gets an empty row here, and the size comparison below then
        // fails, as no number equals an empty string.
        auto& probe = probed[row["path"]];
        EXPECT_EQ(std::to_string(got.bytes.size()), probe["first_stream_out_bytes"]);
        EXPECT_EQ(probe["first_stream_result"] == "BZ_STREAM_END", got.result.status == Status::Ok);
        // Cut short everywhere in the first 96 bytes, and at places behind; a stream of
        // many megabytes' output at fewer places.
        size_t every = got.bytes.size() < (4u << 20) ? 1 : 13;
        // Starts with an empty stream and stops before the full length, which was compared above.
        // Behind byte 96 the step is a 24th of the stream but at least 97: a stream of 24000 bytes
        // is cut at 96, 1096, 2096 and so on.
        for (size_t cut = 0; cut < stream.size();
             cut += cut < 96 ? every : std::max<size_t>(97, stream.size() / 24)) {
            expectSame(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        }
    }
}

// ---- crafted and damaged streams ----

void setBits(Bytes& stream, uint64_t at, unsigned count, uint32_t value) {
    for (unsigned i = 0; i < count; i++) {
        uint64_t bit = at + i;
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((value >> (count - 1 - i)) & 1) {
            stream[bit / 8] |= mask;
        } else {
            stream[bit / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

// Where a block's fields lie; by default the first one's (its marker at bit 32).
struct Fields {
    // Behind the 32-bit stream header come the 48-bit marker (32 to 79), the 32-bit check value
    // (80), one randomised bit (112), the 24-bit origin (113) and the symbol map (137).
    uint64_t crc = 80, randomised = 112, origin = 113, map = 137;
    // These move with the block's content, so they stay 0 until fieldsOf has walked the block.
    uint64_t groups = 0, selectorCount = 0, selectors = 0, tables = 0;
    uint32_t groupCount = 0;
};

// `stream` must be undamaged: the walk trusts the counts it reads, and the positions found are
// then used to damage copies.
Fields fieldsOf(const Bytes& stream, uint64_t marker = 32) {
    Fields f;
    f.crc += marker - 32;
    f.randomised += marker - 32;
    f.origin += marker - 32;
    f.map += marker - 32;
    uint64_t at = f.map;
    uint32_t used = static_cast<uint32_t>(bzip2::readBits(stream.data(), at, 16));
    // The first 16 bits say which ranges of 16 byte values occur, and each set bit adds a 16-bit
    // map of its own. With five set the maps take 16 + 80 = 96 bits, which puts `groups` at 137 +
    // 96 = 233.
    at += 16 + 16 * static_cast<uint64_t>(__builtin_popcount(used));
    f.groups = at;
    f.groupCount = static_cast<uint32_t>(bzip2::readBits(stream.data(), at, 3));
    f.selectorCount = at + 3;
    uint32_t count = static_cast<uint32_t>(bzip2::readBits(stream.data(), at + 3, 15));
    // Three bits of group count and fifteen of selector count lie in between.
    f.selectors = at + 18;
    at = f.selectors;
    // A selector is a run of ones closed by a zero, so 2 is written 110. Their lengths vary, and
    // the tables can only be found by stepping over each one.
    for (uint32_t i = 0; i < count; i++) {
        while (bzip2::readBits(stream.data(), at, 1) == 1) {
            at++;
        }
        at++;
    }
    f.tables = at;
    return f;
}

struct Damage {
    const char* name;
    // Gets a copy of the good stream, with the fields located before any damage. The entries are
    // lambdas without captures, which is what lets them convert to a plain function pointer.
    void (*apply)(Bytes& stream, const Fields& fields);
    Status status;  // expected of both decoders
    int bzError;
};

// Several entries sit on either side of a bound. At level 9 the largest origin the header allows
// is 900010: one more breaks that bound, while 900010 itself and 50000 keep it but lie past the
// block's actual length. A selector of groupCount ones names the group just behind the last. Code
// lengths run from 1 to 20, hence 0 and 21.
const Damage damages[] = {
    {"magic_B", [](Bytes& s, const Fields&) { s[0] = 'b'; }, Status::Damaged, BZ_DATA_ERROR_MAGIC},
    {"magic_h", [](Bytes& s, const Fields&) { s[2] = 'H'; }, Status::Damaged, BZ_DATA_ERROR_MAGIC},
    {"level_0", [](Bytes& s, const Fields&) { s[3] = '0'; }, Status::Damaged, BZ_DATA_ERROR_MAGIC},
    {"block_marker_first_byte", [](Bytes& s, const Fields&) { s[4] ^= 0x01; }, Status::Damaged,
     BZ_DATA_ERROR},
    {"block_marker_last_byte", [](Bytes& s, const Fields&) { s[9] ^= 0x80; }, Status::Damaged,
     BZ_DATA_ERROR},
    {"block_crc", [](Bytes& s, const Fields& f) { s[f.crc / 8] ^= 0x10; }, Status::Damaged,
     BZ_DATA_ERROR},
    {"origin_past_the_most",
     [](Bytes& s, const Fields& f) { setBits(s, f.origin, 24, 10 + 100000 * (s[3] - '0') + 1); },
     Status::Damaged, BZ_DATA_ERROR},
    {"origin_at_the_most",
     [](Bytes& s, const Fields& f) { setBits(s, f.origin, 24, 10 + 100000 * (s[3] - '0')); },
     Status::Damaged, BZ_DATA_ERROR},
    {"origin_past_the_block", [](Bytes& s, const Fields& f) { setBits(s, f.origin, 24, 50000); },
     Status::Damaged, BZ_DATA_ERROR},
    {"no_symbols_in_use", [](Bytes& s, const Fields& f) { setBits(s, f.map, 16, 0); },
     Status::Damaged, BZ_DATA_ERROR},
    {"one_group", [](Bytes& s, const Fields& f) { setBits(s, f.groups, 3, 1); }, Status::Damaged,
     BZ_DATA_ERROR},
    {"seven_groups", [](Bytes& s, const Fields& f) { setBits(s, f.groups, 3, 7); }, Status::Damaged,
     BZ_DATA_ERROR},
    {"no_selectors", [](Bytes& s, const Fields& f) { setBits(s, f.selectorCount, 15, 0); },
     Status::Damaged, BZ_DATA_ERROR},
    {"selector_past_the_groups",
     [](Bytes& s, const Fields& f) { setBits(s, f.selectors, f.groupCount, ~0u); }, Status::Damaged,
     BZ_DATA_ERROR},
    {"code_length_0", [](Bytes& s, const Fields& f) { setBits(s, f.tables, 5, 0); },
     Status::Damaged, BZ_DATA_ERROR},
    {"code_length_21", [](Bytes& s, const Fields& f) { setBits(s, f.tables, 5, 21); },
     Status::Damaged, BZ_DATA_ERROR},
    {"code_length_falls_to_0",
     [](Bytes& s, const Fields& f) {
         // The first length starts at 2 and each pair of one bits lowers it by one: 2, 1, 0. The
         // second step already leaves the valid range.
         setBits(s, f.tables, 5, 2);
         setBits(s, f.tables + 5, 6, 0x3F);  // three steps down
     },
     Status::Damaged, BZ_DATA_ERROR},
    {"stream_crc",
     [](Bytes& s, const Fields&) {
         uint64_t end;
         // A failed ASSERT leaves only this lambda, not the test. The stream then stays whole and
         // the caller's check for Damaged fails too.
         ASSERT_TRUE(bzip2::findStreamEnd(s.data(), s.size(), end));
         // The stream's check value starts 48 bits behind the end marker's start, at any bit of a
         // byte. The lowest bit of that byte is at or behind the start, so the flip hits the check
         // value and not the marker.
         s[(end + 48) / 8] ^= 0x01;
     },
     Status::Damaged, BZ_DATA_ERROR},
    {"end_marker",
     [](Bytes& s, const Fields&) {
         uint64_t end;
         ASSERT_TRUE(bzip2::findStreamEnd(s.data(), s.size(), end));
         // Inverts one bit inside the marker; setBits takes only the lowest bit of the inverted
         // word.
         setBits(s, end + 20, 1, ~static_cast<uint32_t>(bzip2::readBits(s.data(), end + 20, 1)));
     },
     Status::Damaged, BZ_DATA_ERROR},
};

TEST(DecodeDamageTest, EachDamagedFieldGetsLibbz2sVerdict) {
    for (const char* kind : {"text", "runs"}) {
        Bytes data = std::string(kind) == "text" ? text(20000, 5) : runs();
        Bytes good = compress(data, 9);
        Fields fields = fieldsOf(good);
        // The format needs at least two coding tables. Fewer would mean fieldsOf had gone astray,
        // and the damages would land in the wrong fields.
        ASSERT_GE(fields.groupCount, 2u);
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(kind) + ": " + damage.name);
            Bytes stream = good;
            damage.apply(stream, fields);
            Decoded got = expectSame(stream);
            // Without this an undecided result would pass expectSame with its verdict uncompared.
            EXPECT_FALSE(got.undecided);
            EXPECT_EQ(bzip2::statusText(got.result.status), bzip2::statusText(damage.status));
            EXPECT_EQ(got.result.bzError, damage.bzError);
        }
    }
}

TEST(DecodeDamageTest, BlockCrcAndStreamCrcFailuresComeAfterTheBlocksBytes) {
    Bytes data = text(30000, 6);
    Bytes stream = compress(data, 9);
    // Only the stored check value changes, so the block itself still decodes in full and the
    // mismatch appears once its bytes are out.
    stream[fieldsOf(stream).crc / 8] ^= 0x01;
    Decoded got = expectSame(stream);
    EXPECT_EQ(got.result.status, Status::Damaged);
    EXPECT_TRUE(got.bytes == data);
}

TEST(DecodeDamageTest, ARandomisedBlockIsDerandomisedAsLibbz2DoesIt) {
    // Its check value then fails: the block was not randomised when it was written.
    for (size_t size : {size_t{3000}, size_t{400000}}) {
        Bytes stream = compress(text(size, 7), 9);
        setBits(stream, fieldsOf(stream).randomised, 1, 1);
        Decoded got = expectSame(stream);
        EXPECT_FALSE(got.undecided);
        EXPECT_EQ(got.result.status, Status::Damaged);
    }
}

TEST(DecodeDamageTest, EveryBitFlipOfASmallStream) {
    for (const Bytes& data : {text(700, 8), runs()}) {
        Bytes good = compress(data, 9);
        for (uint64_t bit = 0; bit < good.size() * 8; bit++) {
            SCOPED_TRACE(bit);
            Bytes stream = good;
            stream[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            // No fixed verdict is asked for, because some flips do no harm: the lowest bit of the
            // level digit turns 9 into 8, which is still a valid level and large enough for these
            // blocks.
            expectSame(stream);
        }
    }
}

TEST(DecodeDamageTest, BitFlipsInLargeBlocks) {
    // Large blocks are walked by several walkers at once; damaged ones may not form one
    // cycle, and are then walked the plain way, as libbz2 walks them.
    for (const Bytes& data : {text(400000, 15), noise(300000, 16)}) {
        Bytes good = compress(data, 9);
        // Begins behind the header and the fields at fixed places, then takes about sixty flips
        // spread evenly, since each one decodes a large block twice.
        for (uint64_t bit = 300; bit < good.size() * 8; bit += good.size() * 8 / 60) {
            SCOPED_TRACE(bit);
            Bytes stream = good;
            stream[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            expectSame(stream);
        }
    }
}

TEST(DecodeInMemoryTest, WhatOursLeavesUndecidedLibbz2DecodesFromTheStart) {
    // Bit flips in the coding tables make codes that are not complete; some of them reach
    // a code word libbz2 decodes from a table entry it did not set for the block.
    // The second block of two, so that libbz2 goes over the first one's bytes again.
    Bytes good = compress(text(103000, 14), 1);
    bzip2::MarkerScanner scanner;
    std::vector<bzip2::MarkerScanner::Marker> markers;
    scanner.scan(good.data(), good.size(), markers);
    // Two block markers and the end marker.
    ASSERT_EQ(markers.size(), 3u);
    Fields fields = fieldsOf(good, markers[1].bit);
    int undecided = 0;
    for (uint64_t bit = fields.tables; bit < fields.tables + 600; bit++) {
        SCOPED_TRACE(bit);
        Bytes stream = good;
        stream[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        Decoded first = ours(stream);
        // Streams that ours decides are left to the other tests, which compare them through
        // expectSame.
        if (!first.undecided) {
            continue;
        }
        // The first block was already written when ours stopped in the second. decodeInMemory must
        // therefore not leave those bytes in the sink twice, which the comparison of bytes and
        // `written` below would show.
        EXPECT_GT(first.result.written, 0u);
        undecided++;
        Decoded want = libbz2(stream);
        bzip2::VectorSink sink;
        auto got = bzip2::decodeInMemory(stream.data(), stream.size(), sink, UINT64_MAX);
        EXPECT_EQ(got.status, want.result.status);
        EXPECT_EQ(got.bzError, want.result.bzError);
        EXPECT_EQ(got.written, want.result.written);
        EXPECT_TRUE(sink.bytes == want.bytes);
    }
    // Keeps the test from passing without having met a single undecided stream.
    EXPECT_GT(undecided, 0);
}

TEST(DecodeCutTest, CutAtEveryBit) {
    // Two blocks at level 1, so cuts fall in both and between them.
    Bytes data = text(101000, 9);
    Bytes good = compress(data, 1);
    std::vector<uint64_t> cuts;
    // 61 shares no factor with 8, so eight steps in a row cut at all eight positions within a
    // byte.
    for (uint64_t bit = 0; bit <= good.size() * 8; bit += bit < 2000 ? 1 : 61) {
        cuts.push_back(bit);
    }
    // The last 200 bits are cut one by one, as they hold the end marker (48 bits), the stream's
    // check value (32) and the padding.
    for (uint64_t bit = good.size() * 8 - 200; bit <= good.size() * 8; bit++) {
        cuts.push_back(bit);
    }
    for (uint64_t bit : cuts) {
        SCOPED_TRACE(bit);
        // The bits behind the cut, as zero and as one bits of its last byte.
        for (int fill = 0; fill < 2; fill++) {
            // Rounds up to whole bytes: a cut at bit 13 keeps two bytes, and `low` is then 0x07,
            // the three bits behind the cut. At bit 0 the stream is empty, and the test on bit % 8
            // keeps back() from being called on it.
            Bytes stream(good.begin(), good.begin() + static_cast<long>((bit + 7) / 8));
            if (bit % 8 != 0) {
                uint8_t low = static_cast<uint8_t>(0xFF >> (bit % 8));
                stream.back() =
                    static_cast<uint8_t>(fill ? stream.back() | low : stream.back() & ~low);
            }
            Decoded got = expectSame(stream);
            // A cut at least 40 bits before the end loses the whole stream check value, since at
            // most 7 bits are padding, so it can't be Ok. Nearer the end the fill bits may happen
            // to complete the stream, and only agreement with libbz2 is required.
            if (bit + 8 <= good.size() * 8 - 32) {
                EXPECT_NE(got.result.status, Status::Ok);
            }
        }
    }
}

TEST(DecodeTrailingTest, BytesBehindTheStreamAreCountedNotRead) {
    Bytes data = text(5000, 10);
    Bytes stream = compress(data, 9);
    size_t length = stream.size();
    // The second case is a whole valid stream: it too counts as trailing bytes, and its data must
    // not be added to the output.
    for (const Bytes& behind : {Bytes{'g', 'a', 'r', 'b'}, compress(data, 3), Bytes(1, 0)}) {
        Bytes joined = stream;
        joined.insert(joined.end(), behind.begin(), behind.end());
        Decoded got = expectSame(joined);
        EXPECT_EQ(got.result.status, Status::Ok);
        EXPECT_EQ(got.result.consumed, length);
        EXPECT_EQ(got.result.trailing, behind.size());
        EXPECT_TRUE(got.bytes == data);
    }
}

TEST(DecodeLimitTest, TheLimitIsNeverPassed) {
    Bytes data = runs();
    Bytes stream = compress(data, 9);
    // For the 45450 bytes of runs() these are 0, 1, 4, 22725, 45449 and 45450. The last two are
    // the edge: one byte short is TooLarge, an exact fit is Ok.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{data.size() / 2},
                           uint64_t{data.size() - 1}, uint64_t{data.size()}}) {
        SCOPED_TRACE(limit);
        Decoded got = expectSame(stream, limit);
        EXPECT_EQ(got.result.status, limit < data.size() ? Status::TooLarge : Status::Ok);
        // Output up to the limit is still delivered when the stream turns out too large.
        EXPECT_EQ(got.bytes.size(), std::min<uint64_t>(limit, data.size()));
    }
}

TEST(DecodeLimitTest, ASinkThatFailsStopsTheDecoding) {
    struct Refusing : Bzip2Sink {
        char room_[64];
        void room(char** data, unsigned int* size) override {
            *data = room_;
            *size = sizeof room_;
        }
        // Returning false reports a failed write. The stream is intact, so the status has to name
        // the sink's failure and not damage.
        bool took(unsigned int) override { return false; }
    } sink;
    Bytes stream = compress(text(1000, 11), 9);
    bzip2::BlockDecoder decoder;
    auto got = bzip2::decodeStream(stream.data(), stream.size(), sink, UINT64_MAX, decoder);
    EXPECT_EQ(got.result.status, Status::WriteFailed);
}

// libbz2's memory, kept per thread: the next stream takes what the last one freed, a size
// not kept is had anew (the sanitizer checks each is as large as asked), and a thread keeps
// two blocks at most.
TEST(KeptMemoryTest, TheNextStreamTakesWhatTheLastOneFreed) {
    const Bzip2Allocator& kept = bzip2::keptMemory();
    void* state = kept.alloc(nullptr, 1, 64000);
    void* table = kept.alloc(nullptr, 900000, 4);
    ASSERT_NE(state, nullptr);
    ASSERT_NE(table, nullptr);
    // Fills the whole block, so that one smaller than asked is caught under the sanitizer.
    std::memset(table, 1, 3600000);
    kept.free(nullptr, table);
    kept.free(nullptr, state);
    EXPECT_EQ(kept.alloc(nullptr, 1, 64000), state);
    EXPECT_EQ(kept.alloc(nullptr, 900000, 4), table);
    // Both earlier blocks are in use again and this size was not asked for before, so it must be
    // new memory.
    void* other = kept.alloc(nullptr, 1, 100000);
    ASSERT_NE(other, nullptr);
    std::memset(other, 2, 100000);
    for (void* block : {state, table, other}) {
        kept.free(nullptr, block);  // the third lets the first go
    }
    EXPECT_EQ(kept.alloc(nullptr, 0, 4), nullptr);
    // Streams one after another through it, as the sequential decoder runs them.
    Bytes data = text(300000, 5);
    // libbz2's main table depends on the level, 3600000 bytes at 9 and 400000 at 1, so the sizes
    // asked for change and then change back.
    for (int level : {9, 1, 9}) {
        Decoded got = libbz2(compress(data, level));
        EXPECT_EQ(got.result.status, Status::Ok) << level;
        EXPECT_TRUE(got.bytes == data) << level;
    }
}

// ---- one block at its bit position, as the block-parallel decoder asks ----

TEST(BlockDecoderTest, EachBlockAloneAtItsMarkerEndsAtTheNextOne) {
    Bytes data = text(330000, 12);
    data.insert(data.end(), 2000, 'r');  // a long run across the output's pieces
    Bytes stream = compress(data, 1);
    bzip2::MarkerScanner scanner;
    std::vector<bzip2::MarkerScanner::Marker> markers;
    scanner.scan(stream.data(), stream.size(), markers);
    ASSERT_GE(markers.size(), 4u);
    Bytes joined;
    bzip2::BlockDecoder decoder;
    // The last marker is the end of the stream. It serves only as the end of the block before it.
    for (size_t i = 0; i + 1 < markers.size(); i++) {
        uint64_t from = markers[i].bit + bzip2::MARKER_BITS;
        uint64_t end = markers[i + 1].bit;
        // Only the block's own bytes, so that no bit behind `end` is there to read.
        size_t first = static_cast<size_t>(from / 8);
        Bytes own(stream.begin() + static_cast<long>(first),
                  stream.begin() + static_cast<long>((end + 7) / 8));
        ASSERT_EQ(decoder.decode(own.data(), own.size(), from - first * 8, end - first * 8, 1),
                  bzip2::BlockStatus::Ok);
        EXPECT_EQ(decoder.endBit() + first * 8, end);
        // The output in pieces of every small size equals it in one piece.
        Bytes whole(2 << 20);
        // The full 332000 bytes of data would fit in this buffer, so one call must yield the
        // entire block; resize then trims it to what was written.
        whole.resize(decoder.output(whole.data(), whole.size()));
        EXPECT_TRUE(decoder.outputDone());
        EXPECT_EQ(decoder.crc(), decoder.storedCrc());
        // Small pieces end in the middle of runs, so the decoder has to carry the rest of a run
        // from one call to the next.
        for (size_t piece : {1, 3, 7, 13, 4096}) {
            // Starts the same block's output again without decoding it anew; the check value has
            // to come out right again as well.
            decoder.rewindOutput();
            Bytes pieces;
            uint8_t buffer[4096];
            while (size_t got = decoder.output(buffer, piece)) {
                pieces.insert(pieces.end(), buffer, buffer + got);
            }
            EXPECT_TRUE(pieces == whole) << "pieces of " << piece;
            EXPECT_EQ(decoder.crc(), decoder.storedCrc());
        }
        joined.insert(joined.end(), whole.begin(), whole.end());
        // Cut one bit short of its end, it is cut short.
        EXPECT_EQ(decoder.decode(own.data(), own.size(), from - first * 8, end - first * 8 - 1, 1),
                  bzip2::BlockStatus::CutShort);
    }
    EXPECT_TRUE(joined == data);
}

TEST(BlockDecoderTest, TheOutputGoesOnFromACopyOnceTheDecoderHasMovedOn) {
    // As a window's task keeps a block whose output is more than it holds.
    Bytes data = runs();
    Bytes stream = compress(data, 9);
    Bytes other = compress(text(5000, 13), 9);
    bzip2::BlockDecoder decoder;
    // The block starts behind the 32-bit header and its marker. Its end is not looked up here, so
    // the stream's end is given as the bound.
    ASSERT_EQ(
        decoder.decode(stream.data(), stream.size(), 32 + bzip2::MARKER_BITS, stream.size() * 8, 9),
        bzip2::BlockStatus::Ok);
    // 1000 bytes end inside a run: the runs up to length 43 with their separators make 989, so 11
    // of the next 44 equal bytes are out and 33 must come from the saved state.
    Bytes got(1000);
    ASSERT_EQ(decoder.output(got.data(), got.size()), got.size());
    bzip2::RunLengthOutput rest = decoder.outputState();
    // The state reads from the decoder's walked block, which the next decode reuses. Copy and
    // rebase must both come before that decode, and `walked` must live as long as `rest` is used.
    Bytes walked(decoder.walked(), decoder.walked() + decoder.blockLength());
    rest.rebase(walked.data());
    // Puts a different block into the decoder; output that still came from its buffers would no
    // longer match runs().
    ASSERT_EQ(
        decoder.decode(other.data(), other.size(), 32 + bzip2::MARKER_BITS, other.size() * 8, 9),
        bzip2::BlockStatus::Ok);
    uint8_t buffer[333];
    while (size_t n = rest.write(buffer, sizeof buffer)) {
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(got == data);
}

}  // namespace
