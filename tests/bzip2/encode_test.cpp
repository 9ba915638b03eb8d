// Our bzip2 compressor, with libbz2 as the judge: every stream it writes must decode with
// libbz2 (and bzip2 -d) to the bytes it was given.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2/encode_block.h"
#include "bzip2/encode_huffman.h"
#include "bzip2/encode_sort.h"
#include "bzip2/piece_compressor.h"
#include "tests/support/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libbz2's decoding of a whole buffer, every stream in it; false on any error.
bool libbz2Decode(const Bytes& stream, Bytes& out) {
    // Each pass of the outer loop decodes one stream, and the offset moves to where that stream
    // ended, so joined streams come out as one buffer. Empty input never enters the loop: it gives
    // true and no bytes.
    out.clear();
    size_t offset = 0;
    while (offset < stream.size()) {
        // Zeroed allocator fields make libbz2 use malloc and free, and a zeroed next_in and
        // avail_in let initialization run before any input is set.
        bz_stream bz{};
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
            return false;
        }
        bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data() + offset));
        bz.avail_in = static_cast<unsigned>(stream.size() - offset);
        int rc = BZ_OK;
        char buffer[1 << 16];
        while (rc == BZ_OK) {
            bz.next_out = buffer;
            bz.avail_out = sizeof buffer;
            rc = BZ2_bzDecompress(&bz);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - bz.avail_out));
            // On cut-off input libbz2 keeps returning BZ_OK without progress, and this loop would
            // never end. Input used up with output space left over means nothing more can come. A
            // full output buffer is no such sign, since decoded bytes may still be waiting inside
            // libbz2.
            if (rc == BZ_OK && bz.avail_in == 0 && bz.avail_out != 0) {
                rc = BZ_UNEXPECTED_EOF;
            }
        }
        // What libbz2 did not consume belongs to the next stream: with 100 bytes in all and 30
        // left over, the next one starts at offset 70.
        offset = stream.size() - bz.avail_in;
        // The decoder's memory is released before the result is looked at, so the failing return
        // below does not leak it.
        BZ2_bzDecompressEnd(&bz);
        if (rc != BZ_STREAM_END) {
            return false;
        }
    }
    return true;
}

// Serves as the reference for sizes, block cuts and the empty stream. The buffer must be large
// enough in advance, because BZ2_bzBuffToBuffCompress fails rather than grows it. libbz2 asks for
// the input plus 1% plus 600 bytes; 1,000,000 bytes of input get 1,011,024 here. The two last
// arguments ask for no messages and the default work factor.
Bytes libbz2Encode(const Bytes& data, int level) {
    Bytes out(data.size() + data.size() / 100 + 1024);
    unsigned size = static_cast<unsigned>(out.size());
    char none = 0;  // libbz2 refuses a null source even of no bytes
    char* source =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                      static_cast<unsigned>(data.size()), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    // The call replaced the capacity in size with the length written, so the unused end of the
    // buffer is dropped.
    out.resize(size);
    return out;
}

// Reports a failed encode with EXPECT, not ASSERT, because googletest's fatal assertions return
// without a value and so need a void function. After a failure the caller still goes on with
// whatever is in out.
Bytes encode(const Bytes& data, int level) {
    Bytes out;
    EXPECT_TRUE(bzip2::encodeStream(data.data(), data.size(), level, out));
    return out;
}

// The stream, given to bzip2 -d as a file, gives `data` back.
void expectBzip2Program(const Bytes& stream, const Bytes& data) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/encode_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fd);
    // The stream arrives on standard input, so bzip2 neither cares about the file's suffix nor
    // deletes the file after decoding, and -c sends the data to the pipe.
    std::string command = std::string(BZIP2_PROGRAM) + " -dc < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    Bytes out;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.insert(out.end(), buffer, buffer + got);
    }
    // bzip2 exits with a nonzero status when a stream is damaged or its check values disagree, so
    // this can fail even where the bytes match.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of vector contents; the
    // size alone is reported.
    EXPECT_TRUE(out == data) << "bzip2 -d gives " << out.size() << " bytes";
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated. Values run from 0 to alphabet - 1, and alphabet must not be 0, as
// it is the divisor.
Bytes randomBytes(size_t size, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random() % alphabet);
    }
    return data;
}

// Words from a small vocabulary: text-like, with repeats at every scale.
Bytes textLike(size_t size, unsigned seed) {
    static const char* words[] = {
        "the ",      "block ",  "sort ",   "of ",      "bzip2 ", "and ", "a ",   "stream\n",
        "rotation ", "suffix ", "table, ", "Huffman ", "code ",  "is ",  "not ", "\n\n"};
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < size) {
        // The 16 has to stay equal to the number of entries in the table above: a larger one would
        // read past its end, a smaller one would leave words unused.
        const char* word = words[random() % 16];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    // The last word may run past the wanted size, so the excess is cut, perhaps in the middle of a
    // word.
    data.resize(size);
    return data;
}

