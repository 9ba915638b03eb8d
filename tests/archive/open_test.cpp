// TLArchive::open: finding the header, the script, the extended data, the pack table and the
// file catalogue, and each of their failures.
#include <cstring>
#include <functional>
#include <vector>

#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

// 55 characters with the line break. The tests of scriptSize below count from this length.
const std::string SCRIPT = "<head><pack number=7 title=\"Main\"></head><body></body>\n";

// The base for most tests: a stub, a script, extended data and two packs with three files, using
// both methods. Tests address its parts by index, such as packs[0].files[1] for the stored file,
// so order and counts matter.
RawArchive soundArchive() {
    RawArchive raw;
    raw.stub = fixtures::randomData(1000, 9);
    raw.setScript(SCRIPT);
    raw.extData = fixtures::toBytes("EXT-DATA");
    RawPack& main = raw.addPack(7, "Main");
    raw.addFile(main, "a.txt", fixtures::textData(5000, 1), METHOD_BZIP2);
    raw.addFile(main, "sub\\b.bin", fixtures::randomData(300, 2), METHOD_STORED);
    RawPack& installer = raw.addPack(INSTALLER_PACK, "Tolvex");
    raw.addFile(installer, "TOLVEX.EXE", fixtures::randomData(100, 3), METHOD_BZIP2);
    return raw;
}

// Names in catalogue order. Each is taken as a C string and so ends at its first zero byte.
std::vector<std::string> fileNames(TLArchive& archive) {
    std::vector<std::string> names;
    for (auto it = archive.files.begin(); it != archive.files.end(); ++it) {
        names.push_back((*it)->record->name);
    }
    return names;
}

using OpenTest = ArchiveCase;

TEST_F(OpenTest, SelfExtractingFileOpensFromItsTrailingCopy) {
    RawArchive raw = soundArchive();
    std::string path = putArchive(raw);
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);

    // Revision 4 tells which copy was used: the front copy of this archive says 3.
    EXPECT_EQ(archive.header.revision, 4);
    EXPECT_EQ(archive.extHeader.extSize, 40);
    // The length of the stub set in soundArchive.
    EXPECT_EQ(archive.extHeader.stubSize, 1000);
    ASSERT_NE(archive.script, nullptr);
    EXPECT_EQ(std::string(archive.script), SCRIPT);
    ASSERT_NE(archive.extData, nullptr);
    // Compared by length, with no terminator assumed behind the data.
    EXPECT_EQ(std::memcmp(archive.extData, "EXT-DATA", 8), 0);
    EXPECT_GE(archive.archiveFile, 0);
    EXPECT_EQ(archive.outputFile, -1);

    std::vector<int16_t> numbers;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        numbers.push_back((*it)->record->number);
        // Compares addresses: each list item must point to the one class record of its type.
        EXPECT_EQ((*it)->classRecord, &TLPackHeaderLIClass);
    }
    EXPECT_EQ(numbers, (std::vector<int16_t>{7, INSTALLER_PACK}));
    EXPECT_EQ(fileNames(archive), (std::vector<std::string>{"a.txt", "sub\\b.bin", "TOLVEX.EXE"}));
    std::vector<int16_t> packNumbers;
    for (auto it = archive.files.begin(); it != archive.files.end(); ++it) {
        packNumbers.push_back((*it)->record->packNumber);
        EXPECT_EQ((*it)->record->extra, nullptr);
        EXPECT_EQ((*it)->classRecord, &TLFileLIClass);
    }
    EXPECT_EQ(packNumbers, (std::vector<int16_t>{7, 7, INSTALLER_PACK}));

    // Closing gives up the file but not what was read from it.
    EXPECT_EQ(archive.close(), 0u);
    EXPECT_EQ(archive.archiveFile, -1);
    EXPECT_EQ(listCount(&archive.files.list), 3);  // the catalogues stay
}

