// decodeMembers and PackDecoder: each member decoded once on the pool gives MemberVerifier's
// verdict and the member's bytes, in archive order, for sound and damaged members, small and
// large, and the marks between packs come in their places.
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "archive_tools/pack_decoder.h"
#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_parallel.h"
#include "bzip2/piece_compressor.h"
#include "tests/archive/archive_cases.h"
#include "tests/support/thread_refusing_pool.h"

namespace archive_test {
namespace {

using fixtures::RawFile;

struct Delivered {
    std::string name;
    Bytes bytes;
    MemberVerdict verdict;
};

class Collect : public MemberHandler {
  public:
    bool begin(const ChainMember& member) override {
        members.push_back({member.header.name, {}, {}});
        return stopAt != members.size();
    }
    bool write(const uint8_t* data, size_t size) override {
        members.back().bytes.insert(members.back().bytes.end(), data, data + size);
        return true;
    }
    bool end(const ChainMember&, const MemberVerdict& verdict) override {
        members.back().verdict = verdict;
        return true;
    }
    std::vector<Delivered> members;
    size_t stopAt = 0;  // begin() of this member (counting from 1) stops the work
};

Bytes bzip2Of(const Bytes& data, int level = 9) {
    bzip2::VectorSink sink;
    WorkPool pool;
    EXPECT_TRUE(pool.start(2));
    bzip2::PieceOptions options;
    options.level = level;
    EXPECT_EQ(bzip2::compressParallel(data.data(), data.size(), sink, pool, options).status,
              bzip2::Status::Ok);
    return sink.bytes;
}

// Members of every kind, sound and damaged, small and past SMALL_MEMBER.
// A stream of one block that libbz2 decodes past 258 bytes, and past 5,000, before it finds
// the block damaged; at the end of a call it drops that call's bytes (a fuzzer's find).
const Bytes damagedLongBlock = {
    0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xa1, 0x8d, 0x0f, 0xf8, 0x00,
    0x00, 0x7e, 0xdf, 0x80, 0x00, 0x10, 0x40, 0x00, 0x90, 0x00, 0x00, 0x00, 0x88, 0x00, 0x3f,
    0xed, 0xdf, 0x60, 0x30, 0x00, 0xac, 0x43, 0xd4, 0xf2, 0x9e, 0x69, 0x41, 0xea, 0x06, 0x80,
    0x61, 0x4d, 0x1a, 0x00, 0xd0, 0x00, 0x01, 0x54, 0x44, 0x6a, 0x0f, 0x28, 0x01, 0x82, 0x57,
    0x3b, 0xa5, 0x37, 0x10, 0xa1, 0x45, 0x26, 0xf4, 0xa3, 0xb1, 0x77, 0x28, 0x10, 0x3f, 0xac,
    0xcc, 0x55, 0xa0, 0xb8, 0x25, 0x02, 0xd6, 0x35, 0x03, 0x43, 0xb1, 0xdc, 0xd2, 0x0c, 0x2a,
    0xdc, 0x6c, 0xf6, 0x8a, 0xee, 0x98, 0x69, 0x1e, 0xb5, 0x9e, 0x29, 0x34, 0x52, 0x90, 0xe1,
    0x9b, 0x59, 0xe7, 0x17, 0x8d, 0x9a, 0x99, 0x2e, 0x61, 0xbc, 0x2e, 0xb6, 0x51, 0x33, 0x31,
    0x33, 0x87, 0x07, 0x56, 0x21, 0x47, 0x45, 0xe8, 0x5a, 0xb0, 0xc4, 0xc5, 0x59, 0xd9, 0x9b,
    0x53, 0x3b, 0x60, 0xe5, 0x0d, 0x95, 0xca, 0x23, 0xdb, 0x0a, 0x12, 0x2e, 0x2c, 0xa9, 0x38,
    0x9b, 0x0b, 0xb9, 0x22, 0x9c, 0x28, 0x48, 0x50, 0xc6, 0x87, 0xfc, 0x00};

RawArchive mixedArchive(std::vector<Bytes>& originals) {
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    auto add = [&](const std::string& name, const Bytes& data, int16_t method) -> RawFile& {
        originals.push_back(data);
        return raw.addFile(pack, name, data, method);
    };
    const Bytes text = fixtures::textData(60000, 1);
    const Bytes bigText = fixtures::textData(SMALL_MEMBER + 1000000, 2);
    add("stored", fixtures::randomData(5000, 3), METHOD_STORED);
    // Stored with the check register, as tvx writes them: whole, and with a byte flipped.
    for (const char* name : {"stored checked", "stored checked, flipped"}) {
        RawFile& checked = add(name, fixtures::randomData(5000, 3), METHOD_STORED);
        checked.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, checked.data.data(), 5000);
    }
    pack.files.back().data[4000] ^= 0x01;
    add("small", text, METHOD_BZIP2);
    add("empty", {}, METHOD_BZIP2);
    add("empty stored", {}, METHOD_STORED);
    add("flipped", text, METHOD_BZIP2).data[300] ^= 0x10;
    RawFile& cut = add("cut short", text, METHOD_BZIP2);
    cut.data.resize(cut.data.size() / 2);
    RawFile& trailing = add("trailing bytes", text, METHOD_BZIP2);
    trailing.data.insert(trailing.data.end(), {1, 2, 3});
    add("wrong check value", text, METHOD_BZIP2).header.crc ^= 1;
    add("larger than it says", text, METHOD_BZIP2).header.unpackedSize = 1000;
    add("smaller than it says", text, METHOD_BZIP2).header.unpackedSize = 70000;
    // Too long is the first fault, whatever room libbz2 is given.
    RawFile& longer = add("damaged, and larger than it says", {}, METHOD_BZIP2);
    longer.data = damagedLongBlock;
    longer.header.unpackedSize = 258;
    add("method 5", text, METHOD_STORED).header.method = 5;
    add("stored, sizes differ", text, METHOD_STORED).header.packedSize = 100;
    // Past SMALL_MEMBER: decoded block by block.
    // (References into the pack last only until the next file is added.)
    const Bytes stream = bzip2Of(bigText);
    const uint32_t crc = archiveCrcUpdate(ARCHIVE_CRC_START, bigText.data(), bigText.size());
    for (const char* name : {"large", "large flipped", "large, no check value carried"}) {
        RawFile& large = add(name, bigText, METHOD_STORED);
        large.header.method = METHOD_BZIP2;
        large.header.crc = crc;
        large.data = stream;
    }
    pack.files[pack.files.size() - 2].data[stream.size() / 2] ^= 0x40;
    pack.files.back().header.crc ^= 0x5A;
    add("large stored", fixtures::randomData(SMALL_MEMBER + 100, 4), METHOD_STORED);
    for (const char* name : {"large stored checked", "large stored checked, flipped"}) {
        RawFile& checked = add(name, fixtures::randomData(SMALL_MEMBER + 100, 4), METHOD_STORED);
        checked.header.crc =
            archiveCrcUpdate(ARCHIVE_CRC_START, checked.data.data(), checked.data.size());
    }
    pack.files.back().data[SMALL_MEMBER] ^= 0x01;
    RawFile& bomb = add("large bomb", Bytes(SMALL_MEMBER * 3, 'z'), METHOD_BZIP2);
    bomb.header.unpackedSize = 2000000;
    add("last", fixtures::toBytes("the end"), METHOD_BZIP2);
    raw.finalize();
    // finalize() sets the packed sizes from the data; the stored one lies on purpose.
    for (RawFile& file : raw.packs[0].files) {
        if (std::string(file.header.name) == "stored, sizes differ") {
            file.header.packedSize = 100;
            file.data.resize(100);
        }
    }
    raw.finalize();
    return raw;
}

// Many tiny members around multi-block ones, sound, damaged in a block, cut short inside
// a block and at a block's marker, with bytes behind, longer than they say, and at another
// block size, and around large stored ones: all share the window with the tiny members.
RawArchive blockArchive(std::vector<Bytes>& originals) {
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    const Bytes text = fixtures::textData(2600000, 7);  // three blocks at level 9
    const Bytes stream = bzip2Of(text);
    const Bytes level1 = bzip2Of(text, 1);  // 27 blocks
    const uint32_t crc = archiveCrcUpdate(ARCHIVE_CRC_START, text.data(), text.size());
    // The second block's marker, found as the decoder finds it.
    std::vector<bzip2::MarkerScanner::Marker> markers;
    bzip2::MarkerScanner scanner;
    scanner.scan(stream.data(), stream.size(), markers);
    EXPECT_GE(markers.size(), 4u);
    const size_t secondBlock = static_cast<size_t>(markers.at(1).bit / 8);

    struct Large {
        const char* name;
        const Bytes& stream;
        void (*change)(RawFile& file, size_t secondBlock);
    };
    const Large larges[] = {
        {"sound", stream, [](RawFile&, size_t) {}},
        {"level 1", level1, [](RawFile&, size_t) {}},
        {"flipped in the second block", stream,
         [](RawFile& file, size_t at) { file.data[at + 5000] ^= 0x08; }},
        {"flipped in the last block", stream,
         [](RawFile& file, size_t) { file.data[file.data.size() - 3000] ^= 0x21; }},
        {"cut inside the second block", stream,
         [](RawFile& file, size_t at) { file.data.resize(at + 7000); }},
        {"cut at the second marker", stream,
         [](RawFile& file, size_t at) { file.data.resize(at + 1); }},
        {"cut before its end marker", stream,
         [](RawFile& file, size_t) { file.data.resize(file.data.size() - 8); }},
        {"bytes behind", stream,
         [](RawFile& file, size_t) {
             file.data.insert(file.data.end(), {'B', 'Z', 'h', '9'});
         }},
        {"longer than it says", stream,
         [](RawFile& file, size_t) { file.header.unpackedSize = 1500000; }},
        {"wrong check value", level1, [](RawFile& file, size_t) { file.header.crc ^= 4; }},
        // No stream at all, whatever size it claims: not a stream cut short.
        {"empty, its record claims blocks", stream,
         [](RawFile& file, size_t) { file.data.clear(); }},
    };
    int tiny = 0;
    auto addTiny = [&](int count) {
        for (int i = 0; i < count; i++, tiny++) {
            Bytes data = fixtures::textData(static_cast<size_t>(50 + tiny * 37 % 3000), tiny);
            originals.push_back(data);
            raw.addFile(pack, "tiny " + std::to_string(tiny), data,
                        tiny % 5 == 0 ? METHOD_STORED : METHOD_BZIP2);
        }
    };
    for (const Large& large : larges) {
        addTiny(40);
        originals.push_back(text);
        RawFile& file = raw.addFile(pack, large.name, text, METHOD_STORED);
        file.header.method = METHOD_BZIP2;
        file.header.crc = crc;
        file.data = large.stream;
        large.change(file, secondBlock);
    }
    // Stored ones past SMALL_MEMBER go through the window in pieces.
    const Bytes noise = fixtures::randomData(SMALL_MEMBER + 300000, 9);
    for (const char* name : {"stored", "stored, sizes differ"}) {
        addTiny(40);
        originals.push_back(noise);
        raw.addFile(pack, name, noise, METHOD_STORED);
    }
    pack.files.back().header.unpackedSize += 1;
    addTiny(40);
    // finalize() sets the packed sizes from the data, the unpacked ones from the header.
    raw.finalize();
    return raw;
}

// decodeMembers on `pack` at each worker count and memory bound, with at most `threadsAllowed`
// threads starting: every member reaches the handler in archive order, with MemberVerifier's
// verdict and, when sound, its bytes.
void expectVerifiersVerdicts(TLArchive& archive, const PackHeader& pack,
                             const std::vector<Bytes>& originals,
                             std::initializer_list<unsigned> workerCounts,
                             std::initializer_list<size_t> bounds,
                             unsigned threadsAllowed = UINT_MAX) {
    std::vector<ChainMember> members;
    std::vector<MemberVerdict> expected;
    {
        CheckedChain chain(*archive.file(), pack);
        MemberVerifier verifier(*archive.file());
        ChainMember member;
        while (chain.next(member)) {
            members.push_back(member);
            expected.push_back(verifier.check(member));
        }
        ASSERT_EQ(chain.broken().fault, ChainFault::NONE);
    }
    ASSERT_EQ(members.size(), originals.size());
    for (unsigned workers : workerCounts) {
        for (size_t bytesPerWorker : bounds) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(bytesPerWorker) +
                         " bytes each");
            ThreadRefusingPool pool(threadsAllowed);
            ASSERT_TRUE(pool.start(workers));
            CheckedChain chain(*archive.file(), pack);
            Collect collect;
            uint64_t counted = 0;
            ASSERT_EQ(decodeMembers(
                          *archive.file(), chain, pool, collect,
                          [](void* c, uint64_t n) { *static_cast<uint64_t*>(c) += n; }, &counted,
                          bytesPerWorker),
                      DecodeEnd::DONE);
            ASSERT_EQ(collect.members.size(), members.size());
            uint64_t packedTotal = 0;
            uint64_t soundPacked = 0;
            for (size_t i = 0; i < members.size(); i++) {
                const FileHeader& file = members[i].header;
                const Delivered& got = collect.members[i];
                const MemberVerdict& want = expected[i];
                SCOPED_TRACE(file.name);
                if (want.end == MemberEnd::WHOLE) {
                    soundPacked += static_cast<uint32_t>(file.packedSize);
                }
                packedTotal += static_cast<uint32_t>(file.packedSize);
                EXPECT_EQ(got.name, file.name);
                auto unpacked = static_cast<uint32_t>(file.unpackedSize);
                EXPECT_EQ(got.verdict.end, want.end);
                EXPECT_EQ(got.verdict.crcNotCarried, want.crcNotCarried);
                if (want.end == MemberEnd::DAMAGED) {
                    EXPECT_EQ(got.verdict.bzip2Error, want.bzip2Error);
                }
                if (want.end == MemberEnd::WHOLE) {
                    EXPECT_EQ(got.verdict.behind, want.behind);
                    EXPECT_EQ(got.verdict.crc, want.crc);
                    EXPECT_EQ(got.verdict.produced, want.produced);
                    EXPECT_TRUE(got.bytes == originals[i]);
                }
                if (want.end == MemberEnd::STORED_SIZE) {
                    EXPECT_TRUE(got.bytes.empty());  // none of a stored member that lies
                }
                if (want.end == MemberEnd::TOO_LONG) {
                    // Decoding stops past the size a member gives.
                    EXPECT_EQ(got.verdict.produced, unpacked + 1u);
                    EXPECT_EQ(got.bytes.size(), unpacked);
                }
            }
            // Every byte of a sound member is read once; damaged ones may be left early.
            EXPECT_GE(counted, soundPacked);
            EXPECT_LE(counted, packedTotal);
        }
    }
}