// Repeats one random unit. The size need not be a multiple of the period: 100001 bytes of period 2
// end with the first byte of a unit, and as a rotation this no longer repeats cleanly across the
// wrap. A period of 0 would divide by zero.
Bytes periodic(size_t size, size_t period, unsigned seed) {
    Bytes unit = randomBytes(period, seed);
    Bytes data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = unit[i % period];
    }
    return data;
}

// Bytes with no run of two, so the initial run-length stage keeps their count.
Bytes noRuns(size_t size, unsigned seed) {
    Bytes data = randomBytes(size, seed);
    // Going left to right, each byte is compared with a neighbour that is already final. Flipping
    // the low bit makes it differ from that neighbour, and a new match with the following byte is
    // caught on the next step: 7 7 6 becomes 7 6 6, then 7 6 7.
    for (size_t i = 1; i < size; i++) {
        if (data[i] == data[i - 1]) {
            data[i] ^= 1;
        }
    }
    return data;
}

// One row of the round-trip table. The name becomes part of the test's name, and level is the
// block size digit given to the encoder, 9 unless the row says otherwise.
struct Case {
    std::string name;
    Bytes data;
    int level;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    auto add = [&](std::string name, Bytes data, int level = 9) {
        all.push_back({std::move(name), std::move(data), level});
    };
    add("empty", {});
    add("one byte", {'x'});
    add("two bytes", {'x', 'y'});
    add("two equal bytes", {0, 0});
    // bzip2's first stage writes a run as four literal bytes and a count of up to 251 more, so a
    // run is split after 255. The lengths sit on both sides of 4 and 255 and of what is left over:
    // 259 is 255 and a run of 4 with count 0, 260 leaves 5, 511 is twice 255 and a single byte.
    for (size_t run : {3, 4, 5, 6, 254, 255, 256, 259, 260, 511, 1000}) {
        add("run of " + std::to_string(run), Bytes(run, 'q'));
        // Here the input ends while the run is still open, so the encoder has to flush it at the
        // end of the data instead of on seeing a different byte.
        Bytes tail = noRuns(3000, 7);
        tail.insert(tail.end(), run, 0xAA);
        add("run of " + std::to_string(run) + " at the end", tail);
    }
    Bytes distinct(256);
    for (unsigned i = 0; i < 256; i++) {
        distinct[i] = static_cast<uint8_t>(i);
    }
    add("256 distinct", distinct);
    add("256 distinct, reversed", Bytes(distinct.rbegin(), distinct.rend()));
    add("two symbols", randomBytes(200000, 3, 2));
    add("two symbols alternating", periodic(100001, 2, 4));
    add("random", randomBytes(1 << 20, 5));
    add("random, small alphabet", randomBytes(300000, 6, 5));
    // At level 9 a block takes up to 899981 bytes after the first stage, so these 2097152 bytes
    // need several blocks and test the combined check value too.
    add("text", textLike(2 << 20, 8));
    add("text, level 1", textLike(450000, 9), 1);
    // The first stage turns every 255 equal bytes into 5, so these 3145728 bytes shrink to 61685
    // and fit in a single block.
    add("all equal", Bytes(3 << 20, 0));
    add("all equal, level 1", Bytes(1 << 20, 0xFF), 1);
    for (size_t period : {3, 5, 7, 64, 1000, 65536}) {
        add("period " + std::to_string(period), periodic(1 << 20, period, 10));
    }
    // A block that ends with a long repeat of earlier data: the suffix sorter's order is not
    // the rotations' there.
    Bytes repeatAtEnd = textLike(300000, 11);
    repeatAtEnd.insert(repeatAtEnd.end(), repeatAtEnd.begin() + 1000, repeatAtEnd.begin() + 21000);
    add("repeat at the end", repeatAtEnd);
    Bytes doubled = randomBytes(200000, 12);
    doubled.insert(doubled.end(), doubled.begin(), doubled.end());
    add("doubled", doubled);
    Bytes nearlyPeriodic = periodic(600000, 17, 13);
    // Changes 12 of the 600000 bytes, at 0, 50000 and so on to 550000. XOR with a nonzero value
    // always changes the byte, so equal stretches are very long but do end.
    for (size_t i = 0; i < nearlyPeriodic.size(); i += 50000) {
        nearlyPeriodic[i] ^= 0x55;
    }
    add("nearly periodic", nearlyPeriodic);
    return all;
}

// An empty fixture; it exists to give the parameterized test its Case parameter.
class EncodeCases : public testing::TestWithParam<Case> {};

TEST_P(EncodeCases, libbz2DecodesTheInput) {
    const Case& c = GetParam();
    Bytes stream = encode(c.data, c.level);
    Bytes back;
    ASSERT_TRUE(libbz2Decode(stream, back));
    EXPECT_TRUE(back == c.data) << back.size() << " bytes back of " << c.data.size();
}

