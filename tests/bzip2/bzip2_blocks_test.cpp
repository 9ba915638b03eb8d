// The parallel bzip2 engine: bit work, block sizing, the joined stream (which libbz2 and the
// bzip2 program must decode to the original), and the parallel decoder, which must write the
// same bytes and give the same verdict as sequential libbz2 on every stream, sound or not.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_parallel.h"
#include "bzip2/bzip2_testing.h"
#include "bzip2/piece_compressor.h"
#include "tests/support/child_process.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace bzip2;

WorkPool& pool() {
    static WorkPool* shared = [] {
        auto* made = new WorkPool;
        made->start(4);
        return made;
    }();
    return *shared;
}

// ---- data ----

Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) {
        byte = static_cast<uint8_t>(random());
    }
    return out;
}

Bytes textBytes(size_t size, uint32_t seed) {
    static const char* const words[] = {"install ", "pack ", "the ",  "file\n", "OS/2 ",
                                        "archive ", "of ",   "disk ", "copy ",  "version "};
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        for (const char* p = words[random() % 10]; *p != 0 && out.size() < size; p++) {
            out.push_back(static_cast<uint8_t>(*p));
        }
    }
    return out;
}

// Runs of equal bytes with the lengths where the first run-length stage changes its mind:
// 1..5 and 250..260 (it counts up to 255).
Bytes runBytes(size_t size, uint32_t seed) {
    static const int lengths[] = {1, 2, 3, 4, 5, 6, 250, 254, 255, 256, 257, 260, 4, 4, 3};
    std::mt19937 random(seed);
    Bytes out;
    uint8_t byte = 0;
    while (out.size() < size) {
        byte = static_cast<uint8_t>(byte + 1 + random() % 3);
        int length = lengths[random() % (sizeof lengths / sizeof lengths[0])];
        for (int i = 0; i < length && out.size() < size; i++) {
            out.push_back(byte);
        }
    }
    return out;
}

// Stretches of text, noise, runs and zeros, as in a tree of real files.
Bytes mixedBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        size_t piece = std::min<size_t>(size - out.size(), 20000 + random() % 90000);
        Bytes part;
        switch (random() % 4) {
            case 0:
                part = textBytes(piece, random());
                break;
            case 1:
                part = randomBytes(piece, random());
                break;
            case 2:
                part = runBytes(piece, random());
                break;
            default:
                part.assign(piece, 0);
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes libbz2Compress(const Bytes& data, int level) {
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
    Bytes out(size);
    char none = 0;  // libbz2 refuses a null input even when it is empty
    char* input =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, input,
                                      static_cast<unsigned>(data.size()), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(size);
    return out;
}

size_t blockMarkers(const Bytes& stream) {
    MarkerScanner scanner;
    std::vector<MarkerScanner::Marker> found;
    scanner.scan(stream.data(), stream.size(), found);
    return static_cast<size_t>(
        std::count_if(found.begin(), found.end(), [](const auto& m) { return !m.end; }));
}

// ---- source and sink ----

// Memory that fails to be read from `failAt` on.
class FailingReader : public MemoryReader {
  public:
    FailingReader(const Bytes& bytes, size_t most, size_t failAt)
        : MemoryReader(bytes.data(), std::min(bytes.size(), failAt), most), failAt_(failAt) {}
    int fill(const char** data) override {
        int got = MemoryReader::fill(data);
        return got == 0 && offset() >= failAt_ ? -1 : got;
    }
    uint64_t left() const override { return 1; }  // its end is a failure, not an end

  private:
    size_t failAt_;
};

// Memory that fails to be read again from `failAt` on.
class FailingBytes : public RereadSource {
  public:
    FailingBytes(const Bytes& bytes, size_t failAt) : bytes_(bytes), failAt_(failAt) {}
    bool readAt(uint64_t offset, uint8_t* buffer, size_t size) override {
        return offset + size <= failAt_ && MemoryBytes(bytes_).readAt(offset, buffer, size);
    }

  private:
    const Bytes& bytes_;
    size_t failAt_;
};

// Keeps what it takes through a room of its own; refuses what would pass `failAfter` bytes.
class MemorySink : public Bzip2Sink {
  public:
    explicit MemorySink(size_t failAfter = SIZE_MAX) : room_(4096), failAfter_(failAfter) {}
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(room_.data());
        *size = static_cast<unsigned int>(room_.size());
    }
    bool took(unsigned int size) override {
        if (bytes.size() + size > failAfter_) {
            return false;
        }
        bytes.insert(bytes.end(), room_.begin(), room_.begin() + size);
        return true;
    }
    Bytes bytes;

  private:
    Bytes room_;
    size_t failAfter_;
};

struct Decoded {
    DecodeResult result;
    Bytes bytes;
};

Decoded sequential(const Bytes& stream, uint64_t limit = UINT64_MAX) {
    MemorySource source(stream);
    MemorySink sink;
    Decoded d;
    d.result = decompressSequential(source, sink, limit);
    d.bytes = std::move(sink.bytes);
    return d;
}