class PackDecoderTest : public ArchiveCase {
  protected:
    void SetUp() override {
        ArchiveCase::SetUp();
        RawArchive raw = mixedArchive(originals);
        ASSERT_EQ(archive.open(putArchive(raw).c_str()), 0u);
    }
    std::vector<Bytes> originals;  // each member's bytes, as meant
    TLArchive archive;
};

TEST_F(PackDecoderTest, EveryMemberGetsTheVerifiersVerdictAndItsBytesInOrder) {
    expectVerifiersVerdicts(archive, *archive.findPack(1), originals, {1u, 4u}, {12u << 20});
}

// Blocks of several members in the window at once, or (a bound of one block's task) one
// task at a time, on one worker and on eight.
TEST_F(ArchiveCase, MultiBlockMembersAmongTinyOnesGetTheVerifiersVerdicts) {
    std::vector<Bytes> originals;
    RawArchive raw = blockArchive(originals);
    TLArchive archive;
    ASSERT_EQ(archive.open(putArchive(raw).c_str()), 0u);
    expectVerifiersVerdicts(archive, *archive.findPack(1), originals, {1u, 8u},
                            {12u << 20, 1u << 20});
}

// A system that starts no thread, or only one of eight: the work is still all done.
TEST_F(ArchiveCase, MembersAreDecodedWhenThreadsCannotStart) {
    std::vector<Bytes> originals;
    RawArchive raw = blockArchive(originals);
    TLArchive archive;
    ASSERT_EQ(archive.open(putArchive(raw).c_str()), 0u);
    for (unsigned allowed : {0u, 1u}) {
        SCOPED_TRACE(std::to_string(allowed) + " threads allowed");
        expectVerifiersVerdicts(archive, *archive.findPack(1), originals, {8u}, {12u << 20},
                                allowed);
    }
}