// Besides the class records this pins down the state of an instance that has not been opened.
TEST_F(OpenTest, ClassRecordsNameTheirClassesBelowTheRoot) {
    TLArchive archive;
    EXPECT_EQ(archive.classRecord, &TLArchiveClass);
    const ClassRecord* records[] = {&TLArchiveClass, &TLFileLIClass, &TLPackHeaderLIClass,
                                    &TLFileHeaderLIClass};
    const char* names[] = {"TLArchive", "TLFileLI", "TLPackHeaderLI", "TLFileHeaderLI"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(records[i]->name, names[i]);
        EXPECT_EQ(records[i]->parent, &BSRootClass);
    }
    // An empty instance: nothing read, no file.
    EXPECT_EQ(archive.archiveFile, -1);
    EXPECT_EQ(archive.script, nullptr);
    EXPECT_EQ(archive.header.magic[0], 0);
    // Closing without an open file succeeds.
    EXPECT_EQ(archive.close(), 0u);
}

// Where the header is found, by what lies around it.
TEST_F(OpenTest, HeaderIsFoundBehindUpTo511BytesAndOtherwiseByTheScan) {
    // The end of the file is rounded down to a multiple of 512 before the trailing copy is looked
    // for. Up to 511 extra bytes vanish in that rounding, while 512 shift the result by a whole
    // step.
    const struct {
        size_t behind;
        bool trailingCopy;
        uint32_t code;
        int16_t revision;
    } cases[] = {
        {0, true, 0, 4},
        {1, true, 0, 4},
        {511, true, 0, 4},
        // 512 bytes behind: the rounded position misses the trailing copy, the scan finds
        // the front copy (revision 3) and takes the extension's bytes for the script.
        {512, true, ARCERR_SCRIPT, 3},
        {0, false, ARCERR_SCRIPT, 3},
    };
    for (const auto& c : cases) {
        RawArchive raw = soundArchive();
        // The extra bytes go behind the trailing copy, as an appended block would.
        raw.behind = fixtures::randomData(c.behind, 5);
        raw.trailingCopy = c.trailingCopy;
        std::string path = putArchive(raw);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.behind << " behind";
        // Holds for the failing cases too: the header stays filled in after open gives up on the
        // script, and so shows which copy it had chosen.
        EXPECT_EQ(archive.header.revision, c.revision) << c.behind << " behind";
    }
}

// Revision 3 has its script directly behind the header, with no extension between them.
TEST_F(OpenTest, StandAloneRevision3ArchiveIsFoundByTheScanAtZero) {
    RawArchive raw;
    raw.frontExtension = false;
    raw.trailingCopy = false;
    raw.setScript(SCRIPT);
    RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "x", fixtures::toBytes("x"), METHOD_STORED);
    std::string path = putArchive(raw);
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(archive.header.revision, 3);
    EXPECT_EQ(archive.extHeader.extSize, 0);  // no extension read
    EXPECT_EQ(std::string(archive.script), SCRIPT);
    EXPECT_EQ(fileNames(archive), std::vector<std::string>{"x"});
}

// Offsets 16383 and 16384 lie on either side of a scan block's end. At 16383 the magic has one
// byte in the first block and three in the next, so the scan must match across the join. 199999 is
// the last offset accepted.
TEST_F(OpenTest, ScanLooksAtOffsetsBelow200000Only) {
    const struct {
        size_t at;  // where a stand-alone revision-3 header without packs starts
        uint32_t code;
    } cases[] = {{0, 0}, {1, 0}, {16383, 0}, {16384, 0}, {199999, 0}, {200000, ARCERR_NO_HEADER}};
    for (const auto& c : cases) {
        RawArchive raw;
        // Filler of one repeated value that cannot contain the magic.
        raw.stub = Bytes(c.at, 0x11);
        raw.frontExtension = false;
        raw.trailingCopy = false;
        std::string path = putArchive(raw);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.at;
    }
}

// 571 bytes is one less than a header with its extension, 532 + 40. The sizes thus fall on both
// sides of what the search at the end of the file needs.
TEST_F(OpenTest, FilesWithoutAHeader) {
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"100 bytes", Bytes(100, 0x20)},
        {"571 bytes", Bytes(571, 0x20)},
        {"200600 bytes", fixtures::textData(200600, 4)},
        // The magic's first three bytes at the end of the file: the missing byte is no match.
        {"magic cut short", Bytes{0x20, 0x77, 0x04, 0x02}},
    };
    for (const auto& c : cases) {
        std::string path = putArchive(c.bytes);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), ARCERR_NO_HEADER) << c.what;
        // A failed search does not close the file. The handle stays with the instance until close
        // or destruction.
        EXPECT_GE(archive.archiveFile, 0) << c.what;  // partly open
    }
}