// The stream through a StreamDecoder in a window of its own.
Decoded parallel(const Bytes& stream, uint64_t limit = UINT64_MAX,
                 const DecodeOptions& options = {}) {
    MemoryBytes input(stream);
    MemorySink sink;
    Decoded d;
    d.result = decompressParallel(input, stream.size(), sink, limit, pool(), options);
    EXPECT_NE(d.result.status, Status::Internal) << "the last task ends the stream";
    d.bytes = std::move(sink.bytes);
    return d;
}

// Takes `markers` as false block markers while it lives.
struct FalseMarkers {
    explicit FalseMarkers(const std::vector<uint64_t>& markers) {
        bzip2::testing::setFalseMarkers(&markers);
    }
    ~FalseMarkers() { bzip2::testing::setFalseMarkers(nullptr); }
};

std::string describe(const DecodeResult& r) {
    std::ostringstream text;
    text << statusText(r.status) << " bz " << r.bzError << " written " << r.written << " consumed "
         << r.consumed << " trailing " << r.trailing;
    return text.str();
}

void expectSame(const Decoded& want, const Decoded& got, const std::string& what) {
    EXPECT_EQ(describe(got.result), describe(want.result)) << what;
    EXPECT_TRUE(got.bytes == want.bytes) << what << ": output differs";
}

// The options that make the decoder take its rarer paths: one block in flight, reads of a
// few bytes, worker output smaller than a block.
std::vector<std::pair<std::string, DecodeOptions>> optionGrid() {
    DecodeOptions narrow;
    narrow.window = 1;
    DecodeOptions smallReads;
    smallReads.readSize = 61;
    smallReads.window = 3;
    DecodeOptions smallOutput;
    smallOutput.outputPerBlock = 1000;
    smallOutput.readSize = 4096;
    return {{"default", {}},
            {"window 1", narrow},
            {"reads of 61", smallReads},
            {"output 1000", smallOutput}};
}

void expectParallelMatches(const Bytes& stream, const std::string& what,
                           uint64_t limit = UINT64_MAX) {
    Decoded want = sequential(stream, limit);
    for (const auto& [name, options] : optionGrid()) {
        expectSame(want, parallel(stream, limit, options), what + ", " + name);
    }
}

Bytes compressed(const Bytes& data, PieceOptions options = {}, size_t readMost = SIZE_MAX) {
    MemorySink sink;
    CompressResult result =
        compressParallel(data.data(), data.size(), sink, pool(), options, readMost);
    EXPECT_EQ(result.status, Status::Ok) << statusText(result.status);
    EXPECT_EQ(result.read, data.size());
    EXPECT_EQ(result.written, sink.bytes.size());
    return sink.bytes;
}

// ---- bits ----

TEST(Bzip2Bits, CopyBitsMovesExactlyTheBitsAskedFor) {
    Bytes source = randomBytes(40, 1);
    std::mt19937 random(2);
    auto bit = [](const uint8_t* bytes, uint64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; };
    for (int round = 0; round < 3000; round++) {
        uint64_t from = random() % 300;
        uint64_t to = from + random() % (320 - from);
        unsigned at = random() % 8;
        Bytes target(48, 0xA5);
        copyBits(target.data(), at, source.data(), from, to);
        uint64_t written = (at + (to - from) + 7) / 8;
        for (uint64_t i = 0; i < 48 * 8; i++) {
            int expect;
            if (i < at) {
                expect = bit(Bytes(1, 0xA5).data(), i);
            } else if (i < at + (to - from)) {
                expect = bit(source.data(), from + i - at);
            } else if (i < written * 8) {
                expect = 0;
            } else {
                expect = bit(Bytes(48, 0xA5).data(), i);
            }
            ASSERT_EQ(bit(target.data(), i), expect)
                << "bit " << i << " of copy [" << from << ", " << to << ") to " << at;
        }
    }
}

TEST(Bzip2Bits, StreamEndIsFoundBehindEveryPadding) {
    std::vector<bool> paddings(8, false);
    for (size_t size = 0; size < 300; size++) {
        Bytes data = randomBytes(size, static_cast<uint32_t>(size));
        Bytes stream = libbz2Compress(data, 1);
        uint64_t end = 0;
        ASSERT_TRUE(findStreamEnd(stream.data(), stream.size(), end)) << size;
        uint64_t pad = stream.size() * 8 - end - 80;
        ASSERT_LT(pad, 8u);
        paddings[pad] = true;
        // One block: the combined value is the block's, libbz2's CRC of the data.
        uint32_t combined = static_cast<uint32_t>(readBits(stream.data(), end + 48, 32));
        EXPECT_EQ(combined, size == 0 ? 0 : blockCrc(data.data(), data.size())) << size;
    }
    EXPECT_EQ(std::count(paddings.begin(), paddings.end(), true), 8);
    Bytes notStream = randomBytes(100, 7);
    uint64_t end;
    EXPECT_FALSE(findStreamEnd(notStream.data(), notStream.size(), end));
}