// googletest takes only letters, digits and underscores in a parameter's name and rejects
// duplicates, so case names must still differ once every other character has become an underscore:
// "256 distinct, reversed" becomes 256_distinct__reversed.
INSTANTIATE_TEST_SUITE_P(Table, EncodeCases, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char ch : info.param.name) {
                                 // isalnum is undefined for negative values other than EOF, which
                                 // a plain char can hold, hence the cast.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(Encode, bzip2ProgramDecodesTheInput) {
    for (const Bytes& data : {Bytes{}, Bytes{'a'}, textLike(1 << 20, 20), Bytes(2 << 20, 'z'),
                              randomBytes(100000, 21)}) {
        expectBzip2Program(encode(data, 9), data);
    }
}

// With no blocks there is nothing an encoder can choose: the stream is the four-byte header, the
// end marker and a combined check value of 0, 14 bytes in all. So the comparison can be byte for
// byte, and only the level digit differs between the two cases.
TEST(Encode, emptyInputIsTheEmptyStreamOfLibbz2) {
    EXPECT_EQ(encode({}, 9), libbz2Encode({}, 9));
    EXPECT_EQ(encode({}, 3), libbz2Encode({}, 3));
}

// Blocks end where libbz2 ends them: runs cut by the limit, blocks exactly full.
TEST(Encode, blocksEndAsLibbz2Ends) {
    // libbz2 closes a block 19 bytes short of its nominal size, here at 99981 bytes of first-stage
    // output.
    const size_t limit = 100000 - 19;
    for (size_t run : {1, 3, 4, 5, 255, 256, 300}) {
        // With no runs before it, input and first-stage output have equal length, so the run
        // starts exactly this many bytes into the block. The values from 99975 to 99982 let the
        // run's literals and its count fall before, across and after the limit.
        for (size_t before : {limit - 6, limit - 5, limit - 4, limit - 1, limit, limit + 1}) {
            Bytes data = noRuns(before, static_cast<unsigned>(run + before));
            // Flipping the top bit guarantees that the run's byte differs from the one before it,
            // so the run is not lengthened by its neighbour.
            data.insert(data.end(), run, data.back() ^ 0x80);
            Bytes more = noRuns(1000, 1);
            data.insert(data.end(), more.begin(), more.end());
            Bytes ours = encode(data, 1);
            Bytes back;
            ASSERT_TRUE(libbz2Decode(ours, back)) << run << " after " << before;
            EXPECT_TRUE(back == data) << run << " after " << before;
            // The same cut as libbz2's: its stream has as many blocks, each of the same input
            // (its check values match ours).
            Bytes theirs = libbz2Encode(data, 1);
            // Used only in the failure message, to show where our own cut fell.
            size_t first = bzip2::BlockEncoder::blockInput(data.data(), data.size(), 1);
            // Skips the four-byte header BZh1 and compares the 6 bytes of block marker and the 4
            // of check value. The first block is the one that starts on a byte boundary. Its check
            // value covers the raw input of the block, so a cut even one byte away from libbz2's
            // would show up here.
            EXPECT_EQ(std::memcmp(ours.data() + 4, theirs.data() + 4, 10), 0)
                << "first block's marker and check value, " << run << " after " << before
                << ", first block " << first;
        }
    }
}

TEST(Encode, exactlyFullBlockIsOneBlock) {
    for (int level : {1, 2}) {
        const size_t limit = 100000 * static_cast<size_t>(level) - 19;
        Bytes data = noRuns(limit, 30);
        // Without runs each input byte costs one byte of the block, so exactly 99981 or 199981
        // bytes must be taken whole. Once a byte is added below, the answer must stay the same and
        // leave that byte for the next block.
        EXPECT_EQ(bzip2::BlockEncoder::blockInput(data.data(), data.size(), level), limit);
        bzip2::BlockEncoder encoder(level);
        bzip2::EncodedBlock block;
        ASSERT_TRUE(encoder.encode(data.data(), data.size(), block));
        EXPECT_EQ(block.crc, bzip2::encodeCrc(data.data(), data.size()));
        // The low bit is flipped so that the added byte does not start a run, which would alter
        // the first-stage count.
        data.push_back(data.back() ^ 1);
        EXPECT_EQ(bzip2::BlockEncoder::blockInput(data.data(), data.size(), level), limit);
    }
}

TEST(Encode, blockLargerThanTheLevelIsRefused) {
    bzip2::BlockEncoder encoder(1);
    bzip2::EncodedBlock block;
    // The encoder's own bound is the nominal 100000 bytes for level 1, not the 99981 at which
    // blockInput cuts. So 100000 bytes without runs are accepted, 100001 are refused, and an empty
    // block is refused as well.
    Bytes fits = noRuns(100000, 31);
    EXPECT_TRUE(encoder.encode(fits.data(), fits.size(), block));
    Bytes over = noRuns(100001, 31);
    EXPECT_FALSE(encoder.encode(over.data(), over.size(), block));
    EXPECT_FALSE(encoder.encode(over.data(), 0, block));
    // Runs shrink in the first stage: far more input fits.
    Bytes runs(1000000, 'r');
    EXPECT_TRUE(encoder.encode(runs.data(), runs.size(), block));
}