// Small members go to the workers in batches and, with nothing else in flight, are decoded
// on the calling thread: sound and damaged ones among many in one pack, and packs of one
// member each, get the verifier's verdicts in order, on one worker and on four, with the
// window roomy or too small for one batch.
TEST_F(ArchiveCase, SmallMembersInBatchesGetTheVerifiersVerdicts) {
    RawArchive raw;
    std::vector<std::vector<Bytes>> originals(6);
    using Change = void (*)(RawFile&);
    const Change changes[] = {
        [](RawFile&) {},
        [](RawFile& file) { file.data[file.data.size() / 2] ^= 0x10; },
        [](RawFile& file) { file.header.crc ^= 1; },
        [](RawFile& file) { file.data.resize(file.data.size() / 2); },
        [](RawFile& file) { file.header.unpackedSize += 1; },
    };
    for (int16_t number = 1; number <= 6; number++) {
        RawPack& pack = raw.addPack(number);
        int count = number == 1 ? 700 : 1;
        for (int i = 0; i < count; i++) {
            int kind = number == 1 ? i : number;
            Bytes data = fixtures::textData(static_cast<size_t>(20 + i * 53 % 2000), i);
            originals[static_cast<size_t>(number - 1)].push_back(data);
            bool stored = kind % 7 == 3;
            RawFile& file = raw.addFile(pack, "small " + std::to_string(i), data,
                                        stored ? METHOD_STORED : METHOD_BZIP2);
            if (stored) {
                file.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, data.data(), data.size());
            }
            changes[kind % 5](file);
        }
    }
    raw.finalize();
    TLArchive archive;
    ASSERT_EQ(archive.open(putArchive(raw).c_str()), 0u);
    for (int16_t number = 1; number <= 6; number++) {
        SCOPED_TRACE("pack " + std::to_string(number));
        expectVerifiersVerdicts(archive, *archive.findPack(number),
                                originals[static_cast<size_t>(number - 1)], {1u, 4u},
                                {12u << 20, 1u << 10});
    }
}