TEST(Bzip2Bits, ScannerFindsMarkersAtEveryBitOffsetAcrossChunks) {
    for (unsigned offset = 0; offset < 8; offset++) {
        BitWriter writer;
        Bytes noise = randomBytes(64, offset);
        writer.append(noise.data(), 0, 100 + offset);
        uint64_t first = writer.bits();
        writer.put(static_cast<uint32_t>(BLOCK_MARKER >> 16), 32);
        writer.put(static_cast<uint32_t>(BLOCK_MARKER & 0xFFFF), 16);
        writer.append(noise.data(), 3, 77);
        uint64_t second = writer.bits();
        writer.put(static_cast<uint32_t>(END_MARKER >> 16), 32);
        writer.put(static_cast<uint32_t>(END_MARKER & 0xFFFF), 16);
        writer.put(0, 8);
        Bytes bytes = writer.bytes();
        for (size_t chunk : {size_t{1}, size_t{5}, bytes.size()}) {
            MarkerScanner scanner;
            std::vector<MarkerScanner::Marker> found;
            for (size_t at = 0; at < bytes.size(); at += chunk) {
                scanner.scan(bytes.data() + at, std::min(chunk, bytes.size() - at), found);
            }
            ASSERT_EQ(found.size(), 2u) << offset;
            EXPECT_EQ(found[0].bit, first);
            EXPECT_FALSE(found[0].end);
            EXPECT_EQ(found[1].bit, second);
            EXPECT_TRUE(found[1].end);
        }
    }
}

// ---- block sizing ----

struct FillCase {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
    size_t size;
    int level;
};

// BlockFill's piece is the most that libbz2 puts in one block: one byte more makes two.
TEST(Bzip2BlockFill, APieceIsExactlyOneFullBlock) {
    auto zeros = [](size_t size, uint32_t) { return Bytes(size, 0); };
    const FillCase cases[] = {
        {"random", randomBytes, 150000, 1},
        {"text", textBytes, 250000, 1},
        {"runs", runBytes, 4000000, 1},
        {"zeros", zeros, 6000000, 1},
        {"random level 2", randomBytes, 300000, 2},
        {"runs level 2", runBytes, 8000000, 2},
        {"random level 9", randomBytes, 1000000, 9},
    };
    for (const auto& c : cases) {
        Bytes data = c.make(c.size, 5);
        BlockFill fill(c.level);
        size_t piece = fill.take(data.data(), data.size());
        ASSERT_LT(piece, data.size()) << c.name << ": the data must fill more than a block";
        EXPECT_TRUE(fill.full()) << c.name;
        Bytes one(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
        Bytes two(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece + 1));
        EXPECT_EQ(blockMarkers(libbz2Compress(one, c.level)), 1u) << c.name;
        EXPECT_EQ(blockMarkers(libbz2Compress(two, c.level)), 2u) << c.name;
        EXPECT_EQ(BlockFill::countBlocks(one.data(), one.size(), c.level), 1u) << c.name;
        EXPECT_EQ(BlockFill::countBlocks(two.data(), two.size(), c.level), 2u) << c.name;
    }
}

TEST(Bzip2BlockFill, BlockCountIsLibbz2sForManyBlocks) {
    Bytes data = mixedBytes(3000000, 9);
    for (int level : {1, 2, 4}) {
        EXPECT_EQ(BlockFill::countBlocks(data.data(), data.size(), level),
                  blockMarkers(libbz2Compress(data, level)))
            << level;
    }
    EXPECT_EQ(BlockFill::countBlocks(data.data(), 0, 1), 0u);
}

// Taken in chunks (sixteen or eight bytes at a time where no run reaches four) or one byte at
// a time, the same bytes end the same blocks with the same run held back.
TEST(Bzip2BlockFill, ChunksEndBlocksWhereSingleBytesDo) {
    Bytes data = mixedBytes(2500000, 3);
    Bytes sparse = randomBytes(700000, 4);
    for (size_t at = 0; at < sparse.size(); at += 1000 + at % 977) {
        sparse[at] = sparse[at + 1 < sparse.size() ? at + 1 : at];  // a pair here and there
    }
    data.insert(data.end(), sparse.begin(), sparse.end());
    // Three letters: pairs, triples and longer runs everywhere, across every alignment.
    Bytes letters = randomBytes(400000, 6);
    for (uint8_t& byte : letters) {
        byte = static_cast<uint8_t>('a' + byte % 3);
    }
    data.insert(data.end(), letters.begin(), letters.end());
    // Runs about as long as one run of the first stage holds (255), then more of the byte,
    // amid bytes that repeat no more than three times.
    Bytes capped = randomBytes(600000, 8);
    for (size_t at = 0, length = 250; at + 300 < capped.size(); at += 3000, length++) {
        std::fill_n(capped.begin() + static_cast<std::ptrdiff_t>(at), length % 12 + 250, 7);
        capped[at + 300] = capped[at + 299];
    }
    data.insert(data.end(), capped.begin(), capped.end());
    for (int level : {1, 9, 5}) {
        std::vector<std::pair<size_t, uint32_t>> whole;
        std::vector<std::pair<size_t, uint32_t>> single;
        BlockFill chunked(level);
        BlockFill bytewise(level);
        for (size_t at = 0; at < data.size();) {
            size_t chunk = level == 1 ? 65543 : level == 9 ? 29 + at % 7 : 1u << 20;
            size_t taken =
                chunked.take(data.data() + at, std::min<size_t>(data.size() - at, chunk));
            at += taken;
            if (chunked.full()) {
                whole.emplace_back(at, chunked.pendingRun());
                chunked.nextBlock();
            }
        }
        for (size_t at = 0; at < data.size();) {
            at += bytewise.take(data.data() + at, 1);
            if (bytewise.full()) {
                single.emplace_back(at, bytewise.pendingRun());
                bytewise.nextBlock();
            }
        }
        EXPECT_EQ(whole, single) << level;
        EXPECT_GT(whole.size(), 1u) << level;
    }
}