// 532 bytes cannot hold the 572 of a trailing copy, so there is no position at the end to try.
TEST_F(OpenTest, FileShorterThanATrailingCopyIsScannedAtOnce) {
    RawArchive raw;  // a bare revision-3 header: 532 bytes, no packs
    raw.frontExtension = false;
    raw.trailingCopy = false;
    std::string path = putArchive(raw);
    TLArchive archive;
    EXPECT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(listCount(&archive.packs.list), 0);
}

// The revision is signed. The negative values count as unknown, not as too old, so a plain "less
// than 3" test would give the wrong code for them.
TEST_F(OpenTest, RevisionsOtherThan3And4AreRefused) {
    const struct {
        int16_t revision;
        uint32_t code;
    } cases[] = {{0, ARCERR_REVISION_TOO_OLD},     {1, ARCERR_REVISION_TOO_OLD},
                 {2, ARCERR_REVISION_TOO_OLD},     {5, ARCERR_REVISION_UNKNOWN},
                 {-1, ARCERR_REVISION_UNKNOWN},    {0x7FFF, ARCERR_REVISION_UNKNOWN},
                 {-32768, ARCERR_REVISION_UNKNOWN}};
    for (const auto& c : cases) {
        RawArchive raw = soundArchive();
        // Changes the trailing copy alone. Open must answer from it and not fall back to the front
        // copy, which would give ARCERR_SCRIPT instead.
        raw.trailingRevision = c.revision;
        std::string path = putArchive(raw);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.revision;
    }
}

// A sound archive with one part changed, and what open makes of it.
struct Breakage {
    const char* what;
    // Runs after finalize so that the damaged value is not worked out afresh, and before build so
    // that it reaches the file.
    std::function<void(RawArchive&)> change;  // after finalize()
    uint32_t code;
};

// Each case is opened twice, with and without a kept catalogue, and both must give the same code.
TEST_F(OpenTest, BrokenPartsGiveTheirCodes) {
    // The pack position -5 cannot be sought. 0x7FFFFFF0 can, but nothing is there to read, hence
    // the different code. A packedSize of -285 would cancel the 285-byte record and lead the walk
    // back to the same record without end, so negative sizes have to be refused. For the script
    // that is too long, scriptSize is 53, which gives 54 bytes of room for 55 characters.
    const std::vector<Breakage> cases = {
        {"packCount -1", [](RawArchive& a) { a.header.packCount = -1; }, ARCERR_CORRUPT},
        {"fileCount 0", [](RawArchive& a) { a.packs[1].header.fileCount = 0; }, ARCERR_CORRUPT},
        {"fileCount -2", [](RawArchive& a) { a.packs[0].header.fileCount = -2; }, ARCERR_CORRUPT},
        {"pack position negative", [](RawArchive& a) { a.packs[1].header.position = -5; },
         ARCERR_SEEK},
        {"pack position behind the end",
         [](RawArchive& a) { a.packs[1].header.position = 0x7FFFFFF0; }, ARCERR_READ},
        {"name without terminator",
         [](RawArchive& a) { std::memset(a.packs[0].files[1].header.name, 'n', 256); },
         ARCERR_CORRUPT},
        {"negative packedSize", [](RawArchive& a) { a.packs[0].files[0].header.packedSize = -285; },
         ARCERR_CORRUPT},
        {"script damaged", [](RawArchive& a) { a.script[20] ^= 0x55; }, ARCERR_SCRIPT},
        {"script longer than scriptSize + 1",
         [](RawArchive& a) { a.header.scriptSize = static_cast<uint16_t>(SCRIPT.size() - 2); },
         ARCERR_SCRIPT},
        {"script cut short",
         [](RawArchive& a) {
             // The compressed stream loses its last 10 bytes, so decompression runs out of input
             // before the stream's end.
             a.header.scriptPackedSize = static_cast<uint16_t>(a.script.size() - 10);
         },
         ARCERR_SCRIPT},
        {"script not bzip2", [](RawArchive& a) { a.script.assign(a.script.size(), 'x'); },
         ARCERR_SCRIPT},
        // Walking on into the next pack's records still works; the counts are not compared.
        {"file's packNumber differs",
         [](RawArchive& a) { a.packs[0].files[0].header.packNumber = 99; }, 0},
        {"file magic and method are not tested",
         [](RawArchive& a) {
             // Open walks by position and packedSize, so neither of these fields affects it.
             a.packs[0].files[0].header.magic = 0;
             a.packs[0].files[0].header.method = 9;
         },
         0},
    };
    for (const Breakage& c : cases) {
        RawArchive raw = soundArchive();
        raw.finalize();
        c.change(raw);
        // Passes the built bytes, so the damage goes into the file as it is.
        std::string path = putArchive(raw.build());
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.what;
        // A tool's open without the catalogue checks it all the same and keeps none.
        TLArchive checkedOnly;
        // Has to be set before open, which fills the catalogue while it walks the records.
        checkedOnly.keepCatalogue = false;
        EXPECT_EQ(checkedOnly.open(path.c_str()), c.code) << c.what;
        EXPECT_TRUE(fileNames(checkedOnly).empty()) << c.what;
        // The setting concerns the file list alone. The pack list is filled as usual, up to the
        // same point when open fails.
        EXPECT_EQ(listCount(&checkedOnly.packs.list), listCount(&archive.packs.list)) << c.what;
    }
}