// Blocks compressed apart, by different encoders, joined bit by bit into one stream.
TEST(Encode, blocksJoinIntoOneStream) {
    Bytes data = textLike(700000, 40);
    Bytes tail = randomBytes(250000, 41);
    data.insert(data.end(), tail.begin(), tail.end());
    // The digit must agree with the level 2 used for the cuts and the encoders below; a decoder
    // sizes its block memory by it.
    Bytes stream = {'B', 'Z', 'h', '2'};
    uint32_t combined = 0;
    {
        // The writer lives only in this scope, so it is gone before the stream is decoded and
        // compared below.
        bzip2::EncodeBitWriter writer(stream);
        writer.put(0, 0);
        size_t done = 0;
        for (unsigned i = 0; done < data.size(); i++) {
            size_t take =
                bzip2::BlockEncoder::blockInput(data.data() + done, data.size() - done, 2);
            // A fresh encoder for each block shows that a block's bits depend on its own input and
            // not on the blocks before it.
            bzip2::BlockEncoder encoder(2);
            bzip2::EncodedBlock block;
            ASSERT_TRUE(encoder.encode(data.data() + done, take, block));
            // The bit count is exact and the bytes are rounded up: 12 bits take 2 bytes. Appending
            // by bits leaves out that padding, so the next block may start in the middle of a
            // byte, as the format demands.
            EXPECT_EQ(block.bytes.size(), (block.bits + 7) / 8);
            writer.append(block.bytes.data(), block.bits);
            // The stream's check value is turned left by one bit before each block's value is
            // mixed in, so the order of the blocks matters: 0x80000001 turns into 0x00000003
            // before the XOR.
            combined = ((combined << 1) | (combined >> 31)) ^ block.crc;
            done += take;
        }
        // The 48-bit end marker goes out in two halves of 24 bits, followed by the combined check
        // value.
        writer.put(0x177245, 24);
        writer.put(0x385090, 24);
        writer.put(combined, 32);
    }
    Bytes back;
    ASSERT_TRUE(libbz2Decode(stream, back));
    EXPECT_TRUE(back == data);
    // Stricter than decoding: encodeStream has to choose the same cuts and produce the same bits
    // as the blocks joined by hand.
    EXPECT_EQ(stream, encode(data, 2));
}

TEST(Encode, crcIsBzip2s) {
    // bzip2's check value of "123456789" (CRC-32/BZIP2).
    const char* check = "123456789";
    EXPECT_EQ(bzip2::encodeCrc(reinterpret_cast<const uint8_t*>(check), 9), 0xFC891918u);
    // The odd length leaves a remainder for an implementation that takes several bytes in one
    // step.
    Bytes data = randomBytes(1001, 50);
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        // bzip2's CRC takes the highest bit first, so each byte enters at the top of the register.
        // Every step shifts left and applies the polynomial if a 1 falls out. The register starts
        // as all ones and is inverted at the end.
        reg ^= uint32_t{b} << 24;
        for (int i = 0; i < 8; i++) {
            reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        }
    }
    EXPECT_EQ(bzip2::encodeCrc(data.data(), data.size()), ~reg);
}

// The last column and origin of the transform by the definition: all rotations sorted.
void naiveTransform(const Bytes& block, Bytes& last, uint32_t& origin) {
    const size_t n = block.size();
    std::vector<uint32_t> rows(n);
    for (size_t i = 0; i < n; i++) {
        rows[i] = static_cast<uint32_t>(i);
    }
    // With the block written twice, the rotation starting at i is the n bytes from i onward, so
    // memcmp can compare rotations without wrapping. A start is below n, so no read passes 2n.
    Bytes twice(block);
    twice.insert(twice.end(), block.begin(), block.end());
    // Equal rotations keep the order of their starts. The block abab gives the rows 0, 2, 1, 3,
    // hence the last column bbaa and origin 0.
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(twice.data() + a, twice.data() + b, n) < 0;
    });
    last.resize(n);
    for (size_t r = 0; r < n; r++) {
        // The last byte of a rotation is the one just before its start. Adding n before
        // subtracting 1 keeps the unsigned value from going below zero at start 0, which wraps to
        // the block's final byte.
        last[r] = block[(rows[r] + n - 1) % n];
        if (rows[r] == 0) {
            origin = static_cast<uint32_t>(r);
        }
    }
}