// ---- the joined stream ----

std::string runBzip2(std::vector<std::string> argv, int* status) {
    argv[0] = BZIP2_PROGRAM;
    return testsupport::runProgram(argv, status);
}

// What the bzip2 program makes of a stream: its exit status and output.
std::pair<int, Bytes> bzip2Program(const Bytes& stream) {
    testsupport::TempDir dir;
    std::string path = dir.file("member.bz2");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    int status = -1;
    std::string out = runBzip2({"bzip2", "-dc", path}, &status);
    return {status, Bytes(out.begin(), out.end())};
}

struct JoinCase {
    std::string name;
    Bytes data;
    PieceOptions options;
};

size_t onePiece(const Bytes& data, int level) {
    BlockFill fill(level);
    return fill.take(data.data(), data.size());
}

std::vector<JoinCase> joinCases() {
    std::vector<JoinCase> cases;
    auto add = [&](std::string name, Bytes data, int level, size_t maxPiece = 0) {
        PieceOptions options;
        options.level = level;
        if (maxPiece != 0) {
            options.maxPieceBytes = maxPiece;
        }
        cases.push_back({std::move(name), std::move(data), options});
    };
    add("empty", {}, 9);
    add("one byte", {'x'}, 9);
    add("small text", textBytes(1000, 1), 9);
    Bytes big = mixedBytes(400000, 2);
    size_t piece = onePiece(big, 1);
    add("exactly one piece", Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(piece)),
        1);
    add("one piece and a byte",
        Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(piece + 1)), 1);
    add("many pieces", mixedBytes(3000000, 3), 1);
    // Pieces cut every few hundred bytes land inside runs of every length.
    add("runs cut at piece boundaries", runBytes(200000, 4), 9, 777);
    add("zeros cut inside runs", Bytes(3000000, 0), 1, 100003);
    add("random", randomBytes(1500000, 5), 9);
    for (int level = 1; level <= 9; level++) {
        add("level " + std::to_string(level), mixedBytes(120000 * static_cast<size_t>(level), 6),
            level);
    }
    return cases;
}