// Stand-alone archives without a trailing copy, so that a part can end with the file.
TEST_F(OpenTest, PartsCutOffByTheEndOfTheFile) {
    // These archives are a bare header of 532 bytes, so anything a field promises behind it is
    // missing. A script or extended data cut off answers like a missing header, a pack table cut
    // off like a failed read.
    const std::vector<Breakage> cases = {
        {"script behind the end", [](RawArchive& a) { a.header.scriptPackedSize = 100; },
         ARCERR_NO_HEADER},
        {"extended data behind the end", [](RawArchive& a) { a.header.extDataSize = 100; },
         ARCERR_NO_HEADER},
        {"pack table behind the end", [](RawArchive& a) { a.header.packCount = 1; }, ARCERR_READ},
    };
    for (const Breakage& c : cases) {
        RawArchive raw;
        raw.frontExtension = false;
        raw.trailingCopy = false;
        raw.finalize();
        c.change(raw);
        std::string path = putArchive(raw.build());
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.what;
    }
}

// A missing part leaves its pointer null and must not disturb the position of what follows it.
TEST_F(OpenTest, ScriptAndExtendedDataAreOptional) {
    const struct {
        const char* what;
        bool script;
        int32_t extDataSize;  // as stored; the bytes follow only when positive
    } cases[] = {
        {"no script", false, 8}, {"negative extDataSize", true, -1}, {"neither", false, 0}};
    for (const auto& c : cases) {
        RawArchive raw = soundArchive();
        if (!c.script) {
            raw.setScript("");
        }
        raw.extData = c.extDataSize > 0 ? Bytes(c.extDataSize, 'e') : Bytes();
        raw.finalize();
        // Set after finalize so that -1 is stored although no bytes follow. A negative size must
        // be taken as no data, neither as a length to allocate nor as a step backwards.
        raw.header.extDataSize = c.extDataSize;
        std::string path = putArchive(raw.build());
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), 0u) << c.what;
        EXPECT_EQ(archive.script != nullptr, c.script) << c.what;
        EXPECT_EQ(archive.extData != nullptr, c.extDataSize > 0) << c.what;
        // All three files are still found, so the pack table was read from the right place.
        EXPECT_EQ(listCount(&archive.files.list), 3) << c.what;
    }
}