// The block a last column and origin stand for, as a decoder walks it.
Bytes inverseTransform(const Bytes& last, uint32_t origin) {
    // The last column must not be empty and origin must be one of its rows, since next[origin] is
    // read without a check.
    const size_t n = last.size();
    std::vector<uint32_t> count(257, 0);
    for (uint8_t b : last) {
        // Counting one slot higher makes the sums below yield, for each byte value, the number of
        // smaller bytes, which is the first sorted row starting with it. Byte 255 needs slot 256,
        // hence the 257 entries.
        count[b + 1u]++;
    }
    for (unsigned b = 1; b <= 256; b++) {
        count[b] += count[b - 1];
    }
    std::vector<uint32_t> next(n);
    for (size_t r = 0; r < n; r++) {
        // The k-th occurrence of a byte in the last column is the k-th row starting with that
        // byte, so next leads from a row to the row whose last byte is this row's first. For bbaa,
        // next becomes 2, 3, 0, 1.
        next[count[last[r]]++] = static_cast<uint32_t>(r);
    }
    Bytes block(n);
    // The origin row is the block itself, so the step from it finds the block's first byte. With
    // bbaa and origin 0 the walk visits rows 2, 0, 2, 0 and reads abab.
    uint32_t row = next[origin];
    for (size_t i = 0; i < n; i++) {
        block[i] = last[row];
        row = next[row];
    }
    return block;
}

// Checks that order holds every start exactly once, then that no row is greater than the next.
// Comparing neighbours is enough, as the order is transitive. Equal rotations may stand either way
// round, so this also accepts sorts that break ties differently.
void expectSorted(const Bytes& block, const std::vector<int32_t>& order, const std::string& what) {
    ASSERT_EQ(order.size(), block.size()) << what;
    std::vector<bool> seen(block.size());
    for (int32_t start : order) {
        ASSERT_FALSE(seen[static_cast<size_t>(start)]) << what;
        seen[static_cast<size_t>(start)] = true;
    }
    Bytes twice(block);
    twice.insert(twice.end(), block.begin(), block.end());
    for (size_t r = 1; r < order.size(); r++) {
        ASSERT_LE(std::memcmp(twice.data() + order[r - 1], twice.data() + order[r], block.size()),
                  0)
            << what << " at row " << r;
    }
}

// The blocks stay at a few thousand bytes because naiveTransform may compare whole rotations, and
// repetitive data makes it do so.
std::vector<std::pair<std::string, Bytes>> sortCases() {
    std::vector<std::pair<std::string, Bytes>> all;
    all.push_back({"random", randomBytes(5000, 60)});
    all.push_back({"binary", randomBytes(4000, 61, 2)});
    all.push_back({"text", textLike(6000, 62)});
    all.push_back({"equal", Bytes(3000, 'e')});
    all.push_back({"period 2", periodic(4000, 2, 63)});
    // 4001 is 3 times 1333 plus 2, so the wrap from end to start breaks the pattern and the
    // rotations are not simply equal, unlike those of the whole periods beside it.
    all.push_back({"period 3, cut", periodic(4001, 3, 64)});
    all.push_back({"period 100", periodic(5000, 100, 65)});
    Bytes end = textLike(3000, 66);
    end.insert(end.end(), end.begin() + 10, end.begin() + 500);  // ends with a repeat
    all.push_back({"repeat at the end", end});
    Bytes border = randomBytes(3000, 67);
    border.insert(border.end(), border.begin(), border.begin() + 40);  // ends as it starts
    all.push_back({"ends as it starts", border});
    Bytes shortEnd = textLike(4000, 68);
    shortEnd.push_back('t');
    shortEnd.push_back('h');
    all.push_back({"short repeat at the end", shortEnd});
    Bytes runs;
    for (unsigned i = 0; runs.size() < 5000; i++) {
        // Run lengths vary between 1 and 90, starting 1, 38, 75, 22. The string both starts and
        // ends with a, so every fourth run merges with the one after it: 22 and 59 make 81.
        runs.insert(runs.end(), 1 + (i * 37) % 90, static_cast<uint8_t>("abca"[i % 4]));
    }
    all.push_back({"runs", runs});
    Bytes rare(4000, 'a');
    // Places seven b's, at 7, 620 and so on to 3685, among 4000 bytes.
    for (size_t i = 7; i < rare.size(); i += 613) {
        rare[i] = 'b';
    }
    all.push_back({"two symbols, one rare", rare});
    Bytes oneApart(3000, 'z');
    oneApart[0] = 'y';
    all.push_back({"one byte apart, first", oneApart});
    return all;
}

TEST(RotationSort, everySortGivesTheRotationOrder) {
    bzip2::RotationSorter sorter;
    for (const auto& [name, block] : sortCases()) {
        std::vector<int32_t> order;
        // Doubling has to succeed on every block, while the other three sorts may return false to
        // decline one, and their order is then not examined. The same vector goes from sort to
        // sort, so each one that succeeds must replace what the last one left there.
        ASSERT_TRUE(
            sorter.sortByDoubling(block.data(), static_cast<uint32_t>(block.size()), order));
        expectSorted(block, order, name + ", doubling");
        if (sorter.sortBySuffixes(block.data(), static_cast<uint32_t>(block.size()), order)) {
            expectSorted(block, order, name + ", suffixes");
        }
        if (sorter.sortByQuick(block.data(), static_cast<uint32_t>(block.size()), order)) {
            expectSorted(block, order, name + ", quick");
        }
        if (sorter.sortByInduced(block.data(), static_cast<uint32_t>(block.size()), order)) {
            expectSorted(block, order, name + ", induced");
        }
    }
}