void PrintTo(const JoinCase& c, std::ostream* out) {
    *out << c.name;
}

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, OneStreamThatLibbz2AndTheBzip2ProgramDecodeToTheOriginal) {
    const JoinCase& c = GetParam();
    // Handed out in odd steps of less than a block.
    Bytes stream = compressed(c.data, c.options, 65536 + 7);
    ASSERT_GE(stream.size(), 14u);
    EXPECT_EQ(headerLevel(stream.data(), stream.size()), c.options.level);
    Decoded got = sequential(stream);
    EXPECT_EQ(got.result.status, Status::Ok) << describe(got.result);
    EXPECT_EQ(got.result.consumed, stream.size()) << "one stream, nothing behind it";
    EXPECT_TRUE(got.bytes == c.data);
    auto [status, out] = bzip2Program(stream);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == c.data) << "bzip2 -d writes other bytes";
    expectParallelMatches(stream, c.name);
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinTest, ::testing::ValuesIn(joinCases()),
                         [](const ::testing::TestParamInfo<JoinCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(Bzip2Join, SizeStaysWithinOnePercentOfSequentialBzip2) {
    Bytes data = mixedBytes(6000000, 11);
    Bytes joined = compressed(data);
    Bytes whole = libbz2Compress(data, 9);
    EXPECT_LE(joined.size(), whole.size() + whole.size() / 100)
        << joined.size() << " against " << whole.size();
}

TEST(Bzip2Join, TheJoinerRefusesWhatIsNotALibbz2StreamOfItsLevel) {
    StreamJoiner joiner(9);
    Bytes level1 = libbz2Compress(textBytes(100, 1), 1);
    EXPECT_FALSE(joiner.add(level1.data(), level1.size(), 1));
    Bytes level9 = libbz2Compress(textBytes(100, 1), 9);
    level9.back() ^= 0x01;  // the combined value's last bit, or a padding bit
    Bytes broken(level9.begin(), level9.end() - 3);
    EXPECT_FALSE(joiner.add(broken.data(), broken.size(), 1));
    Bytes empty = libbz2Compress({}, 9);
    EXPECT_FALSE(joiner.add(empty.data(), empty.size(), 1)) << "no block in it";
    EXPECT_TRUE(joiner.add(empty.data(), empty.size(), 0));
}

// A piece of several blocks (several pieces' worth handed over as one) joins as well.
TEST(Bzip2Join, StreamsOfSeveralBlocksJoinWithTheirBlockCount) {
    std::vector<Bytes> parts = {
        mixedBytes(350000, 1), textBytes(10, 2), runBytes(500000, 3), {}, randomBytes(250000, 4)};
    StreamJoiner joiner(1);
    Bytes all;
    for (const auto& part : parts) {
        Bytes stream = libbz2Compress(part, 1);
        ASSERT_TRUE(joiner.add(stream.data(), stream.size(),
                               BlockFill::countBlocks(part.data(), part.size(), 1)));
        all.insert(all.end(), part.begin(), part.end());
    }
    joiner.finish();
    Bytes joined;
    joiner.takeOutput(joined);
    Decoded got = sequential(joined);
    EXPECT_EQ(got.result.status, Status::Ok) << describe(got.result);
    EXPECT_TRUE(got.bytes == all);
    EXPECT_EQ(bzip2Program(joined).first, 0);
}

TEST(Bzip2Join, ReadAndWriteFailuresStopTheWork) {
    Bytes data = mixedBytes(500000, 12);
    PieceOptions options;
    options.level = 1;
    {
        FailingReader reader(data, 4096, 300000);
        MemorySink sink;
        auto member = std::make_unique<MemoryMember>(data.data(), data.size());
        EXPECT_EQ(compressParallel(std::move(member), reader, sink, pool(), options).status,
                  Status::ReadFailed);
    }
    {
        MemorySink sink(1000);
        EXPECT_EQ(compressParallel(data.data(), data.size(), sink, pool(), options).status,
                  Status::WriteFailed);
    }
    options.level = 0;
    MemorySink sink;
    EXPECT_NE(compressParallel(data.data(), data.size(), sink, pool(), options).status, Status::Ok);
}

TEST(Bzip2Join, TheWindowHoldsAFixedNumberOfLargePiecesWhateverTheInput) {
    // As many large pieces as the byte budget holds at their buffers' size, however little
    // each piece holds (a block of level 1 is a tenth of the buffer) and however long the
    // input: so the memory of the window is reached early and then stays.
    PieceOptions options;
    options.level = 1;
    options.maxPieceBytes = 256u << 10;
    options.bytesPerWorker = 512u << 10;
    // And the one being read.
    const size_t most = options.bytesPerWorker * pool().workers() / options.maxPieceBytes + 1;
    struct Input {
        const char* name;
        Bytes data;
    };
    const Input inputs[] = {
        {"mixed, 3 MB", mixedBytes(3u << 20, 21)},
        {"mixed, 12 MB", mixedBytes(12u << 20, 22)},
        {"runs, 12 MB", runBytes(12u << 20, 23)},
    };
    for (bool own : {false, true}) {
        options.ownEncoder = own;
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(input.name) + (own ? ", our encoder" : ", libbz2"));
            bzip2::testing::resetMostPieceBuffers();
            // Its size known, as a file's is, so that its pieces go into kept buffers.
            struct Collect final : PieceOutput {
                bool begin(const PieceMember&, const MemberSizes*) override { return true; }
                bool write(const uint8_t* data, size_t size) override {
                    bytes.insert(bytes.end(), data, data + size);
                    return true;
                }
                void progressed(uint64_t) override {}
                bool end(const PieceMember&, const MemberSizes&, bool) override { return true; }
                Bytes bytes;
            } output;
            PieceCompressor compressor(pool(), output, options);
            ASSERT_TRUE(compressor.start());
            MemoryReader reader(input.data.data(), input.data.size(), 65536);
            auto member = std::make_unique<MemoryMember>(input.data.data(), input.data.size());
            EXPECT_EQ(
                compressor.add(std::move(member), reader, Packing::BZIP2, input.data.size()).fault,
                PieceFault::NONE);
            EXPECT_EQ(compressor.drain().fault, PieceFault::NONE);
            Bytes stream = output.bytes;
            EXPECT_GT(bzip2::testing::mostPieceBuffers(), 0u);
            EXPECT_LE(bzip2::testing::mostPieceBuffers(), most);
            Decoded got = sequential(stream);
            EXPECT_EQ(got.result.status, Status::Ok) << describe(got.result);
            EXPECT_TRUE(got.bytes == input.data);
        }
    }
}

// ---- the parallel decoder ----

// A stream that the bzip2 program made, of many blocks.
Bytes bzip2Made(const Bytes& data, int level) {
    testsupport::TempDir dir;
    std::string path = dir.file("data");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    int status = -1;
    std::string out = runBzip2({"bzip2", "-" + std::to_string(level), "-c", path}, &status);
    EXPECT_EQ(status, 0);
    return Bytes(out.begin(), out.end());
}

class ParallelDecodeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = new Bytes(mixedBytes(1200000, 21));
        stream_ = new Bytes(bzip2Made(*data_, 1));
    }
    static void TearDownTestSuite() {
        delete data_;
        delete stream_;
    }
    static Bytes* data_;
    static Bytes* stream_;

    // Where the stream's blocks start, and its end marker.
    static std::vector<MarkerScanner::Marker> markers() {
        MarkerScanner scanner;
        std::vector<MarkerScanner::Marker> found;
        scanner.scan(stream_->data(), stream_->size(), found);
        return found;
    }
};
Bytes* ParallelDecodeTest::data_ = nullptr;
Bytes* ParallelDecodeTest::stream_ = nullptr;

TEST_F(ParallelDecodeTest, AStreamOfTheBzip2ProgramDecodesAsSequentially) {
    ASSERT_GT(markers().size(), 8u);
    Decoded want = sequential(*stream_);
    ASSERT_EQ(want.result.status, Status::Ok);
    ASSERT_TRUE(want.bytes == *data_);
    expectParallelMatches(*stream_, "bzip2 -1");
    for (int level : {2, 5, 9}) {
        expectParallelMatches(bzip2Made(*data_, level), "bzip2 -" + std::to_string(level));
    }
}

// The flipped bits, in a fixed order: some in each marker, block check value and first coded
// bits, some anywhere, and the header's, the combined value's and the padding's.
std::vector<uint64_t> flippedBits(const std::vector<MarkerScanner::Marker>& markers,
                                  uint64_t streamBits) {
    std::vector<uint64_t> bits;
    for (const auto& marker : markers) {
        for (uint64_t delta : {0, 20, 47, 50, 79, 80, 130, 300}) {
            bits.push_back(marker.bit + delta);
        }
    }
    std::mt19937 random(3);
    for (int i = 0; i < 30; i++) {
        bits.push_back(random() % streamBits);
    }
    bits.push_back(streamBits - 1);  // padding
    bits.push_back(streamBits - 9);  // the combined value
    bits.push_back(27);              // the header's digit
    std::erase_if(bits, [&](uint64_t bit) { return bit >= streamBits; });
    return bits;
}

// Some 1,200 decodes in all, in BIT_FLIP_SHARDS cases that each take every that many-th bit
// of flippedBits(), so that they spread over the processors.
constexpr int BIT_FLIP_SHARDS = 12;

class ParallelDecodeBitFlipTest : public ParallelDecodeTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(ParallelDecodeBitFlipTest, BitFlipsAnywhereGiveTheSequentialBytesAndVerdict) {
    std::vector<uint64_t> bits = flippedBits(markers(), stream_->size() * 8);
    ASSERT_GT(bits.size(), static_cast<size_t>(BIT_FLIP_SHARDS) * 8);
    for (size_t i = static_cast<size_t>(GetParam()); i < bits.size(); i += BIT_FLIP_SHARDS) {
        Bytes damaged = *stream_;
        damaged[bits[i] / 8] ^= static_cast<uint8_t>(0x80 >> (bits[i] % 8));
        expectParallelMatches(damaged, "bit " + std::to_string(bits[i]) + " flipped");
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, ParallelDecodeBitFlipTest, ::testing::Range(0, BIT_FLIP_SHARDS));

TEST_F(ParallelDecodeTest, CutsAndAppendedBytesGiveTheSequentialVerdict) {
    std::vector<size_t> cuts = {0,
                                1,
                                3,
                                4,
                                5,
                                10,
                                11,
                                100,
                                stream_->size() - 11,
                                stream_->size() - 10,
                                stream_->size() - 5,
                                stream_->size() - 1};
    for (const auto& marker : markers()) {
        cuts.push_back(static_cast<size_t>(marker.bit / 8));
        cuts.push_back(static_cast<size_t>(marker.bit / 8 + 7));
    }
    for (size_t cut : cuts) {
        Bytes shorter(stream_->begin(), stream_->begin() + static_cast<std::ptrdiff_t>(cut));
        expectParallelMatches(shorter, "cut at " + std::to_string(cut));
    }
    Bytes behind = *stream_;
    behind.insert(behind.end(), {'B', 'Z', 'h', '9', 1, 2, 3});
    expectParallelMatches(behind, "garbage behind");
    Bytes twice = *stream_;
    twice.insert(twice.end(), stream_->begin(), stream_->end());
    Decoded got = parallel(twice);
    EXPECT_EQ(got.result.status, Status::Ok);
    EXPECT_EQ(got.result.trailing, stream_->size()) << "the second stream is not the member's";
    expectParallelMatches(twice, "two streams");
}

// A marker pattern inside block data splits a block in two; neither half decodes alone, so
// the block is decoded alone as far as its own end, and the blocks behind it go on in
// parallel: the sequential decoder never takes over a sound stream.
TEST_F(ParallelDecodeTest, FalseMarkersInsideBlocksCostOnlyTheirBlock) {
    auto found = markers();
    std::vector<std::vector<uint64_t>> cases;
    cases.push_back({found[0].bit + 1000});
    cases.push_back({found[3].bit + 5, found[3].bit + 4000, found[6].bit + 123});
    cases.push_back({found[found.size() - 2].bit + 999});  // in the last block
    cases.push_back({found[2].bit + 48});                  // right behind a real marker
    cases.push_back({found[0].bit});  // on a real marker, the first at a byte boundary
    for (const auto& falseMarkers : cases) {
        FalseMarkers injected(falseMarkers);
        uint64_t takeovers = bzip2::testing::sequentialTakeovers();
        DecodeOptions options;
        Decoded want = sequential(*stream_);
        expectSame(want, parallel(*stream_, UINT64_MAX, options), "false marker");
        options.outputPerBlock = 1000;
        options.window = 2;
        expectSame(want, parallel(*stream_, UINT64_MAX, options), "false marker, small output");
        Bytes behind = *stream_;
        behind.push_back(0x42);
        expectSame(sequential(behind), parallel(behind, UINT64_MAX, options),
                   "false marker, a byte behind");
        EXPECT_EQ(bzip2::testing::sequentialTakeovers(), takeovers) << falseMarkers[0];
    }
}

// Runs of one byte, 5 to 255 long: a level-1 block of them decodes to several MiB.
Bytes longRuns(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        size_t run = 5 + random() % 251;
        out.insert(out.end(), std::min(run, size - out.size()), static_cast<uint8_t>(random()));
    }
    return out;
}