// What a handler heard, in order: "mark N", and "NAME: FAULT" for each member, with its bytes.
class Events : public MemberHandler {
  public:
    bool begin(const ChainMember&) override {
        bytes.emplace_back();
        return true;
    }
    bool write(const uint8_t* data, size_t size) override {
        bytes.back().insert(bytes.back().end(), data, data + size);
        return true;
    }
    bool end(const ChainMember& member, const MemberVerdict& verdict) override {
        heard.push_back(std::string(member.header.name) + ": " +
                        std::to_string(static_cast<int>(verdict.end)) +
                        (verdict.crcNotCarried ? " not carried" : ""));
        return true;
    }
    bool reached(const void* mark) override {
        long index = static_cast<const int*>(mark) - marks.data();
        heard.push_back("mark " + std::to_string(index));
        return stopAtMark != index;
    }
    std::vector<int> marks = std::vector<int>(1000);  // their addresses are the marks
    std::vector<std::string> heard;
    std::vector<Bytes> bytes;  // of each member
    long stopAtMark = -1;
};

// Many packs through one PackDecoder: one-file packs of tiny members, sound and damaged, a
// pack whose chain breaks, multi-block and large stored members between them.
// Each member's verdict is the verifier's and the marks before and after each pack come in
// their places, on one worker and on several, with the window roomy or too small for a batch.
TEST_F(ArchiveCase, PacksThroughOneDecoderKeepTheirMembersBetweenTheirMarks) {
    RawArchive raw;
    std::vector<Bytes> originals;                         // of every member, in archive order
    const Bytes large = fixtures::textData(1200000, 11);  // two blocks
    const Bytes largeStream = bzip2Of(large);
    int16_t number = 0;
    auto addPack = [&](int files, int16_t method, int change) {
        RawPack& pack = raw.addPack(++number);
        for (int i = 0; i < files; i++) {
            Bytes data = fixtures::textData(static_cast<size_t>(30 + number * 41 % 500), number);
            originals.push_back(data);
            RawFile& file = raw.addFile(
                pack, "p" + std::to_string(number) + "." + std::to_string(i), data, method);
            if (method == METHOD_STORED) {
                file.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, data.data(), data.size());
            }
            if (change == 1) {
                file.data[file.data.size() / 2] ^= 0x10;
            } else if (change == 2) {
                file.header.crc ^= 1;
            }
        }
    };
    for (int i = 0; i < 12; i++) {
        addPack(1, i % 3 == 0 ? METHOD_STORED : METHOD_BZIP2, i % 5 == 4 ? i % 3 : 0);
    }
    addPack(3, METHOD_BZIP2, 0);  // its chain is broken below, at its second record
    {
        RawPack& pack = raw.addPack(++number);
        originals.push_back(large);
        RawFile& file = raw.addFile(pack, "large", large, METHOD_STORED);
        file.header.method = METHOD_BZIP2;
        file.data = largeStream;
    }
    addPack(1, METHOD_BZIP2, 0);
    {
        RawPack& pack = raw.addPack(++number);
        Bytes noise = fixtures::randomData(SMALL_MEMBER + 1000, 12);
        originals.push_back(noise);
        raw.addFile(pack, "large stored", noise, METHOD_STORED);
    }
    // Enough for full batches, handed to the workers.
    for (int i = 0; i < 300; i++) {
        addPack(1, i % 7 == 0 ? METHOD_STORED : METHOD_BZIP2, i == 200 ? 1 : 0);
    }
    raw.finalize();
    raw.packs[12].files[1].header.magic = 0;
    TLArchive archive;
    ASSERT_EQ(archive.open(putArchive(raw).c_str()), 0u);
    ASSERT_LE(raw.packs.size() * 2, Events().marks.size());

    // What the packs hold, walked and verified one after another.
    Events expected;
    std::vector<const Bytes*> soundBytes;  // of each member, null when it is not sound
    {
        MemberVerifier verifier(*archive.file());
        size_t original = 0;
        int p = 0;
        for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it, p++) {
            expected.reached(&expected.marks[2 * p]);
            CheckedChain chain(*archive.file(), *(*it)->record);
            ChainMember member;
            while (chain.next(member)) {
                MemberVerdict verdict = verifier.check(member);
                expected.end(member, verdict);
                soundBytes.push_back(verdict.end == MemberEnd::WHOLE ? &originals[original]
                                                                     : nullptr);
                original++;
            }
            // The broken pack's records behind the break are no members.
            if (chain.broken().fault != ChainFault::NONE) {
                original += static_cast<size_t>((*it)->record->fileCount - chain.broken().index);
            }
            expected.reached(&expected.marks[2 * p + 1]);
        }
        ASSERT_EQ(original, originals.size());
    }
    for (unsigned workers : {1u, 4u, 8u}) {
        for (size_t bytesPerWorker : {size_t{12} << 20, size_t{1} << 10}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(bytesPerWorker) +
                         " bytes each");
            WorkPool pool;
            ASSERT_TRUE(pool.start(workers));
            Events got;
            PackDecoder decoder(*archive.file(), pool, got, nullptr, nullptr, bytesPerWorker);
            int p = 0;
            for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it, p++) {
                CheckedChain chain(*archive.file(), *(*it)->record);
                ASSERT_EQ(decoder.mark(&got.marks[2 * p]), DecodeEnd::DONE);
                ASSERT_EQ(decoder.add(chain), DecodeEnd::DONE);
                ASSERT_EQ(decoder.mark(&got.marks[2 * p + 1]), DecodeEnd::DONE);
            }
            ASSERT_EQ(decoder.finish(), DecodeEnd::DONE);
            EXPECT_EQ(got.heard, expected.heard);
            ASSERT_EQ(got.bytes.size(), soundBytes.size());
            for (size_t i = 0; i < soundBytes.size(); i++) {
                if (soundBytes[i] != nullptr) {
                    EXPECT_TRUE(got.bytes[i] == *soundBytes[i]) << "member " << i;
                }
            }
        }
    }
}