// scriptSize may be wrong in either direction. The buffer has scriptSize + 1 bytes, and the
// terminator goes to index scriptSize.
TEST_F(OpenTest, ScriptShorterThanItsSizeIsTerminatedAtItsSize) {
    RawArchive raw = soundArchive();
    raw.finalize();
    // 65 for a script of 55 characters: 66 bytes of room, with the last one, index 65, as
    // terminator. The text still ends at 55, so the byte there must be zero too.
    raw.header.scriptSize = static_cast<uint16_t>(SCRIPT.size() + 10);
    std::string path = putArchive(raw.build());
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(std::string(archive.script), SCRIPT);
    EXPECT_EQ(archive.script[SCRIPT.size() + 10], '\0');

    // Exactly scriptSize + 1 bytes of room used up: the terminator takes the last one.
    RawArchive exact = soundArchive();
    exact.finalize();
    // 54, so all 55 characters just fit into the room of 55. The terminator then overwrites the
    // last of them, the line break, and 54 characters remain. One less in scriptSize and open
    // fails, as the broken parts above show.
    exact.header.scriptSize = static_cast<uint16_t>(SCRIPT.size() - 1);
    path = putArchive(exact.build());
    TLArchive archive2;
    ASSERT_EQ(archive2.open(path.c_str()), 0u);
    EXPECT_EQ(std::string(archive2.script), SCRIPT.substr(0, SCRIPT.size() - 1));
}

// 255 characters and a terminator fill the 256-byte field, the longest name that open accepts.
TEST_F(OpenTest, FileNamesOf255CharactersAndBytesBehindTheTerminator) {
    RawArchive raw = soundArchive();
    raw.finalize();
    std::memset(raw.packs[0].files[0].header.name, 'l', 255);
    raw.packs[0].files[0].header.name[255] = '\0';
    // 13 bytes: "short", a zero and seven more. What lies behind the zero must neither show in the
    // name nor make the record corrupt.
    std::memcpy(raw.packs[0].files[1].header.name, "short\0garbage", 13);
    std::string path = putArchive(raw.build());
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    auto names = fileNames(archive);
    EXPECT_EQ(names[0], std::string(255, 'l'));
    EXPECT_EQ(names[1], "short");
}

// No packs is a valid count, in contrast to -1, which is corrupt.
TEST_F(OpenTest, PackCountZeroOpensEmptyAndNoPackCanBeExtracted) {
    RawArchive raw;
    raw.setScript(SCRIPT);
    std::string path = putArchive(raw);
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(listCount(&archive.packs.list), 0);
    EXPECT_EQ(listCount(&archive.files.list), 0);
    // Covers the installer's number and two that could pass for an unset value. With an empty list
    // each must give ARCERR_NO_PACK.
    for (int16_t number : {INSTALLER_PACK, int16_t(0), int16_t(-1)}) {
        EXPECT_EQ(archive.extractPack(number), ARCERR_NO_PACK);
    }
}

// A record cut short by the end of the file reads as zero behind its last byte, never as
// what an earlier read left in a buffer.
TEST_F(OpenTest, BytesAShortReadLeavesUnreadCountAsZero) {
    // Two scan blocks of 0x11, then a revision-3 header without packs, cut after 528 bytes:
    // its extDataSize is missing. Stale 0x11 bytes there would ask for 286 MB of extended
    // data that the file does not hold.
    RawArchive raw;
    // Puts the header 200 bytes into the third block, after the scan has read two full blocks of
    // 0x11.
    raw.stub = Bytes(2 * 16384 + 200, 0x11);
    raw.frontExtension = false;
    raw.trailingCopy = false;
    raw.finalize();
    Bytes bytes = raw.build();
    // Drops the last four of the 532 header bytes, exactly the extDataSize at offset 528.
    bytes.resize(bytes.size() - 4);
    std::string path = putArchive(bytes);
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(archive.header.extDataSize, 0);

    // The last FileHeader cut inside its name: the name ends where the file does.
    RawArchive cut;
    cut.frontExtension = false;
    cut.trailingCopy = false;
    RawPack& pack = cut.addPack(1);
    cut.addFile(pack, "first", fixtures::toBytes("1"), METHOD_STORED);
    // Without data this record is the last thing in the file, so cutting the file cuts the record.
    cut.addFile(pack, "second-name", {}, METHOD_STORED);
    cut.finalize();
    bytes = cut.build();
    // Leaves 26 of the record's 285 bytes: the 20 in front of the name, which include packedSize,
    // and "second". The rest must read as zero, and the first of those zeros ends the name.
    bytes.resize(bytes.size() - FILE_HEADER_SIZE + 20 + 6);  // 6 bytes of the name
    path = putArchive(bytes);
    TLArchive archive2;
    ASSERT_EQ(archive2.open(path.c_str()), 0u);
    EXPECT_EQ(fileNames(archive2), (std::vector<std::string>{"first", "second"}));
}