// The blocks of a stream in memory at once are the window's, however long the stream and
// whatever its data: its first blocks get an output buffer each, and every later block one
// of those. A block that decodes to more than a buffer (long runs) is kept as its walked
// bytes in its buffer, and its bytes are still the sequential ones.
TEST(Bzip2ParallelDecode, AStreamHoldsAWindowOfBlocksWhateverItsLength) {
    struct Case {
        const char* name;
        Bytes data;
        size_t window;
        uint64_t buffers;  // those of the window, or one a block when fewer
    };
    const Case cases[] = {
        {"many blocks", textBytes(2u << 20, 21), 4, 4},
        {"more blocks", textBytes(8u << 20, 22), 4, 4},
        {"wider window", textBytes(2u << 20, 23), 9, 9},
        {"two blocks", textBytes(150000, 24), 4, 2},
        {"long runs", longRuns(12u << 20, 25), 3, 3},
    };
    for (const Case& c : cases) {
        Bytes stream = libbz2Compress(c.data, 1);
        ASSERT_GE(blockMarkers(stream), c.buffers) << c.name;
        DecodeOptions options;
        options.window = c.window;
        uint64_t before = bzip2::testing::outputBuffersMade();
        Decoded got = parallel(stream, UINT64_MAX, options);
        EXPECT_EQ(got.result.status, Status::Ok) << c.name;
        EXPECT_TRUE(got.bytes == c.data) << c.name << ": output differs";
        EXPECT_EQ(bzip2::testing::outputBuffersMade() - before, c.buffers) << c.name;
    }
    // Every task weighs the same, whatever its data, so a budget holds as many blocks of any
    // stream of a level.
    EXPECT_GT(blockTaskBytes(9), blockTaskBytes(1));
    EXPECT_GE(blockTaskBytes(9), 2 * 900000 + DecodeOptions().outputPerBlock);
}

// Bytes whose block's symbol map reads as the block magic: ranges 2, 3, 7, 9 and 15 of the
// byte values in use (0x3141), and in ranges 2 and 3 the values of 0x5926 and 0x5359. No four
// equal bytes in a row, whose run count would add a value of its own to the map.
Bytes magicInSymbolMap(size_t size, unsigned seed) {
    Bytes alphabet;
    for (int bit = 0; bit < 16; bit++) {
        if ((0x5926 & (0x8000 >> bit)) != 0) {
            alphabet.push_back(static_cast<uint8_t>(0x20 + bit));
        }
        if ((0x5359 & (0x8000 >> bit)) != 0) {
            alphabet.push_back(static_cast<uint8_t>(0x30 + bit));
        }
    }
    alphabet.insert(alphabet.end(), {0x70, 0x90, 0xF0});
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        uint8_t byte = alphabet[random() % alphabet.size()];
        size_t n = out.size();
        if (n >= 3 && out[n - 1] == byte && out[n - 2] == byte && out[n - 3] == byte) {
            continue;
        }
        out.push_back(byte);
    }
    return out;
}