// A handler that stops at a mark stops the work there, and every later call ends the same.
TEST_F(PackDecoderTest, AHandlerStopsTheWorkAtAMark) {
    for (unsigned workers : {1u, 4u}) {
        WorkPool pool;
        ASSERT_TRUE(pool.start(workers));
        Events events;
        events.stopAtMark = 1;
        PackDecoder decoder(*archive.file(), pool, events);
        CheckedChain chain(*archive.file(), *archive.findPack(1));
        ASSERT_EQ(decoder.mark(&events.marks[0]), DecodeEnd::DONE);
        DecodeEnd end = decoder.add(chain);
        if (end == DecodeEnd::DONE) {
            end = decoder.mark(&events.marks[1]);
        }
        if (end == DecodeEnd::DONE) {
            end = decoder.finish();
        }
        EXPECT_EQ(end, DecodeEnd::STOPPED);
        EXPECT_EQ(decoder.mark(&events.marks[2]), DecodeEnd::STOPPED);
        EXPECT_EQ(decoder.finish(), DecodeEnd::STOPPED);
        ASSERT_FALSE(events.heard.empty());
        EXPECT_EQ(events.heard.back(), "mark 1");
        EXPECT_EQ(events.heard.size(), originals.size() + 2);
    }
}

TEST_F(PackDecoderTest, TheHandlerStopsTheWork) {
    for (size_t stopAt : {1u, 5u, 13u}) {
        WorkPool pool;
        ASSERT_TRUE(pool.start(3));
        CheckedChain chain(*archive.file(), *archive.findPack(1));
        Collect collect;
        collect.stopAt = stopAt;
        EXPECT_EQ(decodeMembers(*archive.file(), chain, pool, collect), DecodeEnd::STOPPED);
        EXPECT_EQ(collect.members.size(), stopAt);
    }
}

}  // namespace
}  // namespace archive_test
