// tvx as its users run it: round trips, self-extracting files, scripts, help, progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/tl_archive.h"
#include "archive_tools/archive_writer.h"
#include "tests/support/archive_fixtures.h"
#include "tests/tvx/tvx_fixture.h"

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace tvxtest {
namespace {

// GoogleTest finds its printer for the cases here.
using tvxtest::PrintTo;

// The regular files below `root` by relative path, and its directories (with a trailing
// slash and no contents).
std::map<std::string, Bytes> readTree(const std::string& root) {
    // An empty directory becomes a key with a slash and an empty file one without, so comparing
    // two trees also notices a directory that is missing, left over or replaced by a file.
    std::map<std::string, Bytes> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree[relative + "/"] = {};
        } else {
            tree[relative] = fixtures::readFile(entry.path().string());
        }
    }
    return tree;
}

// The list without its stub size line, which is all that joining a stub changes.
std::string withoutStubSize(const std::string& list) {
    // Cuts from the start of the line up to, but not including, its newline. The blank line that
    // remains is the same in both lists compared, so it does no harm. A list without the line
    // comes back unchanged.
    size_t at = list.find("stub size ");
    return at == std::string::npos ? list : list.substr(0, at) + list.substr(list.find('\n', at));
}

// The parameter is true for --stored and false for --method=bzip2.
class RoundTrip : public TvxFixture, public ::testing::WithParamInterface<bool> {};