// Unlike a file without a header, one that cannot be opened leaves no handle behind.
TEST_F(OpenTest, MissingFileLeavesTheInstanceEmpty) {
    TLArchive archive;
    EXPECT_EQ(archive.open((dir / "missing.tvx").c_str()), ARCERR_OPEN);
    EXPECT_EQ(archive.archiveFile, -1);
    EXPECT_EQ(archive.header.magic[0], 0);
}

TEST_F(OpenTest, ArchiveIsHeldAgainstWritersUntilClosedOrDestroyed) {
    RawArchive raw = soundArchive();
    raw.finalize();
    // A fileCount of 0 is found corrupt while the pack table is read, long after the file was
    // opened. This shows that the hold outlasts a failed open.
    raw.packs[0].header.fileCount = 0;  // open fails, leaving the file open
    std::string path = putArchive(raw.build());
    // Tries to open the file for reading and writing while denying nothing itself, so a refusal
    // comes from the archive's own hold on the file.
    auto openForWriting = [&]() {
        int handle = crt::sopen(path.c_str(), crt::RDWR | crt::BINARY, crt::DENYNO);
        if (handle >= 0) {
            // The probe must let go again, or it would stand in the way of the next open.
            crt::close(handle);
        }
        return handle >= 0;
    };
    {
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), ARCERR_CORRUPT);
        EXPECT_FALSE(openForWriting());
        int reader = crt::sopen(path.c_str(), crt::RDONLY | crt::BINARY, crt::DENYNO);
        EXPECT_GE(reader, 0);  // other readers are welcome
        crt::close(reader);
    }
    EXPECT_TRUE(openForWriting());  // destruction closed it

    TLArchive archive;
    // The result is known to be ARCERR_CORRUPT and does not matter here. What counts is that close
    // gives up the file while the instance still exists.
    archive.open(path.c_str());
    archive.close();
    EXPECT_TRUE(openForWriting());
}

// Packs that share one chain, or whose chains overlap, are walked no further than the file
// could hold records: open answers in reads linear in the file's size, and refuses an
// archive that names more records than fit as corrupt.
TEST_F(OpenTest, SharedChainsAreWalkedNoFurtherThanTheFileHoldsRecords) {
    // 0x7FFF is the largest count that the signed field can hold. With 3 records each, such packs
    // name 98,301 records in a file with room for about 5,500.
    const struct {
        const char* what;
        int packs;    // all with the first pack's chain
        int records;  // in that chain
        uint32_t code;
    } cases[] = {
        {"two packs, one chain", 2, 3, 0},
        {"32,767 packs, one chain", 0x7FFF, 3, ARCERR_CORRUPT},
        {"32,767 packs, one chain of 2,000 records", 0x7FFF, 2000, ARCERR_CORRUPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawArchive raw;
        RawPack& first = raw.addPack(1);
        for (int i = 0; i < c.records; i++) {
            // Empty files, so the records follow each other directly and nearly all of the chain
            // is records.
            raw.addFile(first, std::to_string(i), {}, METHOD_STORED);
        }
        raw.finalize();
        // Copied after finalize, when the position is set. The added packs have no files of their
        // own and so lengthen just the pack table.
        PackHeader shared = raw.packs[0].header;
        for (int i = 1; i < c.packs; i++) {
            raw.packs.push_back(RawPack{shared, {}});
        }
        raw.header.packCount = static_cast<int16_t>(c.packs);
        // The pack table grew: every position moves by its growth.
        long grown = static_cast<long>((c.packs - 1) * PACK_HEADER_SIZE);
        // Includes the first pack, whose chain has moved as well. With two packs the growth is one
        // 48-byte record.
        for (RawPack& pack : raw.packs) {
            pack.header.position += static_cast<int32_t>(grown);
        }
        Bytes bytes = raw.build();
        std::string path = putArchive(bytes);
        testsupport::RecordingFiles files(host::fileService());
        long recordReads = 0;
        files.hook = [&](testsupport::FileCall& call) {
            // 285 is the size of a file record, so other reads are not counted. Each call still
            // goes through to the real service.
            if (call.op == testsupport::FileOp::CrtRead && call.value == 285) {
                ++recordReads;
            }
            return call.proceed();
        };
        // Declared after the files it installs and before the archive, so on the way out the
        // archive is closed first, while the recording service is still in place.
        host::ScopedService<host::FileService> guard(files);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code);
        // Holds for refused archives too: the walk must stop at the number of records that fit,
        // not go through all the packs before it answers.
        EXPECT_LE(recordReads, static_cast<long>(bytes.size() / 285));
        if (c.code == 0) {
            // Sharing is allowed as long as it stays within the limit. The catalogue then lists
            // the records once for each pack, 2 * 3 = 6.
            EXPECT_EQ(listCount(&archive.files.list), c.packs * c.records);
        }
    }
}

