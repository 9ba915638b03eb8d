// The writer on its pool of workers: every member decodes with libbz2, the bzip2 program and
// the stub's own extraction to the original bytes; a member is the stream libbz2 makes of it,
// however many blocks; METHOD_AUTO stores what bzip2 would make bigger; files fed one at a time
// keep their order.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_tools/archive_check.h"
#include "archive_tools/archive_writer.h"
#include "bzip2/bzip2_blocks.h"
#include "tests/archive/archive_cases.h"
#include "tests/support/child_process.h"

namespace archive_test {
namespace {

// The longest start of `data` that libbz2 puts into one block at level 9.
Bytes oneBlock(const Bytes& data) {
    // Binary search. A start of `low` bytes is taken to fit one block and nothing longer than
    // `high` can be the answer. Starting at 1 means `data` must hold at least one byte. The search
    // relies on a longer start never taking fewer blocks than a shorter one.
    size_t low = 1;
    size_t high = data.size();
    while (low < high) {
        // Rounded up so that `low = middle` always moves on. With low 1 and high 2, middle is 2,
        // and either branch ends the loop; rounded down it would be 1, and a fit would leave both
        // bounds as they were.
        size_t middle = (low + high + 1) / 2;
        if (bzip2::BlockFill::countBlocks(data.data(), middle, 9) <= 1) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(low));
}

// Zeros with one marker byte every 4099, counting up modulo 256. bzip2's first stage packs a run
// in pieces of at most 255 bytes, each becoming 5, so 4098 zeros shrink to 85 bytes. 6,000,000
// bytes hold 1464 markers and come to roughly 126,000 bytes, which is why so long an input still
// fits one block of 900 kB.
Bytes withRuns(size_t size) {
    Bytes data(size, 0);
    for (size_t i = 0; i < size; i += 4099) {
        // The cast wraps: marker 256 is zero again and merges with the zeros on both sides into
        // one longer run.
        data[i] = static_cast<uint8_t>(i / 4099);
    }
    return data;
}

// `a` is taken by value, so the result grows in the function's own copy and calls can be nested.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// libbz2's own stream of `data` at level 9.
Bytes libbz2Stream(const Bytes& data) {
    // Room for libbz2's worst case, one percent and 600 bytes over the input, so incompressible
    // data fits too: 10,000 bytes get a buffer of 10,700.
    Bytes out(data.size() + data.size() / 100 + 600);
    // Goes in as the capacity of `out` and comes back as the length of the stream, which the
    // resize below depends on.
    auto length = static_cast<unsigned int>(out.size());
    // libbz2 takes its source as a non-const pointer, so it gets a copy rather than a cast of the
    // caller's bytes.
    Bytes in = data;
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                       reinterpret_cast<char*>(in.data()),
                                       static_cast<unsigned int>(in.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

// Decodes in one call, which stops at the end of the first stream. A member made of several
// streams one after another would come out short here, so a match also shows that the member is a
// single stream.
Bytes libbz2Decode(const Bytes& stream, size_t expected) {
    // The spare byte keeps the buffer from being empty when `expected` is 0, and lets a result one
    // byte too long show up as a difference in size. Anything longer fails with an error code
    // instead.
    Bytes out(expected + 1);
    auto length = static_cast<unsigned int>(out.size());
    Bytes in = stream;
    int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                        reinterpret_cast<char*>(in.data()),
                                        static_cast<unsigned int>(in.size()), 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    // After an error the length means nothing, so the result is empty and the caller's comparison
    // with non-empty data fails as well.
    out.resize(rc == BZ_OK ? length : 0);
    return out;
}

// A second opinion from a separate process: the stream goes through a real file and the program's
// exit status is checked along with its output.
Bytes bzip2ProgramDecode(const Bytes& stream) {
    testsupport::TempDir dir;
    std::string path = dir / "member.bz2";
    EXPECT_TRUE(fixtures::writeFile(path, stream));
    testsupport::ChildProcess child({BZIP2_PROGRAM, "-dc", path});
    // The output is read to its end before the exit status is collected, since a child whose
    // output nobody reads can block on a full pipe.
    std::string out = child.readAll();
    EXPECT_EQ(child.finish(), 0);
    return Bytes(out.begin(), out.end());
}

// One member cut out of the archive: its header as the chain gave it and a copy of its packed
// bytes, independent of the archive object that found it.
struct Member {
    FileHeader header;
    Bytes data;  // as stored in the archive
};

// The members of pack `number`, as the chain holds them.
std::vector<Member> membersOf(const std::string& path, int16_t number) {
    TLArchive archive;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(archive.open(path.c_str()), 0u);
    std::vector<Member> members;
    const PackHeader* pack = archive.findPack(number);
    // The empty list that goes back makes the caller's ASSERT on the member count stop the test
    // before it indexes anything.
    if (pack == nullptr) {
        ADD_FAILURE() << "no pack " << number;
        return members;
    }
    // The data offsets of a member count from the start of the archive file, so the whole file is
    // read and the members are sliced from it.
    Bytes whole = fixtures::readFile(path);
    CheckedChain chain(*archive.file(), *pack);
    ChainMember member;
    while (chain.next(member)) {
        members.push_back(Member{member.header, Bytes(whole.begin() + member.dataStart,
                                                      whole.begin() + member.dataEnd())});
    }
    // The loop ends when `next` gives no further member; this check tells a chain that was walked
    // to its end from one that broke off on the way.
    EXPECT_EQ(chain.broken().fault, ChainFault::NONE);
    return members;
}

struct DataCase {
    const char* name;
    Bytes data;
    // Decides the method expected under METHOD_AUTO: bzip2 when true, stored when false. It has no
    // bearing on the forced methods.
    bool compressible;  // bzip2 does not make it bigger (an empty file has no stream)
    // Forced to bzip2, the member is libbz2's own stream of the file: all but a file of
    // several blocks one of which takes more than a piece (2 MiB) of it.
    bool libbz2Stream = true;
};

// Built on the first call and kept for the whole run, so pointers into the data stay valid until a
// writer has written. Tests name member i "f" plus i, and the position of a case also decides
// whether its bytes come from memory or from a path.
const std::vector<DataCase>& dataCases() {
    static const Bytes text = fixtures::textData(2500000, 7);
    // `text` is initialised before this list, which cuts two of its cases from it: the longest
    // start that fits one block, and that start plus one byte, which must spill into a second
    // block.
    static const std::vector<DataCase> cases = {
        {"empty", {}, true},
        {"one byte", fixtures::toBytes("x"), false},
        {"small text", fixtures::textData(10000, 1), true},
        {"one full block", oneBlock(text), true},
        {"one block and a byte", Bytes(text.begin(), text.begin() + oneBlock(text).size() + 1),
         true},
        {"several blocks of text", text, true},
        {"random, one block", fixtures::randomData(300000, 2), false},
        {"random, several blocks", fixtures::randomData(2300000, 3), false},
        {"runs in one block, longer than a piece", withRuns(6000000), true},
        {"runs longer than a piece, then random",
         concat(withRuns(3000000), fixtures::randomData(1500000, 6)), true, false},
        {"runs across blocks",
         concat(concat(fixtures::textData(899000, 8), Bytes(300000, 'r')),
                fixtures::textData(900000, 9)),
         true},
        {"text, then random",
         concat(fixtures::textData(1200000, 4), fixtures::randomData(900000, 5)), true},
    };
    return cases;
}

struct Setting {
    int16_t method;
    unsigned workers;
};

using WriterPoolTest = ArchiveCase;

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of `Setting`.
// Without it a failing case would show the parameter as raw bytes.
void PrintTo(const Setting& setting, std::ostream* out) {
    *out << "method " << setting.method << ", " << setting.workers << " workers";
}

// ArchiveCase is already a gtest fixture, so the parameter is mixed in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ParallelWriterTest : public ArchiveCase, public ::testing::WithParamInterface<Setting> {};

TEST_P(ParallelWriterTest, EveryMemberDecodesEverywhereToItsBytes) {
    const Setting setting = GetParam();
    ArchiveWriter writer;
    writer.setWorkers(setting.workers);
    ASSERT_EQ(writer.addPack(1), 0u);
    std::vector<std::string> names;
    for (size_t i = 0; i < dataCases().size(); i++) {
        const DataCase& c = dataCases()[i];
        names.push_back("f" + std::to_string(i));
        // Even cases are handed over from memory and odd ones by path, so one archive mixes both
        // ways in and their order in the pack is checked together.
        if (i % 2 == 0) {
            ASSERT_EQ(writer.addFile(1, names.back().c_str(), c.data.data(), c.data.size(),
                                     setting.method, 1700000000),
                      0u);
        } else {
            std::string source = dir / ("source" + std::to_string(i));
            ASSERT_TRUE(fixtures::writeFile(source, c.data));
            ASSERT_EQ(
                writer.addFileFromPath(1, names.back().c_str(), source.c_str(), setting.method),
                0u);
        }
    }
    uint64_t progress = 0;
    // A lambda without captures converts to a plain function pointer; the running sum therefore
    // travels through the `void*` argument.
    writer.setProgress([](void* sum, uint64_t bytes) { *static_cast<uint64_t*>(sum) += bytes; },
                       &progress);
    std::string path = dir / "archive.tvx";
    ASSERT_EQ(writer.write(path.c_str()), 0u) << writer.message();

    std::vector<Member> members = membersOf(path, 1);
    ASSERT_EQ(members.size(), dataCases().size());
    uint64_t total = 0;
    for (const DataCase& c : dataCases()) {
        total += c.data.size();
    }
    EXPECT_EQ(progress, total);  // every byte once, however the file was cut
    for (size_t i = 0; i < members.size(); i++) {
        const DataCase& c = dataCases()[i];
        const Member& m = members[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(m.header.name), names[i]);
        ASSERT_EQ(m.header.unpackedSize, static_cast<int32_t>(c.data.size()));
        // A forced method is kept even where it does not pay: "one byte" stays bzip2 under
        // METHOD_BZIP2 although its stream is longer than the file, but is expected as stored
        // under METHOD_AUTO.
        int16_t expected = setting.method == METHOD_AUTO
                               ? (c.compressible ? METHOD_BZIP2 : METHOD_STORED)
                               : setting.method;
        ASSERT_EQ(m.header.method, expected);
        if (m.header.method == METHOD_STORED) {
            EXPECT_TRUE(m.data == c.data);
            EXPECT_EQ(m.header.crc,
                      archiveCrcUpdate(ARCHIVE_CRC_START, c.data.data(), c.data.size()));
            continue;
        }
        // The checksum covers the original bytes, not the packed ones, so the same value is
        // expected here as for a stored member.
        EXPECT_EQ(m.header.crc, archiveCrcUpdate(ARCHIVE_CRC_START, c.data.data(), c.data.size()));
        if (c.data.empty()) {
            EXPECT_TRUE(m.data.empty());  // no stream at all, as before
            continue;
        }
        // Byte equality with libbz2 is asked only when bzip2 is forced and the case allows it. The
        // other bzip2 members still have to decode correctly in the two checks that follow.
        if (setting.method == METHOD_BZIP2 && c.libbz2Stream) {
            EXPECT_TRUE(m.data == libbz2Stream(c.data)) << "not libbz2's own stream";
        }
        EXPECT_TRUE(libbz2Decode(m.data, c.data.size()) == c.data);
        EXPECT_TRUE(bzip2ProgramDecode(m.data) == c.data);
    }

    // The stub's own sequential extraction gives every file back.
    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    ASSERT_EQ(archive.extractPack(1), 0u);
    auto got = extracted();
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_TRUE(got[names[i]] == dataCases()[i].data) << dataCases()[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ParallelWriterTest,
                         ::testing::Values(Setting{METHOD_BZIP2, 1}, Setting{METHOD_BZIP2, 4},
                                           Setting{METHOD_AUTO, 3}, Setting{METHOD_STORED, 2}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             // The suffix becomes part of the test's name, so it must be unique
                             // and hold only letters, digits or underscores: the four settings
                             // give Bzip2On1, Bzip2On4, AutoOn3 and StoredOn2.
                             const char* method = info.param.method == METHOD_BZIP2  ? "Bzip2"
                                                  : info.param.method == METHOD_AUTO ? "Auto"
                                                                                     : "Stored";
                             return std::string(method) + "On" + std::to_string(info.param.workers);
                         });

// The same archive whatever the number of workers.
TEST_F(WriterPoolTest, TheNumberOfWorkersDoesNotChangeTheArchive) {
    // Filled by the round with one worker and then the reference for 2 and 7 workers. Being empty
    // is what marks the first round.
    Bytes first;
    for (unsigned workers : {1u, 2u, 7u}) {
        ArchiveWriter writer;
        writer.setWorkers(workers);
        ASSERT_EQ(writer.addPack(1), 0u);
        for (size_t i = 0; i < dataCases().size(); i++) {
            const Bytes& data = dataCases()[i].data;
            std::string name = "f" + std::to_string(i);
            ASSERT_EQ(writer.addFile(1, name.c_str(), data.data(), data.size(), METHOD_AUTO), 0u);
        }
        // A second pack with a one-byte file comes behind all the large members, so a small job
        // that could finish early still has to land in its place.
        ASSERT_EQ(writer.addPack(2), 0u);
        ASSERT_EQ(writer.addFile(2, "last", "z", 1, METHOD_BZIP2), 0u);
        std::string path = dir / "archive.tvx";
        ASSERT_EQ(writer.write(path.c_str()), 0u) << writer.message();
        Bytes written = fixtures::readFile(path);
        if (first.empty()) {
            first = written;
        } else {
            EXPECT_TRUE(written == first) << workers << " workers";
        }
    }
}

// A list of files handed over one at a time.
class ListFeed : public ArchiveFeed {
  public:
    struct Entry {
        std::string name;
        std::string source;
        int16_t method;
        uint64_t size = UINT64_MAX;  // as found, if known
    };
    // `failAt` is the number of files handed out before `next` fails; the default is a position
    // that no list reaches.
    explicit ListFeed(std::vector<Entry> entries, size_t failAt = SIZE_MAX)
        : entries_(std::move(entries)), failAt_(failAt) {}

    uint32_t next(Item& item, bool& more) override {
        // Tested before the end of the list, so a `failAt` equal to the number of entries would
        // report an error where the end would otherwise be told.
        if (at_ == failAt_) {
            return ERROR_PATH_NOT_FOUND;
        }
        more = at_ < entries_.size();
        if (more) {
            // The item receives pointers into `entries_`, which does not change after
            // construction, so they remain valid for as long as the feed lives. At the end of the
            // list the item is left untouched.
            item.name = entries_[at_].name.c_str();
            item.sourcePath = entries_[at_].source.c_str();
            item.method = entries_[at_].method;
            item.size = entries_[at_].size;
            at_++;
        }
        return 0;
    }
    const char* message() const override { return "the tree changed"; }

  private:
    std::vector<Entry> entries_;
    size_t failAt_;
    size_t at_ = 0;
};

TEST_F(WriterPoolTest, AFedPackKeepsItsOrderAfterTheFilesAddedToIt) {
    std::vector<ListFeed::Entry> entries;
    // Sizes grow by 997 bytes a file, from an empty file 0 to 38,883 bytes for file 39, and every
    // third one is stored. The jobs differ in cost, which gives three workers the chance to finish
    // out of order.
    for (int i = 0; i < 40; i++) {
        std::string source = dir / ("in" + std::to_string(i));
        ASSERT_TRUE(fixtures::writeFile(
            source, fixtures::textData(static_cast<size_t>(i) * 997, static_cast<uint32_t>(i))));
        entries.push_back(
            {"sub\\n" + std::to_string(i), source, i % 3 == 0 ? METHOD_STORED : METHOD_AUTO});
    }
    ListFeed feed(entries);
    ArchiveWriter writer;
    writer.setWorkers(3);
    ASSERT_EQ(writer.addPack(5, "fed", &feed), 0u);
    // Added after the feed was attached, yet expected as member 0: a pack's own files go before
    // those its feed supplies. The fed entries are therefore compared at index i + 1.
    ASSERT_EQ(writer.addFile(5, "first", "1", 1, METHOD_STORED), 0u);
    std::string path = dir / "archive.tvx";
    ASSERT_EQ(writer.write(path.c_str()), 0u) << writer.message();

    std::vector<Member> members = membersOf(path, 5);
    ASSERT_EQ(members.size(), entries.size() + 1);
    EXPECT_STREQ(members[0].header.name, "first");
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(std::string(members[i + 1].header.name), entries[i].name);
    }
    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    // The 40 fed files and "first"; the header's count has to include files whose number was not
    // given when the pack was added.
    EXPECT_EQ(archive.findPack(5)->fileCount, 41);
    ASSERT_EQ(archive.extractPack(5), 0u);
    auto got = extracted();
    for (const auto& entry : entries) {
        std::string native = entry.name;
        // Names are kept in the archive with backslashes, while the extracted tree is keyed by
        // paths with forward slashes.
        std::replace(native.begin(), native.end(), '\\', '/');
        EXPECT_TRUE(got[native] == fixtures::readFile(entry.source)) << entry.name;
    }
}

// Fed with their sizes, small files are opened, read, cut and compressed by the workers: the
// archive is the one the calling thread makes of them. One that has grown since it was found
// (its size given too small) is still written whole.
TEST_F(WriterPoolTest, SmallFilesReadByTheWorkersMakeTheSameArchive) {
    // Each group is four equal bytes and one separator. bzip2 writes a run of four as five bytes,
    // so 5 bytes generally become 6, and 850,000 become about 1,020,000, more than the 900 kB of a
    // level 9 block.
    Bytes fours;  // runs of four: two blocks in fewer bytes than one block holds
    for (uint32_t i = 0; fours.size() < 850000; i++) {
        fours.insert(fours.end(), 4, static_cast<uint8_t>(i * 7));
        fours.push_back(static_cast<uint8_t>(i >> 3));
    }
    const Bytes cases[] = {
        {},
        fixtures::toBytes("x"),
        fixtures::textData(10000, 1),
        oneBlock(fixtures::textData(950000, 7)),
        fixtures::randomData(300000, 2),
        fours,
        fixtures::textData(1300000, 4),
        fixtures::textData(2500000, 5),  // more than a worker takes, once it has grown
    };
    std::vector<std::string> sources;
    for (size_t i = 0; i < std::size(cases); i++) {
        sources.push_back(dir / ("in" + std::to_string(i)));
        ASSERT_TRUE(fixtures::writeFile(sources.back(), cases[i]));
    }
    // Guards the premise of the case: if the pattern were changed so that it fitted one block, the
    // test would still pass without covering a small file of two blocks.
    ASSERT_EQ(bzip2::BlockFill::countBlocks(fours.data(), fours.size(), 9), 2u);
    for (bool own : {false, true}) {
        for (int16_t method : {METHOD_AUTO, METHOD_BZIP2, METHOD_STORED}) {
            SCOPED_TRACE(std::string(own ? "our encoder" : "libbz2") + ", method " +
                         std::to_string(method));
            Bytes archives[3];
            std::vector<Member> grown;
            // Sizes unknown, as found, and found before the files grew.
            for (int sized = 0; sized < 3; sized++) {
                std::vector<ListFeed::Entry> entries;
                for (size_t i = 0; i < std::size(cases); i++) {
                    // Round 0 gives no size, round 1 the true one and round 2 always 10. That is
                    // too small for all but the first two files, which hold 0 and 1 bytes and so
                    // are shorter than announced.
                    uint64_t size = sized == 0 ? UINT64_MAX : sized == 1 ? cases[i].size() : 10;
                    entries.push_back({"f" + std::to_string(i), sources[i], method, size});
                }
                ListFeed feed(entries);
                ArchiveWriter writer;
                writer.setWorkers(3);
                writer.setOwnEncoder(own);
                ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
                std::string path = dir / "archive.tvx";
                ASSERT_EQ(writer.write(path.c_str()), 0u) << writer.message();
                archives[sized] = fixtures::readFile(path);
                if (sized == 0) {
                    // Each round writes to the same path, so the archive of round 0 is set aside
                    // for the member comparison after the loop. Overwriting is allowed because
                    // every pairing of encoder and method reuses the name.
                    std::filesystem::copy_file(path, dir / "unsized.tvx",
                                               std::filesystem::copy_options::overwrite_existing);
                }
                std::vector<Member> members = membersOf(path, 1);
                ASSERT_EQ(members.size(), std::size(cases));
                if (sized == 2) {
                    grown = members;
                }
                for (size_t i = 0; i < members.size(); i++) {
                    const Member& m = members[i];
                    EXPECT_EQ(m.header.crc,
                              archiveCrcUpdate(ARCHIVE_CRC_START, cases[i].data(), cases[i].size()))
                        << i;
                    if (m.header.method == METHOD_STORED) {
                        EXPECT_TRUE(m.data == cases[i]) << i;
                    } else if (!cases[i].empty()) {
                        EXPECT_TRUE(libbz2Decode(m.data, cases[i].size()) == cases[i]) << i;
                    }
                }
            }
            // Whole archives are compared only for unknown against true sizes; the round with
            // wrong sizes is compared member by member below.
            EXPECT_TRUE(archives[1] == archives[0]);
            // What a worker could take whole is the same member, whatever size was given.
            std::vector<Member> unsized = membersOf(dir / "unsized.tvx", 1);
            // `i + 1` leaves out the last member, the 2,500,000-byte file that is too large for a
            // worker to take whole; its packed form may differ, and only its decoded bytes and
            // checksum are checked.
            for (size_t i = 0; i + 1 < grown.size() && i < unsized.size(); i++) {
                EXPECT_TRUE(grown[i].data == unsized[i].data) << i;
            }
        }
    }
}

TEST_F(WriterPoolTest, WhatAFeedCannotGiveStopsTheWriteAndLeavesNothing) {
    std::string source = dir / "in";
    ASSERT_TRUE(fixtures::writeFile(source, fixtures::textData(5000, 1)));
    // Each row gives a feed and the code `write` must return. With `failAt` 1 the first file is
    // handed over before the feed fails, so work may be under way. The name a\..\..\b goes into a,
    // back out, then one level above the target.
    const struct {
        const char* what;
        std::vector<ListFeed::Entry> entries;
        size_t failAt;
        uint32_t code;
    } cases[] = {
        {"the feed fails",
         {{"a", source, METHOD_AUTO}, {"b", source, METHOD_AUTO}},
         1,
         ERROR_PATH_NOT_FOUND},
        {"no files", {}, SIZE_MAX, ERROR_INVALID_PARAMETER},
        {"a name leading out",
         {{"a\\..\\..\\b", source, METHOD_AUTO}},
         SIZE_MAX,
         ERROR_INVALID_NAME},
        {"an unknown method", {{"a", source, 7}}, SIZE_MAX, ERROR_INVALID_PARAMETER},
        {"a missing source",
         {{"a", dir / "missing", METHOD_BZIP2}},
         SIZE_MAX,
         ERROR_FILE_NOT_FOUND},
        {"a missing source found small",
         {{"a", source, METHOD_AUTO, 5000}, {"b", dir / "missing", METHOD_BZIP2, 100}},
         SIZE_MAX,
         ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ListFeed feed(c.entries, c.failAt);
        ArchiveWriter writer;
        // Attaching the feed succeeds in every row, even for an empty list or a bad name: entries
        // are judged only when `write` asks for them.
        ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
        std::string path = dir / "archive.tvx";
        EXPECT_EQ(writer.write(path.c_str()), c.code) << c.what;
        EXPECT_STRNE(writer.message(), "") << c.what;
        if (c.code == ERROR_FILE_NOT_FOUND) {
            // Opened by a worker or here, it is told alike.
            EXPECT_EQ(std::string(writer.message()),
                      "cannot open " + (dir / "missing") + ": No such file or directory");
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    // Counted once after all the rows, so a temporary file left behind by any of the failed writes
    // would show, not just one under the archive's own name.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        entries++;
    }
    EXPECT_EQ(entries, 1u);  // the source alone
}

}  // namespace
}  // namespace archive_test