TEST(RotationSort, transformIsTheDefinitions) {
    bzip2::RotationSorter sorter;
    auto all = sortCases();
    // Adds the smallest blocks, down to a single rotation, and sizes on both sides of 64. Three
    // symbols make ties and long matches likely even in such short blocks.
    for (size_t n : {1, 2, 3, 17, 63, 64, 65, 200}) {
        all.push_back({"random " + std::to_string(n), randomBytes(n, static_cast<unsigned>(n), 3)});
    }
    for (const auto& [name, block] : all) {
        Bytes expected;
        uint32_t expectedOrigin = 0;
        naiveTransform(block, expected, expectedOrigin);
        Bytes last(block.size());
        uint32_t origin = 0;
        ASSERT_TRUE(sorter.transform(block.data(), static_cast<uint32_t>(block.size()), last.data(),
                                     origin));
        // The last column can be compared exactly even with ties, because equal rotations also end
        // with the same byte. The origin may differ from the naive one, so it is tested by
        // inverting the transform.
        EXPECT_EQ(last, expected) << name;
        // Equal rotations may stand in either order: the origin is right when it leads back.
        EXPECT_EQ(inverseTransform(last, origin), block) << name;
    }
}

TEST(RotationSort, eachBlockTakesTheFirstSortThatCanTakeIt) {
    bzip2::RotationSorter sorter;
    struct Case {
        const char* name;
        Bytes block;
        bzip2::RotationSorter::Path path;
    };
    // Half the block twice over: comparisons run as long as the block.
    Bytes longRepeat = randomBytes(3000, 72);
    longRepeat.insert(longRepeat.end(), longRepeat.begin(), longRepeat.end());
    Bytes tail = textLike(100, 76);
    longRepeat.insert(longRepeat.end(), tail.begin(), tail.end());
    // Two symbols, and one byte apart from all equal: few rotations of either type.
    Bytes oneApart(30000, 'a');
    oneApart[12345] = 'b';
    // Similar content appears at several sizes, so the expected path shows what decides: about
    // 1000 bytes of text or noise go to QUICK, while 40000 and more go to INDUCED. Whole periods
    // end in DOUBLING at any of the sizes here, and the long repeat in SUFFIX.
    const Case cases[] = {
        {"text", textLike(900, 73), bzip2::RotationSorter::Path::QUICK},
        {"random", randomBytes(1000, 74), bzip2::RotationSorter::Path::QUICK},
        {"text, larger", textLike(40000, 77), bzip2::RotationSorter::Path::INDUCED},
        {"random, larger", randomBytes(90000, 78), bzip2::RotationSorter::Path::INDUCED},
        {"two symbols", randomBytes(20000, 79, 2), bzip2::RotationSorter::Path::INDUCED},
        {"one byte apart", oneApart, bzip2::RotationSorter::Path::INDUCED},
        {"period 2", periodic(4000, 2, 75), bzip2::RotationSorter::Path::DOUBLING},
        {"period 100", periodic(50000, 100, 80), bzip2::RotationSorter::Path::DOUBLING},
        {"all equal", Bytes(20000, 'e'), bzip2::RotationSorter::Path::DOUBLING},
        {"a long repeat", longRepeat, bzip2::RotationSorter::Path::SUFFIX},
        {"text, large", textLike(600000, 70), bzip2::RotationSorter::Path::INDUCED},
    };
    for (const auto& c : cases) {
        Bytes last(c.block.size());
        uint32_t origin = 0;
        ASSERT_TRUE(sorter.transform(c.block.data(), static_cast<uint32_t>(c.block.size()),
                                     last.data(), origin));
        // lastPath is read right after transform, since the sorter is shared by all the cases. The
        // result is checked as well, so choosing the expected path with a wrong order still fails.
        EXPECT_EQ(sorter.lastPath(), c.path) << c.name;
        EXPECT_EQ(inverseTransform(last, origin), c.block) << c.name;
        Bytes expected;
        uint32_t expectedOrigin = 0;
        naiveTransform(c.block, expected, expectedOrigin);
        EXPECT_EQ(last, expected) << c.name;
    }
}

TEST(RotationSort, suffixPathLeavesWhollyPeriodicBlocks) {
    bzip2::RotationSorter sorter;
    // A period that ends where the block ends: the block's end and start repeat inside it.
    Bytes period = periodic(200000, 8, 71);
    Bytes last(period.size());
    uint32_t origin;
    ASSERT_TRUE(
        sorter.transform(period.data(), static_cast<uint32_t>(period.size()), last.data(), origin));
    // 200000 is a multiple of 8, so every rotation has at least 24999 equals, and comparing
    // further never separates them.
    EXPECT_EQ(sorter.lastPath(), bzip2::RotationSorter::Path::DOUBLING);
}