// Failures of the file functions themselves.
TEST_F(OpenTest, FailingFileCallsGiveTheirCodes) {
    RawArchive raw = soundArchive();
    raw.finalize();
    Bytes sound = raw.build();
    RawArchive bare;  // no trailing copy: the scan runs
    // 40000 bytes of filler make the scan go through several blocks of 16384, so it has a second
    // positioning and a second read that can fail.
    bare.stub = Bytes(40000, 0x11);
    bare.frontExtension = false;
    bare.trailingCopy = false;
    bare.finalize();
    Bytes scanned = bare.build();
    using Call = testsupport::FileOp;
    // A row picks one call by its kind, its size or position, and how many such calls go through
    // first. A pack record read with skip 1 is the second pack's, a file record read with skip 2
    // the third file's. The argument is -1 where the row names no size or position. The two file
    // length rows differ in skip alone: the first call serves the search for the header, the
    // second the limit on records.
    const struct {
        const char* what;
        const Bytes* archive;
        Call call;
        long skip;
        long argument;
        uint32_t code;
    } cases[] = {
        {"scan positioning", &scanned, Call::CrtLseek, 0, 16384, ARCERR_SEEK},
        {"scan read", &scanned, Call::CrtRead, 1, -1, ARCERR_NO_HEADER},
        // A failing length only sends open to the scan, which finds the front copy.
        {"file length", &sound, Call::CrtFilelength, 0, -1, ARCERR_SCRIPT},
        {"file length for the catalogue", &sound, Call::CrtFilelength, 1, -1, ARCERR_READ},
        {"extension read", &sound, Call::CrtRead, 0, 40, ARCERR_NO_HEADER},
        {"script read", &sound, Call::CrtRead, 0, raw.header.scriptPackedSize, ARCERR_NO_HEADER},
        {"extended data read", &sound, Call::CrtRead, 0, 8, ARCERR_NO_HEADER},
        {"pack record read", &sound, Call::CrtRead, 1, 48, ARCERR_READ},
        {"file record positioning", &sound, Call::CrtLseek, 0, raw.packs[0].header.position,
         ARCERR_SEEK},
        {"file record read", &sound, Call::CrtRead, 2, 285, ARCERR_READ},
    };
    for (const auto& c : cases) {
        // Written before the failing service is put in place, so the failure hits the reader's
        // calls and not the making of the file.
        std::string path = putArchive(*c.archive);
        testsupport::RecordingFiles files(host::fileService());
        files.hook = testsupport::failNthCall(c.call, -1, c.skip, c.argument);
        host::ScopedService<host::FileService> guard(files);
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), c.code) << c.what;
    }
}

}  // namespace
}  // namespace archive_test