// The magic in a real block's symbol map, between sound blocks: the decoder finds a false
// marker there, gives the sequential bytes and verdict, and takes no block but that one
// out of the window, also when the block is damaged or the stream cut inside it.
TEST(Bzip2ParallelDecode, AMagicInASymbolMapCostsOnlyItsBlock) {
    Bytes data = mixedBytes(350000, 41);
    Bytes magic = magicInSymbolMap(250000, 42);
    data.insert(data.end(), magic.begin(), magic.end());
    Bytes tail = mixedBytes(400000, 43);
    data.insert(data.end(), tail.begin(), tail.end());
    Bytes stream = libbz2Compress(data, 1);
    size_t blocks = BlockFill::countBlocks(data.data(), data.size(), 1);
    ASSERT_GT(blockMarkers(stream), blocks) << "no block holds the magic in its symbol map";
    uint64_t takeovers = bzip2::testing::sequentialTakeovers();
    expectParallelMatches(stream, "magic in a symbol map");
    EXPECT_EQ(bzip2::testing::sequentialTakeovers(), takeovers);
    // Where that block is not sound, the sequential decoder decides, as before.
    MarkerScanner scanner;
    std::vector<MarkerScanner::Marker> found;
    scanner.scan(stream.data(), stream.size(), found);
    int magicBlocks = 0;
    for (size_t i = 0; i + 1 < found.size(); i++) {
        if (found[i + 1].bit - found[i].bit != MARKER_BITS + 32 + 1 + 24) {
            continue;  // not the block whose map holds the magic
        }
        magicBlocks++;
        Bytes damaged = stream;
        damaged[static_cast<size_t>(found[i].bit / 8) + 100] ^= 0x10;
        expectParallelMatches(damaged, "that block damaged");
        Bytes cut(stream.begin(),
                  stream.begin() + static_cast<std::ptrdiff_t>(found[i].bit / 8 + 500));
        expectParallelMatches(cut, "cut inside that block");
    }
    EXPECT_GE(magicBlocks, 1);
}

TEST_F(ParallelDecodeTest, TheLimitStopsWritingWhereSequentialDecodingWould) {
    uint64_t size = data_->size();
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{99999}, uint64_t{100000},
                           uint64_t{250001}, size - 1, size, size + 1}) {
        Decoded got = parallel(*stream_, limit);
        if (limit < size) {
            EXPECT_EQ(got.result.status, Status::TooLarge) << limit;
            EXPECT_EQ(got.bytes.size(), limit);
        }
        expectParallelMatches(*stream_, "limit " + std::to_string(limit), limit);
    }
}

TEST_F(ParallelDecodeTest, ReadAndWriteFailuresAreReported) {
    {
        FailingBytes input(*stream_, stream_->size() / 2);
        MemorySink sink;
        EXPECT_EQ(decompressParallel(input, stream_->size(), sink, UINT64_MAX, pool()).status,
                  Status::ReadFailed);
    }
    {
        MemoryBytes input(*stream_);
        MemorySink sink(300000);
        DecodeResult result = decompressParallel(input, stream_->size(), sink, UINT64_MAX, pool());
        EXPECT_EQ(result.status, Status::WriteFailed);
        EXPECT_LE(result.written, 300000u);
    }
}

TEST(Bzip2ParallelDecode, OddInputsGiveTheSequentialVerdict) {
    const std::vector<Bytes> inputs = {
        {},
        {'B', 'Z'},
        {'B', 'Z', 'h', '9'},
        {'B', 'Z', 'h', '0', 0x31, 0x41},
        {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        libbz2Compress({}, 9),
        randomBytes(5000, 1),
    };
    for (size_t i = 0; i < inputs.size(); i++) {
        expectParallelMatches(inputs[i], "input " + std::to_string(i));
    }
}

// ---- the shared corpus of real and damaged streams ----

const std::string CORPUS = testsupport::corpusPart("bzip2");

// Every stream of the manifest; without one, a single case ("") that says it is missing.
std::vector<std::string> corpusPaths() {
    std::vector<std::string> paths;
    std::ifstream in(CORPUS + "/MANIFEST.tsv");
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        paths.push_back(line.substr(0, line.find('\t')));
    }
    if (paths.empty()) {
        paths.emplace_back();
    }
    return paths;
}

class CorpusDecodeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusDecodeTest, ParallelDecodingIsSequentialLibbz2) {
    if (GetParam().empty()) {
        CORPUS_MISSING(CORPUS + "/MANIFEST.tsv");
    }
    std::ifstream in(CORPUS + "/" + GetParam(), std::ios::binary);
    Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectParallelMatches(stream, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDecodeTest, ::testing::ValuesIn(corpusPaths()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.empty() ? "NoCorpus" : info.param;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// ---- stream prefixes ----

TEST(Bzip2Prefix, EveryLengthModulo8WithTheCombinedValueAsked) {
    for (uint32_t combined : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        for (unsigned modulo = 0; modulo < 8; modulo++) {
            StreamPrefix prefix;
            ASSERT_TRUE(makeStreamPrefix(3, modulo, combined, prefix)) << modulo;
            EXPECT_EQ(prefix.bits % 8, modulo);
            EXPECT_EQ(prefix.bytes[3], '3');
            // Closed with an end marker and `combined`, it is a sound stream.
            BitWriter writer;
            writer.append(prefix.bytes.data(), 0, prefix.bits);
            writer.put(static_cast<uint32_t>(END_MARKER >> 16), 32);
            writer.put(static_cast<uint32_t>(END_MARKER & 0xFFFF), 16);
            writer.put(combined, 32);
            writer.put(0, (8 - writer.bits() % 8) % 8);
            Decoded got = sequential(writer.bytes());
            EXPECT_EQ(got.result.status, Status::Ok) << describe(got.result);
            EXPECT_EQ(got.bytes.size(), prefix.outputSize);
        }
    }
}

}  // namespace