// Optimal lengths without a limit, by Huffman's merging, to compare costs with.
uint64_t huffmanCost(const std::vector<uint32_t>& freq) {
    // A min-heap, because of std::greater: pop_heap moves the smallest value to the back, where it
    // is taken off.
    std::vector<uint64_t> heap(freq.begin(), freq.end());
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    uint64_t cost = 0;
    while (heap.size() > 1) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        uint64_t a = heap.back();
        heap.pop_back();
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        uint64_t b = heap.back();
        heap.pop_back();
        // Each merge puts every symbol below it one bit deeper, so the sums add up to frequency
        // times length. For 5, 0, 0, 0, 0, 7 the zeros merge for nothing, then 5 and 12 are added:
        // 17, which is 7 at one bit and 5 at two.
        cost += a + b;
        heap.push_back(a + b);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    return cost;
}

TEST(Huffman, lengthsAreCompleteLimitedAndOptimal) {
    std::mt19937 random(80);
    std::vector<std::vector<uint32_t>> tables;
    tables.push_back({1, 1});
    // Unused symbols still need a code, so even a table of zeros must yield lengths of at least 1.
    tables.push_back({0, 0, 0});
    tables.push_back({5, 0, 0, 0, 0, 7});
    // Fibonacci weights make the deepest Huffman tree possible, a chain, and so force the limit to
    // act. The fortieth is 102334155, which still fits in 32 bits.
    std::vector<uint32_t> fibonacci = {1, 1};
    while (fibonacci.size() < 40) {
        fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
    }
    tables.push_back(fibonacci);  // unlimited, the rarest would need 39 bits
    for (unsigned count : {3u, 50u, 258u}) {
        std::vector<uint32_t> f(count);
        for (auto& x : f) {
            // About three symbols in ten get frequency 0, as in a table where many symbols do not
            // occur.
            x = random() % 1000 < 300 ? 0 : random() % 100000;
        }
        tables.push_back(f);
    }
    for (const auto& freq : tables) {
        uint8_t lengths[bzip2::MAX_ALPHABET];
        const auto count = static_cast<unsigned>(freq.size());
        bzip2::limitedCodeLengths(freq.data(), count, 17, lengths);
        uint64_t kraft = 0;
        uint64_t cost = 0;
        for (unsigned s = 0; s < count; s++) {
            ASSERT_GE(lengths[s], 1);
            ASSERT_LE(lengths[s], 17);
            // The Kraft sum, scaled by 2^17 to stay in whole numbers. Lengths 1, 2, 2 give 65536 +
            // 32768 + 32768 = 131072, a complete code. A smaller sum would leave bit patterns
            // without a symbol, a larger one could not be decoded.
            kraft += uint64_t{1} << (17 - lengths[s]);
            cost += uint64_t{freq[s]} * lengths[s];
        }
        EXPECT_EQ(kraft, uint64_t{1} << 17) << count << " symbols";
        // The tables this admits have at most 6 symbols, whose codes need no more than 5 bits, so
        // the limit cannot bind and the cost must equal the unlimited optimum. For the Fibonacci
        // table the limit does raise the cost.
        if (count < 20) {
            EXPECT_EQ(cost, huffmanCost(freq)) << count << " symbols";
        }
        // The codes are the canonical ones a decoder builds: prefix-free and in order.
        uint32_t codes[bzip2::MAX_ALPHABET];
        bzip2::canonicalCodes(lengths, count, codes);
        for (unsigned a = 0; a < count; a++) {
            for (unsigned b = 0; b < count; b++) {
                if (a != b && lengths[a] <= lengths[b]) {
                    // Cutting the longer code to the shorter one's length must not give the
                    // shorter code: 1011 cut to two bits is 10, so those two could not stand
                    // together. For equal lengths nothing is cut and the codes just have to
                    // differ.
                    ASSERT_NE(codes[b] >> (lengths[b] - lengths[a]), codes[a]);
                }
            }
        }
    }
}