// Every file with one method: --method bzip2, or --stored.
TEST_P(RoundTrip, ExtractReproducesTheTreeByteForByte) {
    bool stored = GetParam();
    put("src/a.txt", fixtures::toBytes("hello\n"));
    put("src/B.txt", fixtures::toBytes("upper case sorts first\n"));
    put("src/empty", {});
    Bytes big = fixtures::textData(700000, 1);
    Bytes noise = fixtures::randomData(600000, 2);
    big.insert(big.end(), noise.begin(), noise.end());
    put("src/sub/big.bin", big);
    put("src/sub/deeper/seq.txt", fixtures::textData(50000, 3));
    put("src/sub/deeper/z", fixtures::randomData(24577, 4));  // one byte over a chunk
    std::vector<std::string> create = {"create", "a.tvx", "--pack", "7=src"};
    create.push_back(stored ? "--stored" : "--method=bzip2");

    Result run = tvx(create);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    run = tvx({"list", "a.tvx"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("revision 4\nstub size 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("pack 7: 6 files"), std::string::npos) << run.out;
    // Sorted within each directory, depth first, with backslashes.
    size_t at = 0;
    for (const char* name :
         {"B.txt", "a.txt", "empty", "sub\\big.bin", "sub\\deeper\\seq.txt", "sub\\deeper\\z"}) {
        std::string line = std::string(stored ? "  stored " : "  bzip2  ");
        size_t found = run.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " in\n" << run.out;
        EXPECT_EQ(run.out.rfind(line, found), run.out.rfind('\n', found) + 1) << name;
        at = found;
    }

    run = tvx({"test", "a.tvx"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Stored members carry a check value too: every member is checked.
    EXPECT_EQ(run.out, "a.tvx: 6 files in 1 pack tested, no errors\n");
    EXPECT_EQ(run.err, "");

    fs::create_directory(path("out"));
    run = tvx({"extract", "a.tvx", "--pack", "7", "-C", "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readTree(path("out")), readTree(path("src")));

    // Without -C into the working directory; an archive path relative to it.
    fs::create_directory(path("here"));
    run = tvx({"extract", "../a.tvx", "--pack", "7"}, {}, path("here"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readTree(path("here")), readTree(path("src")));
}

// The lambda turns the parameter into the last part of the test's name, so a failure reads as
// Stored or Bzip2 instead of an index.
INSTANTIATE_TEST_SUITE_P(Methods, RoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Stored" : "Bzip2";
                         });

// What --method auto stores (data bzip2 cannot shrink) is checked like the rest: a byte
// flipped in it fails test and extract, and leaves nothing under its name.
TEST_F(TvxFixture, AFlippedByteInAStoredMemberIsCaught) {
    put("src/noise.gz", fixtures::randomData(300000, 9));
    put("src/text.txt", fixtures::textData(20000, 9));
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    Bytes archive = fixtures::readFile(path("a.tvx"));
    Bytes noise = fixtures::readFile(path("src/noise.gz"));
    auto at = std::search(archive.begin(), archive.end(), noise.begin(), noise.begin() + 64);
    ASSERT_NE(at, archive.end()) << "the noise is stored";
    at[150000] ^= 0x08;
    put("a.tvx", archive);

    Result run = tvx({"test", "a.tvx"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tvx: a.tvx: pack 1: noise.gz: check value"), std::string::npos)
        << run.err;
    fs::create_directory(path("out"));
    run = tvx({"extract", "a.tvx", "-C", "out"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tvx: out/noise.gz: not extracted: nothing is left under its name"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(path("out/noise.gz")));
    EXPECT_TRUE(fs::exists(path("out/text.txt")));
}

// What each file is on disk beside its bytes: its modification time and mode.
std::map<std::string, std::pair<long, unsigned>> stampsOf(const std::string& root) {
    // Directories are left out, and so is a file whose stat fails; callers compare the number of
    // entries to notice that.
    std::map<std::string, std::pair<long, unsigned>> stamps;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status;
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &status) == 0) {
            // The mask drops the file type and keeps the permission bits with set-user-ID,
            // set-group-ID and sticky. Times are in whole seconds.
            stamps[fs::relative(entry.path(), root).string()] = {status.st_mtime,
                                                                 status.st_mode & 07777};
        }
    }
    return stamps;
}

// -j changes nothing a user sees: the same archive from one thread as from eight, and the
// same tree, times and modes extracted on either; files of every size the workers treat
// differently (small ones written on the pool, one past SMALL_MEMBER decoded block by block).
TEST_F(TvxFixture, ThreadsChangeNeitherTheArchiveNorWhatIsExtracted) {
    // Spreads 120 files over the seven directories d0 to d6. Sizes grow from 200 to 4603 bytes
    // (200 + 37 * 119), and each file has its own seed, so contents written under the wrong name
    // would show up in the tree comparison.
    for (int i = 0; i < 120; i++) {
        put("src/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
            fixtures::textData(200 + 37 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
    }
    put("src/RUN.EXE", fixtures::randomData(30000, 1));  // stored, with execute bits
    put("src/empty", {});
    put("src/big.txt", fixtures::textData(4800000, 2));  // several blocks, past SMALL_MEMBER
    put("src/sub/noise.bin", fixtures::randomData(1300000, 3));
    for (const char* jobs : {"1", "8"}) {
        // Both archives come from the same source tree and differ only in -j, so any byte that
        // depends on the order in which workers finish breaks the comparison below.
        Result run =
            tvx({"create", std::string("j") + jobs + ".tvx", "--pack", "1=src", "-j", jobs});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    EXPECT_TRUE(fixtures::readFile(path("j1.tvx")) == fixtures::readFile(path("j8.tvx")));
    Result listed = tvx({"list", "j1.tvx"});
    EXPECT_NE(listed.out.find("  stored "), std::string::npos) << listed.out;  // auto chose both
    EXPECT_NE(listed.out.find("  bzip2  "), std::string::npos) << listed.out;

    std::string tested;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        Result run = tvx({"test", "j1.tvx", "-v", "--jobs", jobs});
        EXPECT_EQ(run.status, 0) << run.err;
        // The first pass, with one thread, records the output; the second, with eight, is held
        // against it. With -v there is a line for each member, so the order of the lines is
        // compared too.
        if (tested.empty()) {
            tested = run.out;
        }
        EXPECT_EQ(run.out, tested);
        std::string out = std::string("out") + jobs;
        fs::create_directory(path(out));
        run = tvx({"extract", "j1.tvx", "--pack", "1", "-C", out, "-j", jobs});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(readTree(path(out)) == readTree(path("src")));
    }
    // Compares times and modes between the two extractions. The loop below compares only the times
    // with the source, since modes need not match it: RUN.EXE has to come out executable.
    EXPECT_EQ(stampsOf(path("out1")), stampsOf(path("out8")));
    auto stamps = stampsOf(path("out8"));
    auto source = stampsOf(path("src"));
    // Must hold before the loop: source[name] would quietly insert a zero time for a name the
    // source lacks.
    ASSERT_EQ(stamps.size(), source.size());
    for (const auto& [name, stamp] : stamps) {
        EXPECT_EQ(stamp.first, source[name].first) << name;
    }
    // 0100 is the execute bit of the owner.
    EXPECT_NE(stamps["RUN.EXE"].second & 0100, 0u);
}

// A damaged member is the same member with the same words, whether one thread decodes the
// pack or eight: small and large, in test and in extract, with the files around it whole.
TEST_F(TvxFixture, DamageIsReportedTheSameOnOneThreadAndOnEight) {
    fixtures::RawArchive raw;
    // The reference is used for all files of the pack, which is the only one added to this
    // archive.
    fixtures::RawPack& pack = raw.addPack(1);
    const Bytes text = fixtures::textData(60000, 1);
    const Bytes big = fixtures::textData(5000000, 2);
    raw.addFile(pack, "a.txt", text, METHOD_BZIP2);
    // Flips one bit inside the packed data and leaves the record as it was, so the fault can come
    // to light only while the member is decoded.
    raw.addFile(pack, "flipped.txt", text, METHOD_BZIP2).data[400] ^= 0x10;
    raw.addFile(pack, "b.txt", text, METHOD_BZIP2);
    // The stream still unpacks to 60000 bytes while the record promises 1000, so this one covers a
    // stream longer than its record says.
    raw.addFile(pack, "says less.txt", text, METHOD_BZIP2).header.unpackedSize = 1000;
    raw.addFile(pack, "big.txt", big, METHOD_BZIP2);
    fixtures::RawFile& damaged = raw.addFile(pack, "big flipped.txt", big, METHOD_BZIP2);
    // Damage in the middle of a large member: the part before it still decodes, so an extraction
    // may have written output by the time the fault is found.
    damaged.data[damaged.data.size() / 2] ^= 0x08;
    // Here the data is intact and only the check value is wrong, so the member can be refused no
    // earlier than after its last byte.
    raw.addFile(pack, "z.txt", text, METHOD_BZIP2).header.crc ^= 1;
    raw.addFile(pack, "zz.txt", text, METHOD_BZIP2);
    raw.finalize();
    put("d.tvx", raw.build());

    std::vector<Result> tests;
    std::vector<Result> extracts;
    for (const char* jobs : {"1", "8"}) {
        tests.push_back(tvx({"test", "d.tvx", "-j", jobs}));
        std::string here = std::string("here") + jobs;
        // Each run gets a working directory of its own but the same -C out. The messages then name
        // out/... in both, which is what allows their texts to be compared word for word below.
        fs::create_directories(path(here + "/out"));
        extracts.push_back(
            tvx({"extract", "../d.tvx", "--pack", "1", "-C", "out", "-j", jobs}, {}, path(here)));
    }
    // In both vectors index 0 is the run with one thread and index 1 the run with eight. Standard
    // error must match to the byte, so the order of the failures may not depend on which worker
    // finishes first.
    for (const std::vector<Result>* runs : {&tests, &extracts}) {
        EXPECT_EQ((*runs)[0].status, 1) << (*runs)[0].err;
        EXPECT_EQ((*runs)[1].status, 1);
        EXPECT_EQ((*runs)[0].err, (*runs)[1].err);
        EXPECT_EQ((*runs)[0].out, (*runs)[1].out);
    }
    // The four damaged members. Having shown above that both runs say the same, it is enough to
    // look for the words in the run with eight threads.
    for (const char* name : {"flipped.txt", "says less.txt", "big flipped.txt", "z.txt"}) {
        EXPECT_NE(tests[1].err.find(std::string("pack 1: ") + name + ": "), std::string::npos)
            << name << "\n"
            << tests[1].err;
        EXPECT_NE(extracts[1].err.find(std::string("tvx: out/") + name +
                                       ": not extracted: nothing is left under its name"),
                  std::string::npos)
            << name << "\n"
            << extracts[1].err;
    }
    EXPECT_NE(tests[1].err.find("4 failures"), std::string::npos) << tests[1].err;
    EXPECT_TRUE(readTree(path("here1/out")) == readTree(path("here8/out")));
    // Four of the eight members survive. Comparing with the complete map shows that no damaged
    // member left a partial file under any name in out.
    std::map<std::string, Bytes> whole = {
        {"a.txt", text}, {"b.txt", text}, {"big.txt", big}, {"zz.txt", text}};
    EXPECT_TRUE(readTree(path("here8/out")) == whole);
}

// On several workers the reader's walk of the chains goes on beside the decoding: when it
// finds the archive unsound, test says only that, as on one thread, and none of what the
// members before the fault gave (damage, listed members).
TEST_F(TvxFixture, AnArchiveTheReaderRefusesIsRefusedAloneOnAnyNumberOfThreads) {
    fixtures::RawArchive raw;
    for (int16_t number = 1; number <= 400; number++) {
        fixtures::RawPack& pack = raw.addPack(number);
        fixtures::RawFile& file = raw.addFile(pack, "f" + std::to_string(number),
                                              fixtures::textData(60, number), METHOD_BZIP2);
        if (number % 50 == 0) {
            file.data[file.data.size() / 2] ^= 0x10;
        }
    }
    raw.finalize();
    raw.packs.back().files.back().header.packedSize = -1;  // the reader walks no further
    put("u.tvx", raw.build());
    for (const char* verbosity : {"-v", "-q"}) {
        SCOPED_TRACE(verbosity);
        Result one = tvx({"test", "u.tvx", verbosity, "-j", "1"});
        Result eight = tvx({"test", "u.tvx", verbosity, "-j", "8"});
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(eight.status, 1);
        EXPECT_EQ(eight.out, "");
        EXPECT_EQ(eight.err, one.err);
        EXPECT_EQ(eight.err.rfind("tvx: u.tvx: not a sound Tolvex archive: ", 0), 0u) << eight.err;
        EXPECT_EQ(std::count(eight.err.begin(), eight.err.end(), '\n'), 1) << eight.err;
    }
}

// An archive of many one-file packs goes through the workers in batches that span packs:
// every member's line and every broken chain is still said in archive order, the same on
// one thread and on eight.
TEST_F(TvxFixture, ManyOneFilePacksAreReportedInArchiveOrderOnAnyNumberOfThreads) {
    fixtures::RawArchive raw;
    for (int16_t number = 1; number <= 600; number++) {
        fixtures::RawPack& pack = raw.addPack(number);
        Bytes text = fixtures::textData(40 + number % 300, number);
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", number);
        fixtures::RawFile& file =
            raw.addFile(pack, name, text, number % 9 == 0 ? METHOD_STORED : METHOD_BZIP2);
        if (number % 97 == 0) {
            file.data[file.data.size() / 2] ^= 0x10;
        }
        if (number == 450) {
            raw.addFile(pack, "second.txt", text, METHOD_BZIP2);
        }
    }
    raw.finalize();
    raw.packs[449].files[1].header.magic = 0;  // pack 450's chain breaks at its second file
    put("p.tvx", raw.build());
    Result one = tvx({"test", "p.tvx", "-v", "-j", "1"});
    Result eight = tvx({"test", "p.tvx", "-v", "-j", "8"});
    EXPECT_EQ(one.status, 1) << one.err;
    EXPECT_EQ(eight.status, 1);
    EXPECT_EQ(one.out, eight.out);
    EXPECT_EQ(one.err, eight.err);
    // Every pack's line in its turn: "ok" on the output, a failure on the errors.
    size_t okAt = 0;
    size_t failedAt = 0;
    for (int number = 1; number <= 600; number++) {
        char line[32];
        std::snprintf(line, sizeof line, "pack %d: f%03d.txt: ", number, number);
        bool damaged = number % 97 == 0;
        const std::string& stream = damaged ? eight.err : eight.out;
        size_t& at = damaged ? failedAt : okAt;
        size_t found = stream.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        EXPECT_EQ(stream.compare(found + std::strlen(line), 2, "ok") == 0, !damaged) << line;
        at = found;
    }
    size_t broken = eight.err.find("pack 450, ");
    ASSERT_NE(broken, std::string::npos) << eight.err;
    EXPECT_NE(eight.err.find("not a file record: damaged archive", broken), std::string::npos);
    EXPECT_LT(eight.err.find("pack 388: f388.txt"), broken);
    EXPECT_GT(eight.err.find("pack 485: f485.txt"), broken);
    EXPECT_NE(eight.err.find("7 failures"), std::string::npos) << eight.err;
}

TEST_F(TvxFixture, WhatCannotBeStoredIsSkippedWithAWarning) {
    put("src/real.txt", fixtures::toBytes("contents"));
    fs::create_directories(path("src/hollow/inner"));
    // The target is relative to the link's own directory, so this one leads to src/hollow.
    fs::create_directory_symlink("hollow", path("src/dirlink"));
    fs::create_symlink("real.txt", path("src/filelink"));
    fs::create_symlink("nothing", path("src/dangling"));
    // Opening a FIFO for reading normally waits for a writer, so a create that opened it like a
    // file would hang here instead of failing.
    ASSERT_EQ(mkfifo(path("src/fifo").c_str(), 0600), 0);
    // The output lies inside the tree being packed and exists beforehand, so the walk comes across
    // it. Taking it in would store the old archive inside the new one.
    put("src/a.tvx", fixtures::toBytes("an older archive, about to be replaced"));

    Result run = tvx({"create", "src/a.tvx", "--pack", "1=src"});
    // Skipped entries alone do not make the command fail; compare the refused name in
    // ErrorsAreNeverBuriedInNotes, which gives status 1.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tvx: src/dirlink: a symbolic link to a directory: skipped"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tvx: src/dangling: a symbolic link to nothing: skipped"),
              std::string::npos);
    EXPECT_NE(run.err.find("tvx: src/fifo: not a regular file"), std::string::npos);
    EXPECT_NE(run.err.find("tvx: src/hollow: no files below it: skipped"), std::string::npos);
    EXPECT_NE(run.err.find("tvx: src/a.tvx: the archive being written: skipped"),
              std::string::npos);

    // A link to a file is archived as the file, under its own name.
    fs::create_directory(path("out"));
    ASSERT_EQ(tvx({"extract", "src/a.tvx", "--pack", "1", "-C", "out"}).status, 0);
    std::map<std::string, Bytes> expected = {{"filelink", fixtures::toBytes("contents")},
                                             {"real.txt", fixtures::toBytes("contents")}};
    // The expected map has no key hollow/ either, so the empty directories must not appear on
    // extraction.
    EXPECT_EQ(readTree(path("out")), expected);
}

// The archive's front copy at `offset`: its revision and the stub size of its extension.
void expectFrontCopy(const Bytes& file, size_t offset, int16_t revision, int32_t stubSize) {
    // Keeps the decoders below from reading past the end of a file that is too short. In a helper,
    // ASSERT leaves only the helper, so the calling test records the failure and goes on.
    ASSERT_GE(file.size(), offset + ARCHIVE_TRAILER_SIZE);
    ArchiveHeader header;
    ArchiveExtHeader ext;
    decodeArchiveHeader(file.data() + offset, header);
    decodeArchiveExtHeader(file.data() + offset + ARCHIVE_HEADER_SIZE, ext);
    EXPECT_TRUE(hasArchiveMagic(header.magic));
    EXPECT_EQ(header.revision, revision);
    EXPECT_EQ(ext.stubSize, stubSize);
}

TEST_F(TvxFixture, StubAndSfxMakeTheSameSelfExtractingFile) {
    put("src/a.txt", fixtures::toBytes("alpha"));
    put("src/sub/b.bin", fixtures::randomData(40000, 5));
    put("script.txt", fixtures::toBytes("<head>pack 1</head>\n"));
    // The sizes of the two stubs, 3000 and 1234 bytes, return below as offsets: an archive joined
    // to a stub begins at the byte right after it.
    putStub("stub.exe", 3000, 6);
    putStub("stub2.exe", 1234, 7);
    // Set on the stub so that the check on joined.exe can show the permission being carried over
    // to the file made from it.
    fs::permissions(path("stub.exe"), fs::perms::owner_exec, fs::perm_options::add);

    ASSERT_EQ(tvx({"create", "plain.tvx", "--pack", "1=src", "--script", "script.txt"}).status, 0);
    // The direct way: create puts the stub in front while writing. The sfx run below reaches the
    // same file in two steps, from the plain archive.
    ASSERT_EQ(tvx({"create", "direct.exe", "--pack", "1=src", "--script", "script.txt", "--stub",
                   "stub.exe"})
                  .status,
              0);
    Result run = tvx({"sfx", "--stub", "stub.exe", "plain.tvx", "joined.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    Bytes joined = fixtures::readFile(path("joined.exe"));
    EXPECT_EQ(joined, fixtures::readFile(path("direct.exe")));
    Bytes stub = fixtures::readFile(path("stub.exe"));
    // std::equal walks the full length of the stub in both buffers, so the joined file has to be
    // at least that long.
    ASSERT_GT(joined.size(), stub.size());
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), joined.begin()));
    // The header stands at the first byte behind the stub, offset 3000, and records the same 3000
    // in its extension. The trailing copy holds that number too and differs in its revision.
    expectFrontCopy(joined, 3000, REVISION_FRONT, 3000);
    expectFrontCopy(joined, joined.size() - ARCHIVE_TRAILER_SIZE, REVISION_TRAILING, 3000);
    EXPECT_EQ((joined.size() - ARCHIVE_TRAILER_SIZE) % ARCHIVE_ALIGNMENT, 0u);
    EXPECT_NE(fs::status(path("joined.exe")).permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // The reader finds the archive behind the stub, and it lists as the stand-alone one.
    TLArchive archive;
    ASSERT_EQ(archive.open(path("joined.exe").c_str()), 0u);
    // Shows which copy the reader goes by: the header it keeps has the revision of the trailing
    // copy, not that of the front one.
    EXPECT_EQ(archive.header.revision, REVISION_TRAILING);
    EXPECT_EQ(archive.extHeader.stubSize, 3000);
    Result plainList = tvx({"list", "plain.tvx"});
    Result joinedList = tvx({"list", "joined.exe"});
    ASSERT_EQ(joinedList.status, 0) << joinedList.err;
    EXPECT_NE(joinedList.out.find("stub size 3000\n"), std::string::npos);
    EXPECT_EQ(withoutStubSize(joinedList.out), withoutStubSize(plainList.out));
    EXPECT_EQ(tvx({"test", "joined.exe"}).status, 0);

    // A self-extracting input has its stub replaced.
    run = tvx({"sfx", "--stub", "stub2.exe", "joined.exe", "restubbed.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "tvx: joined.exe: already self-extracting; its stub of 3000 bytes is replaced\n");
    ASSERT_EQ(tvx({"sfx", "--stub", "stub2.exe", "plain.tvx", "fresh.exe"}).status, 0);
    // The old stub must leave no trace: replacing 3000 bytes by 1234 has to give, byte for byte,
    // what joining the small stub to the plain archive gives.
    EXPECT_EQ(fixtures::readFile(path("restubbed.exe")), fixtures::readFile(path("fresh.exe")));

    fs::create_directory(path("out"));
    ASSERT_EQ(tvx({"extract", "restubbed.exe", "--pack", "1", "-C", "out"}).status, 0);
    EXPECT_EQ(readTree(path("out")), readTree(path("src")));
}

// Without --stub, sfx takes the os2stub beside tvx (the build's, here); -v names it.
TEST_F(TvxFixture, SfxTakesTheStubInstalledBesideTvx) {
    put("src/a.txt", fixtures::textData(3000, 1));
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    Result run = tvx({"sfx", "a.tvx", "default.exe", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string stub = (fs::path(TVX_PATH).parent_path() / "os2stub").string();
    EXPECT_EQ(run.err, "tvx: sfx: the stub: " + stub + "\n");
    ASSERT_EQ(tvx({"sfx", "--stub", OS2STUB_PATH, "a.tvx", "given.exe"}).status, 0);
    EXPECT_EQ(fixtures::readFile(path("default.exe")), fixtures::readFile(path("given.exe")));

    // A tvx alone in its directory says what is missing.
    fs::create_directory(path("alone"));
    fs::copy_file(TVX_PATH, path("alone/tvx"));
    Started started({path("alone/tvx"), "sfx", "a.tvx", "other.exe"}, scratch_.path(), {},
                    dir_.path());
    run = started.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tvx: sfx: no --stub given, and no os2stub beside tvx at " +
                           path("alone/os2stub") + "\n");
    EXPECT_FALSE(fs::exists(path("other.exe")));
}

TEST_F(TvxFixture, SfxGivesARevision3ArchiveItsExtensionAndTrailingCopy) {
    fixtures::RawArchive raw;
    // Without the front extension and the trailing copy, the archive lacks both things that sfx
    // has to supply.
    raw.frontExtension = false;
    raw.trailingCopy = false;
    raw.setScript("script");
    raw.extData = fixtures::toBytes("extended");
    fixtures::RawPack& pack = raw.addPack(30000, "installer");
    // One compressed and one stored member, the second in a directory, so that both kinds of data
    // are seen to survive the move behind the stub.
    raw.addFile(pack, "TOLVEX.EXE", fixtures::textData(9000, 8), METHOD_BZIP2);
    raw.addFile(pack, "dir\\stored", fixtures::randomData(700, 9), METHOD_STORED);
    raw.finalize();
    ASSERT_TRUE(fixtures::writeFile(path("old.tvx"), raw.build()));
    putStub("stub.exe", 777, 10);

    Result run = tvx({"sfx", "--stub", "stub.exe", "old.tvx", "new.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes joined = fixtures::readFile(path("new.exe"));
    // The offset 777 is odd, so the front header is found here without any alignment. Both copies
    // did not exist in this form in the input.
    expectFrontCopy(joined, 777, REVISION_FRONT, 777);
    expectFrontCopy(joined, joined.size() - ARCHIVE_TRAILER_SIZE, REVISION_TRAILING, 777);
    TLArchive archive;
    ASSERT_EQ(archive.open(path("new.exe").c_str()), 0u);
    // EXPECT_STREQ compares the text behind the pointer, so a missing script has to end the test
    // before that.
    ASSERT_NE(archive.script, nullptr);
    EXPECT_STREQ(archive.script, "script");
    EXPECT_EQ(tvx({"test", "new.exe"}).status, 0);

    // Everything from the packs on lists the same.
    Result before = tvx({"list", "old.tvx"});
    Result after = tvx({"list", "new.exe"});
    ASSERT_EQ(after.status, 0) << after.err;
    // The lines before the packs tell of revision and stub, which sfx changes on purpose. If a
    // list had no packs line, find would give npos and substr would throw, which fails the test as
    // well.
    EXPECT_EQ(after.out.substr(after.out.find("packs ")),
              before.out.substr(before.out.find("packs ")));
}

TEST_F(TvxFixture, PrefixAndExtendedDataAreCarried) {
    put("src/sub/a.txt", fixtures::toBytes("a"));
    put("ext.bin", fixtures::randomData(1000, 12));
    Result run =
        tvx({"create", "p.tvx", "--pack", "1=src", "--prefix", "app\\", "--ext-data", "ext.bin"});
    ASSERT_EQ(run.status, 0) << run.err;

    TLArchive archive;
    ASSERT_EQ(archive.open(path("p.tvx").c_str()), 0u);
    // The next line reads 1000 bytes from a bare pointer, so the size must be certain first.
    ASSERT_EQ(archive.header.extDataSize, 1000);
    EXPECT_EQ(Bytes(archive.extData, archive.extData + 1000), fixtures::readFile(path("ext.bin")));
    run = tvx({"list", "p.tvx"});
    EXPECT_NE(run.out.find("extended data 1000 bytes\npath prefix app\\\n"), std::string::npos)
        << run.out;

    // The reader makes no directory for the prefix; tvx does.
    fs::create_directory(path("out"));
    run = tvx({"extract", "p.tvx", "--pack", "1", "-C", "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fixtures::readFile(path("out/app/sub/a.txt")), fixtures::toBytes("a"));
}

TEST_F(TvxFixture, ScriptPrintsTheDecompressedScript) {
    // The text ends without a newline and with the bytes E4 F6, which are not valid UTF-8. The
    // script must therefore go out raw: safeText would print them as \xE4\xF6 and turn each
    // newline into \x0A.
    std::string script = "<tolvex>\n  <pack number=1 title=\"Main\">\n</tolvex>\n\xE4\xF6";
    put("script.txt", fixtures::toBytes(script));
    put("src/a", fixtures::toBytes("a"));
    ASSERT_EQ(tvx({"create", "s.tvx", "--pack", "1=src", "--script", "script.txt"}).status, 0);
    ASSERT_EQ(tvx({"create", "none.tvx", "--pack", "1=src"}).status, 0);

    Result run = tvx({"script", "s.tvx"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, script);
    // Having no script is not an error: the output is empty and the status stays 0.
    run = tvx({"script", "none.tvx"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(TvxFixture, EveryCommandHasHelpAndVersion) {
    for (std::string option : {"--help", "--version"}) {
        for (std::string command : {"", "create", "sfx", "list", "test", "extract", "script"}) {
            std::vector<std::string> args;
            if (!command.empty()) {
                args.push_back(command);
            }
            args.push_back(option);
            Result run = tvx(args);
            EXPECT_EQ(run.status, 0) << command << option << run.err;
            if (option == "--version") {
                EXPECT_EQ(run.out, "tvx " TOLVEX_VERSION "\n") << command;
            } else {
                std::string usage = "Usage: tvx " + (command.empty() ? "" : command + " ");
                EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
            }
        }
    }
    Result run = tvx({"create", "--help"});
    EXPECT_NE(run.out.find("symbolic link to a directory"), std::string::npos) << run.out;
}

TEST_F(TvxFixture, ProgressBarOnlyOnATerminalAndForLargeWork) {
    // 5 MiB of work, against a single byte in small/a, puts the two inputs on either side of the
    // size from which a bar is shown.
    put("src/big", fixtures::textData(5u << 20, 11));
    put("small/a", fixtures::toBytes("a"));
    fs::create_directory(path("out"));
    std::string archive = path("big.tvx");
    std::string source = "1=" + path("src");

    // With --stored the archive is at least as large as its input, so the test and extract runs
    // below have 5 MiB to go through too. Compressed, the text would leave less to read.
    Result run = runTvxOnTerminal({"create", archive, "--pack", source, "--stored"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tvx: creating ["), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
    run = runTvxOnTerminal({"test", archive});
    EXPECT_NE(run.err.find("tvx: testing ["), std::string::npos) << run.err;
    run = runTvxOnTerminal({"extract", archive, "--pack", "1", "-C", path("out")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tvx: extracting ["), std::string::npos) << run.err;

    // Not on a terminal, and not for small work.
    run = tvx({"create", archive, "--pack", source, "--stored"});
    EXPECT_EQ(run.err, "");
    run = runTvxOnTerminal({"create", path("small.tvx"), "--pack", "1=" + path("small")});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tvxtest

namespace tvxtest {
namespace {

// What --quiet, the default and --verbose print around a create that skips many entries and
// refuses one name: the errors always, in full; the skips ten at a time by default.
struct VerbosityCase {
    // Becomes the end of the test's name through caseName, so it may hold only what GoogleTest
    // accepts there: letters, digits and underscores.
    const char* name;
    std::vector<std::string> options;
    size_t skipNotes;  // "a symbolic link to a directory" lines
    bool summary;      // "... more skipped (--verbose lists every one)"
};

// Each case runs the same create with different options, so any difference in the output comes
// from the options alone.
class Verbosity : public TvxFixture, public ::testing::WithParamInterface<VerbosityCase> {};

TEST_P(Verbosity, ErrorsAreNeverBuriedInNotes) {
    const VerbosityCase& c = GetParam();
    put("src/real.txt", fixtures::toBytes("x"));
    // Lies beside src, not in it, so it is met only through the links.
    fs::create_directories(path("target"));
    for (int i = 0; i < 15; i++) {
        fs::create_directory_symlink(path("target"), path("src/link" + std::to_string(i)));
    }
    // The one entry that is an error and not a skip: it is what makes the status 1 and keeps a.tvx
    // from being written.
    put("src/bad|name", fixtures::toBytes("y"));
    std::vector<std::string> args = {"create", "a.tvx", "--pack", "1=src"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result run = tvx(args);
    EXPECT_EQ(run.status, 1);
    size_t notes = 0;
    // Counts the occurrences; stepping on by one character from each match is enough, since the
    // phrase cannot overlap itself.
    for (size_t at = run.err.find("a symbolic link to a directory"); at != std::string::npos;
         at = run.err.find("a symbolic link to a directory", at + 1)) {
        notes++;
    }
    EXPECT_EQ(notes, c.skipNotes) << run.err;
    // Fifteen links less the ten notes shown leaves the 5 in the text. Comparing the outcome of
    // the search with c.summary also demands that the line is absent from the quiet and verbose
    // runs.
    EXPECT_EQ(run.err.find("tvx: create: 5 more skipped (--verbose lists every one)") !=
                  std::string::npos,
              c.summary)
        << run.err;
    // Checked for every level, --quiet included: quiet drops notes, not errors.
    EXPECT_NE(run.err.find("tvx: src/bad|name: the name contains '|'"), std::string::npos);
    EXPECT_NE(run.err.find("tvx: a.tvx: not written: 1 file cannot go into it"), std::string::npos);
}

const VerbosityCase VERBOSITY_CASES[] = {
    {"Quiet", {"--quiet"}, 0, false},
    {"Default", {}, 10, true},
    {"Verbose", {"--verbose"}, 15, false},
};

INSTANTIATE_TEST_SUITE_P(Levels, Verbosity, ::testing::ValuesIn(VERBOSITY_CASES),
                         caseName<VerbosityCase>);

// On more than one thread create checks the trees beside the write, which starts at once;
// on one it checks them first. Either way it says the same, in the same order, and writes
// the same archive or none.
struct CheckCase {
    const char* name;
    std::vector<std::string> args;  // after "create"
    int status;
    const char* said;  // a line of what it says, or ""
};

class CheckedBeside : public TvxFixture, public ::testing::WithParamInterface<CheckCase> {
  protected:
    void SetUp() override {
        TvxFixture::SetUp();
        // Enough files that the write is under way when the check meets the last ones.
        for (int i = 0; i < 300; i++) {
            put("src/f" + std::to_string(1000 + i), fixtures::textData(3000 + 97 * i, i));
        }
        put("src/big", fixtures::textData(2u << 20, 7));
        fs::create_directories(path("target"));
        for (int i = 0; i < 12; i++) {
            fs::create_directory_symlink(path("target"), path("src/link" + std::to_string(i)));
        }
        put("bad/a.txt", fixtures::toBytes("a"));
        put("bad/zz/bad|name", fixtures::toBytes("y"));
        put("bad/zz/Case", fixtures::toBytes("y"));
        put("bad/zz/case", fixtures::toBytes("z"));
        fs::create_directories(path("empty/inner"));
        put("script.txt", fixtures::toBytes("<head>pack 1</head>\n"));
    }
};

TEST_P(CheckedBeside, SaysAndWritesWhatTheCheckFirstDoes) {
    const CheckCase& c = GetParam();
    Result runs[2];
    Bytes archives[2];
    const char* jobs[2] = {"1", "4"};
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> args = {"create", "-j", jobs[i]};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output = path(c.args[0]);
        fs::remove(output);
        runs[i] = tvx(args);
        if (fs::exists(output)) {
            archives[i] = fixtures::readFile(output);
        }
    }
    EXPECT_EQ(runs[0].status, c.status) << runs[0].err;
    EXPECT_EQ(runs[1].status, c.status) << runs[1].err;
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_NE(runs[1].err.find(c.said), std::string::npos) << runs[1].err;
    EXPECT_EQ(archives[0].empty(), c.status != 0);
    EXPECT_TRUE(archives[0] == archives[1]);
    // Nothing of the write is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
}

const CheckCase CHECK_CASES[] = {
    {"Written", {"o.tvx", "--pack", "1=src"}, 0, "tvx: create: 2 more skipped"},
    {"WrittenIntoItsOwnTree", {"src/o.tvx", "--pack", "1=src"}, 0, ""},
    {"BadNamesLate",
     {"o.tvx", "--pack", "1=src", "--pack", "2=bad"},
     1,
     "tvx: o.tvx: not written: 2 files cannot go into it"},
    {"SecondPackMissing",
     {"o.tvx", "--pack", "1=src", "--pack", "2=nodir"},
     1,
     "tvx: nodir: no such directory"},
    {"NoFilesBesideTheOutput",
     {"empty/o.tvx", "--pack", "1=empty"},
     1,
     "tvx: empty: no files for pack 1"},
    {"ScriptMissingAndBadNames",
     {"o.tvx", "--pack", "1=bad", "--script", "noscript.txt"},
     1,
     "tvx: o.tvx: not written: 2 files cannot go into it"},
    {"ScriptMissing",
     {"o.tvx", "--pack", "1=src", "--script", "noscript.txt"},
     1,
     "tvx: noscript.txt: no such file"},
    {"WithScript", {"o.tvx", "--pack", "1=src", "--script", "script.txt"}, 0, ""},
    {"QuietBadNamesLate",
     {"o.tvx", "--pack", "1=src", "--pack", "2=bad", "--quiet"},
     1,
     "tvx: o.tvx: not written: 2 files cannot go into it"},
};

INSTANTIATE_TEST_SUITE_P(Trees, CheckedBeside, ::testing::ValuesIn(CHECK_CASES),
                         caseName<CheckCase>);

TEST_F(TvxFixture, QuietAndVerboseOnTheOtherCommands) {
    put("src/a.txt", fixtures::textData(5000, 1));
    put("src/sub/b.bin", fixtures::randomData(3000, 2));
    Result run = tvx({"create", "a.tvx", "--pack", "1=src", "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The same kind of name in every command: the pack and the name the archive holds.
    EXPECT_EQ(run.out, "pack 1: a.txt\npack 1: sub\\b.bin\n");
    run = tvx({"test", "a.tvx", "--quiet"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    // The options every command shares may stand before it, too.
    run = tvx({"-q", "-j", "2", "test", "a.tvx"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    run = tvx({"-v", "test", "a.tvx"});
    EXPECT_NE(run.out.find("pack 1: a.txt: ok\npack 1: sub\\b.bin: ok\n"), std::string::npos)
        << run.out;
    fs::create_directory(path("out"));
    run = tvx({"extract", "a.tvx", "--pack", "1", "-C", "out", "-v"});
    EXPECT_EQ(run.out, "pack 1: a.txt\npack 1: sub\\b.bin\n");
}

// Each file gets the method that suits it; --method bzip2 writes what the writer writes with
// bzip2 for every file, as tvx create did before methods were chosen.
TEST_F(TvxFixture, MethodsArePerFileUnlessOneIsGiven) {
    put("src/text.txt", fixtures::textData(40000, 1));
    put("src/noise.bin", fixtures::randomData(40000, 2));
    put("src/tiny", fixtures::toBytes("t"));
    put("src/empty", {});
    ASSERT_EQ(tvx({"create", "auto.tvx", "--pack", "1=src"}).status, 0);
    Result run = tvx({"list", "auto.tvx"});
    // The method in the line that ends with the name.
    auto methodOf = [&run](const std::string& name) {
        size_t end = run.out.find("  " + name + "\n");
        size_t start = run.out.rfind('\n', end) + 1;
        return end == std::string::npos ? "" : run.out.substr(start + 2, 6);
    };
    EXPECT_EQ(methodOf("text.txt"), "bzip2 ") << run.out;
    EXPECT_EQ(methodOf("noise.bin"), "stored") << run.out;
    EXPECT_EQ(methodOf("tiny"), "stored") << run.out;
    EXPECT_EQ(methodOf("empty"), "bzip2 ") << run.out;  // no stream at all
    EXPECT_LT(fs::file_size(path("auto.tvx")), 40000u + 40000u);

    ASSERT_EQ(tvx({"create", "bzip2.tvx", "--pack", "1=src", "--method", "bzip2"}).status, 0);
    ArchiveWriter writer;
    ASSERT_EQ(writer.setCreatorText("tvx " TOLVEX_VERSION), 0u);
    writer.setOwnEncoder(true);  // as tvx compresses
    ASSERT_EQ(writer.addPack(1), 0u);
    for (const char* name : {"empty", "noise.bin", "text.txt", "tiny"}) {
        ASSERT_EQ(
            writer.addFileFromPath(1, name, path("src/" + std::string(name)).c_str(), METHOD_BZIP2),
            0u);
    }
    ASSERT_EQ(writer.write(path("writer.tvx").c_str()), 0u) << writer.message();
    EXPECT_EQ(fixtures::readFile(path("bzip2.tvx")), fixtures::readFile(path("writer.tvx")));
}

TEST_F(TvxFixture, ExcludeLeavesOutWhatItMatches) {
    for (const char* name : {"keep.c", "drop.o", "sub/keep.h", "sub/drop.o", "CVS/Entries",
                             "sub/cvs/Root", "docs/a.txt"}) {
        put("src/" + std::string(name), fixtures::toBytes(name));
    }
    Result run = tvx({"create", "a.tvx", "--pack", "1=src", "--exclude", "*.o", "--exclude", "CVS",
                      "--exclude", "docs\\a.txt"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = tvx({"list", "a.tvx"});
    // Patterns match case exactly, as tar's do: CVS is not cvs.
    EXPECT_NE(run.out.find("pack 1: 3 files"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  keep.c\n"), std::string::npos);
    EXPECT_NE(run.out.find("  sub\\cvs\\Root\n"), std::string::npos);
    EXPECT_NE(run.out.find("  sub\\keep.h\n"), std::string::npos);
}

// Two names that differ only in case cannot both go into a pack; the message says how to
// keep one, and following it leaves out that one file only, not its namesakes elsewhere in
// the tree.
TEST_F(TvxFixture, OneOfTwoSpellingsCanBeKept) {
    put("src/index.html", fixtures::toBytes("lower"));
    put("src/Index.html", fixtures::toBytes("upper"));
    put("src/sub/index.html", fixtures::toBytes("namesake below"));
    put("src/doc/it's/page.htm", fixtures::toBytes("lower page"));
    put("src/doc/it's/Page.htm", fixtures::toBytes("upper page"));
    put("src/page.htm", fixtures::toBytes("namesake above"));
    Result run = tvx({"create", "a.tvx", "--pack", "1=src"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("OS/2 file systems would keep one of them (--exclude './index.html' "
                           "leaves this one out: patterns match case exactly)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(--exclude 'doc/it'\\''s/page.htm' leaves this one out"),
              std::string::npos)
        << run.err;
    // The patterns as the shell hands them over.
    run = tvx({"create", "a.tvx", "--pack", "1=src", "--exclude", "./index.html", "--exclude",
               "doc/it's/page.htm"});
    ASSERT_EQ(run.status, 0) << run.err;
    fs::create_directory(path("out"));
    ASSERT_EQ(tvx({"extract", "a.tvx", "-C", "out"}).status, 0);
    EXPECT_EQ(fixtures::readFile(path("out/Index.html")), fixtures::toBytes("upper"));
    EXPECT_FALSE(fs::exists(path("out/index.html")));
    EXPECT_EQ(fixtures::readFile(path("out/sub/index.html")), fixtures::toBytes("namesake below"));
    EXPECT_EQ(fixtures::readFile(path("out/doc/it's/Page.htm")), fixtures::toBytes("upper page"));
    EXPECT_FALSE(fs::exists(path("out/doc/it's/page.htm")));
    EXPECT_EQ(fixtures::readFile(path("out/page.htm")), fixtures::toBytes("namesake above"));
}

TEST_F(TvxFixture, StoredInputBeyondTheFormatIsRefusedBeforeAnyWork) {
    // Two sparse files of 1.2 GB: each fits, together they do not.
    fs::create_directory(path("huge"));
    for (const char* name : {"huge/a", "huge/b"}) {
        std::FILE* file = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Extending an empty file writes no data, so on a file system with sparse files the two
        // take hardly any space. Each is 1258291200 bytes, below 2^31; their sum of 2516582400 is
        // above it.
        ASSERT_EQ(::ftruncate(::fileno(file), 1200L << 20), 0);
        std::fclose(file);
    }
    Result run = tvx({"create", "o.tvx", "--pack", "1=huge", "--stored"});
    EXPECT_EQ(run.status, 1);
    // The number is 1762 more than the two files hold, so what the format adds around the contents
    // is part of the reckoning.
    EXPECT_NE(run.err.find("tvx: o.tvx: not written: stored, the files need 2516584162 bytes"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(path("o.tvx")));
    // A refusal before any work leaves neither the archive nor a temporary file beside it.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
    }
}

// Names go into the archive in its code page (850 unless --codepage N) and come out in the
// locale's encoding (UTF-8 here): list, --json, extract and patterns see the same name.
TEST_F(TvxFixture, NamesAreInTheArchivesCodePage) {
    const std::string name =
        "\xC3\xBCn\xC3\xAF"
        "c\xC3\xB6"
        "d\xC3\xA9.txt";  // ünïcödé.txt
    put("src/" + name, fixtures::toBytes("text"));
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    Bytes archive = fixtures::readFile(path("a.tvx"));
    const Bytes cp850 = fixtures::toBytes(
        "\x81n\x8B"
        "c\x94"
        "d\x82.txt");
    EXPECT_NE(std::search(archive.begin(), archive.end(), cp850.begin(), cp850.end()),
              archive.end());
    Result run = tvx({"list", "a.tvx"});
    EXPECT_NE(run.out.find("  " + name + "\n"), std::string::npos) << run.out;
    run = tvx({"list", "--json", "a.tvx"});
    EXPECT_NE(run.out.find("\"name\":\"" + name + "\""), std::string::npos) << run.out;
    fs::create_directory(path("out"));
    run = tvx({"extract", "a.tvx", "-C", "out", "\xC3\xBC*"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fixtures::readFile(path("out/" + name)), fixtures::toBytes("text"));

    // What the code page cannot hold, and names OS/2 would cut, are refused by name.
    const struct {
        const char* name;
        std::string message;
    } refused[] = {
        {"euro \xE2\x82\xAC.txt", "the name holds '\xE2\x82\xAC', which code page 850 cannot hold"},
        {"dot.", "the name ends in a dot, which OS/2 file systems drop"},
        {"blank ", "the name ends in a blank, which OS/2 file systems drop"},
        {"dir./inside.txt", "the name ends in a dot"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path("bad"));
        put(std::string("bad/") + c.name, fixtures::toBytes("x"));
        run = tvx({"create", "b.tvx", "--pack", "1=bad"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(path("b.tvx")));
    }
    // Another code page holds the euro sign.
    fs::remove_all(path("bad"));
    put("euro/\xE2\x82\xAC.txt", fixtures::toBytes("x"));
    ASSERT_EQ(tvx({"create", "e.tvx", "--pack", "1=euro", "--codepage", "1252"}).status, 0);
    run = tvx({"list", "e.tvx", "--codepage", "1252"});
    EXPECT_NE(run.out.find("  \xE2\x82\xAC.txt\n"), std::string::npos) << run.out;
    // Nor are bytes that read as plain ASCII taken as they stand where a code page spells
    // them otherwise: in EBCDIC this name is "Nm`kKN".
    put("ebcdic/+_-,.+", fixtures::toBytes("e"));
    ASSERT_EQ(tvx({"create", "x.tvx", "--pack", "1=ebcdic", "--codepage", "1026"}).status, 0);
    fs::create_directory(path("x"));
    run = tvx({"extract", "x.tvx", "-C", "x", "--codepage", "1026"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fixtures::readFile(path("x/+_-,.+")), fixtures::toBytes("e"));
    run = tvx({"list", "e.tvx", "--codepage", "99999"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("tvx list: --codepage 99999: iconv has no code page of that number"),
              std::string::npos)
        << run.err;
}

// SOURCE_DATE_EPOCH clamps the times written, as reproducible builds expect: the same tree
// gives the same bytes however recently its files were touched; older times stay.
TEST_F(TvxFixture, SourceDateEpochMakesArchivesReproducible) {
    put("src/old.txt", fixtures::textData(3000, 1));
    put("src/sub/new.txt", fixtures::textData(3000, 2));
    auto stamp = [&](const std::string& name, long seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    };
    const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=1600000000"};
    stamp("src/old.txt", 1500000000);
    stamp("src/sub/new.txt", 1700000000);
    ASSERT_EQ(tvx({"create", "one.tvx", "--pack", "1=src"}, env).status, 0);
    stamp("src/sub/new.txt", 1800000000);
    ASSERT_EQ(tvx({"create", "two.tvx", "--pack", "1=src"}, env).status, 0);
    EXPECT_EQ(fixtures::readFile(path("one.tvx")), fixtures::readFile(path("two.tvx")));
    Result run = tvx({"list", "--json", "one.tvx"});
    EXPECT_NE(run.out.find("\"mtime\":1500000000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"mtime\":1600000000"), std::string::npos) << run.out;
    // Without it the file's own time is written.
    ASSERT_EQ(tvx({"create", "three.tvx", "--pack", "1=src"}).status, 0);
    run = tvx({"list", "--json", "three.tvx"});
    EXPECT_NE(run.out.find("\"mtime\":1800000000"), std::string::npos) << run.out;

    run = tvx({"create", "bad.tvx", "--pack", "1=src"}, {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tvx: SOURCE_DATE_EPOCH: yesterday: not a time in seconds since 1970 (1 "
              "to 4294967295)\n");
}

// An output that stands and is not a regular file is never replaced: a device is written
// into, a link or a block device refused before any work; a replaced archive keeps its mode.
TEST_F(TvxFixture, OutputsRespectWhatTheyReplace) {
    put("src/a.txt", fixtures::textData(3000, 1));
    putStub("stub.exe", 4000, 3);
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    ASSERT_EQ(::chmod(path("a.tvx").c_str(), 0600), 0);
    put("src/b.txt", fixtures::textData(3000, 2));
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("a.tvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"create", "/dev/null", "--pack", "1=src"},
          std::vector<std::string>{"sfx", "--stub", "stub.exe", "a.tvx", "/dev/null"}}) {
        Result run = tvx(command);
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    if (::access("/dev/full", W_OK) == 0) {
        Result run = tvx({"create", "/dev/full", "--pack", "1=src"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  "tvx: /dev/full: not written: cannot write /dev/full: No space left on "
                  "device\n");
    }
    // Written to standard output through /dev/stdout, the archive is whole; --verbose lists
    // on standard error then, as tar does.
    Result run = tvx({"create", "/dev/stdout", "--pack", "1=src", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "pack 1: a.txt\npack 1: b.txt\n");
    put("piped.tvx", fixtures::toBytes(run.out));
    EXPECT_EQ(tvx({"test", "piped.tvx"}).status, 0);

    fs::create_symlink("a.tvx", path("link.tvx"));
    Bytes before = fixtures::readFile(path("a.tvx"));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"create", "link.tvx", "--pack", "1=src"},
          std::vector<std::string>{"sfx", "--stub", "stub.exe", "a.tvx", "link.tvx"}}) {
        run = tvx(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  "tvx: link.tvx: a symbolic link: not replaced (tvx replaces only a "
                  "regular file)\n");
        EXPECT_TRUE(fs::is_symlink(path("link.tvx")));
        EXPECT_EQ(fixtures::readFile(path("a.tvx")), before);
    }
}

// Compressed input meets the limit as it is written: create stops at the file that crosses
// it, not after compressing the rest. The test build of tvx takes a limit of 3 MiB.
TEST_F(TvxFixture, TheSizeLimitStopsCreateAtTheFileThatCrossesIt) {
    put("src/a.bin", fixtures::randomData(2u << 20, 1));
    put("src/b.bin", fixtures::randomData(2u << 20, 2));
    put("src/c.bin", fixtures::randomData(2u << 20, 3));
    Started started({TVX_HOOKED_PATH, "create", "o.tvx", "--pack", "1=src", "-j", "1"},
                    scratch_.path(), {"TVX_TEST_SIZE_LIMIT=3145728"}, dir_.path());
    Result run = started.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tvx: o.tvx: not written: the archive grows beyond 2 GB with src/b.bin\n");
    EXPECT_FALSE(fs::exists(path("o.tvx")));
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
    }
}

TEST_F(TvxFixture, ACutShortArchiveListsWhatItHoldsAndWhereItEnds) {
    put("src/a.txt", fixtures::textData(3000, 1));
    put("src/b.txt", fixtures::randomData(3000, 2));
    put("src/c.txt", fixtures::randomData(3000, 3));
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src"}).status, 0);
    Bytes whole = fixtures::readFile(path("a.tvx"));
    // Into the data of b.txt (stored: 3000 bytes behind its record).
    std::string text(whole.begin(), whole.end());
    // The six characters include the terminating zero, so only a complete name matches. The name
    // starts 20 bytes into its record, and taking these off gives the start of the record.
    size_t record = text.find(std::string("b.txt\0", 6)) - 20;
    // Keeps the whole record of b.txt and 1000 of its 3000 data bytes, so the chain can be
    // followed to its second file and breaks there.
    size_t cut = record + FILE_HEADER_SIZE + 1000;
    put("cut.tvx", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    Result run = tvx({"list", "cut.tvx"});
    EXPECT_EQ(run.status, 1);
    // The cut removed the trailing copy, so the list has only the front header to go by and says
    // so.
    EXPECT_NE(run.out.find("revision 3 (a front copy: the archive is cut short)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  a.txt\n"), std::string::npos) << run.out;
    // c.txt begins behind the cut, so the walk has to stop at b.txt and must not list it.
    EXPECT_EQ(run.out.find("  c.txt\n"), std::string::npos) << run.out;
    // The count starts at one here: describeChainBreak adds 1 to the index, so index 1 reads as
    // file 2.
    EXPECT_NE(run.err.find("tvx: cut.tvx: pack 1, file 2 of 3 at offset "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(b.txt): the file ends "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the archive ends here"), std::string::npos) << run.err;
    EXPECT_NE(
        run.err.find("tvx: cut.tvx: the archive is cut short at offset " + std::to_string(cut)),
        std::string::npos)
        << run.err;
    run = tvx({"list", "--json", "cut.tvx"});
    EXPECT_NE(run.out.find("\"complete\":false"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tvxtest