// Real data: the corpus's good streams, decoded, then written again by us; libbz2 must give
// the same bytes back, and our streams must be about as small as bzip2 -9's.
TEST(Encode, corpusRoundTripsAndSizeStaysNearBzip2) {
    std::string directory = testsupport::corpusPart("bzip2") + "/good";
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        CORPUS_MISSING(directory);
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    // readdir promises no order, and the order decides which of several files with the same data
    // is the one measured and named.
    std::sort(names.begin(), names.end());
    uint64_t ours = 0;
    uint64_t theirs = 0;
    unsigned files = 0;
    std::set<size_t> seen;
    for (const auto& name : names) {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes data;
        // Files that libbz2 itself rejects, or that hold no data, are passed over and do not count
        // as files below.
        if (!libbz2Decode(stream, data) || data.empty()) {
            continue;
        }
        // A few files decode to hundreds of megabytes of runs; their start says as much.
        data.resize(std::min<size_t>(data.size(), 4u << 20));
        // Many files hold the same data at other levels: once is enough.
        if (!seen.insert(std::hash<std::string_view>()(std::string_view(
                             reinterpret_cast<const char*>(data.data()), data.size())))
                 .second) {
            continue;
        }
        Bytes encoded = encode(data, 9);
        Bytes back;
        ASSERT_TRUE(libbz2Decode(encoded, back)) << name;
        ASSERT_TRUE(back == data) << name;
        ours += encoded.size();
        size_t their = libbz2Encode(data, 9).size();
        theirs += their;
        if (getenv("ENCODE_TEST_VERBOSE") != nullptr) {
            std::printf("%-50s %9zu %8zu %8zu %.4f\n", name.c_str(), data.size(), encoded.size(),
                        their, static_cast<double>(encoded.size()) / static_cast<double>(their));
        }
        files++;
    }
    // Without this, a directory with nothing usable would pass, as 0 is not more than 1.01 times
    // 0.
    ASSERT_GT(files, 0u);
    // The bound is on the totals, so one file may exceed 1% if others make up for it.
    EXPECT_LE(static_cast<double>(ours), 1.01 * static_cast<double>(theirs))
        << ours << " bytes against libbz2's " << theirs << " over " << files << " files";
    std::printf("corpus: %u files, %llu bytes against libbz2's %llu (%.4f)\n", files,
                static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
                static_cast<double>(ours) / static_cast<double>(theirs));
}

}  // namespace

namespace {

// The tools' piece compressor with our encoder: members cut into blocks on the workers and
// joined; the stream is the same whatever the workers, and libbz2 gives the data back.
TEST(Encode, pieceCompressorWithOwnEncoder) {
    Bytes data = textLike(1500000, 90);
    Bytes noise = randomBytes(700000, 91);
    data.insert(data.end(), noise.begin(), noise.end());
    // These 3000000 bytes come to 58825 after the first stage, so a single block can span them and
    // text on either side.
    data.insert(data.end(), 3000000, 'r');  // runs: a piece holds megabytes of them
    Bytes tail = textLike(200000, 92);
    data.insert(data.end(), tail.begin(), tail.end());
    std::vector<Bytes> streams;
    for (unsigned workers : {1u, 4u}) {
        WorkPool pool;
        ASSERT_TRUE(pool.start(workers));
        bzip2::PieceOptions options;
        options.ownEncoder = true;
        // The loop leaves maxPieceBytes at 300000, and the members compressed after it are cut
        // with that limit.
        for (size_t piece : {bzip2::MAX_PIECE, size_t{300000}}) {
            options.maxPieceBytes = piece;
            bzip2::VectorSink sink;
            ASSERT_EQ(bzip2::compressParallel(data.data(), data.size(), sink, pool, options).status,
                      bzip2::Status::Ok);
            Bytes back;
            ASSERT_TRUE(libbz2Decode(sink.bytes, back));
            EXPECT_TRUE(back == data);
            streams.push_back(sink.bytes);
        }
        // A member that is one block of runs, read again by a worker, and one piece alone.
        for (const Bytes& member : {Bytes(20000000, 'q'), textLike(50000, 93)}) {
            bzip2::VectorSink sink;
            ASSERT_EQ(
                bzip2::compressParallel(member.data(), member.size(), sink, pool, options).status,
                bzip2::Status::Ok);
            Bytes back;
            ASSERT_TRUE(libbz2Decode(sink.bytes, back));
            EXPECT_TRUE(back == member);
        }
    }
    // Streams 0 and 1 come from one worker, 2 and 3 from four, each pair with the large piece
    // limit first. Only equal limits are compared, since the limit may move the cuts.
    EXPECT_EQ(streams[0], streams[2]);
    EXPECT_EQ(streams[1], streams[3]);
}

// Without runs that end pieces early, the pieces are libbz2's blocks, and the stream is the
// one our encoder makes of the whole.
TEST(Encode, piecesOfWholeBlocksJoinIntoTheEncodersStream) {
    Bytes data = textLike(1500000, 94);
    Bytes noise = randomBytes(700000, 95);
    data.insert(data.end(), noise.begin(), noise.end());
    WorkPool pool;
    ASSERT_TRUE(pool.start(3));
    bzip2::PieceOptions options;
    options.ownEncoder = true;
    bzip2::VectorSink sink;
    ASSERT_EQ(bzip2::compressParallel(data.data(), data.size(), sink, pool, options).status,
              bzip2::Status::Ok);
    // The header holds the level digit, so equality also requires that the options' default level
    // is 9.
    EXPECT_EQ(sink.bytes, encode(data, 9));
}

}  // namespace
