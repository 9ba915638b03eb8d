// TLArchive::extractPack: what lands where, what is skipped, and how extraction stops.
#include <sys/stat.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "archive_tools/archive_writer.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

constexpr size_t CHUNK = TLArchive::CHUNK_SIZE;

using ExtractTest = ArchiveCase;

// A pack of files named 1, 2, 3, ... holding "1", "2", "3", ... (stored).
RawArchive numberedPack(int16_t number, int files) {
    RawArchive raw;
    RawPack& pack = raw.addPack(number);
    for (int i = 1; i <= files; i++) {
        raw.addFile(pack, std::to_string(i), fixtures::toBytes(std::to_string(i)), METHOD_STORED);
    }
    return raw;
}

std::map<std::string, Bytes> numbered(std::initializer_list<int> numbers) {
    std::map<std::string, Bytes> files;
    for (int i : numbers) {
        files[std::to_string(i)] = fixtures::toBytes(std::to_string(i));
    }
    return files;
}

// The writer's output read back: every file of the pack byte for byte, nothing else.
TEST_F(ExtractTest, WriterOutputExtractsByteForByte) {
    const struct {
        const char* name;
        Bytes data;
    } files[] = {
        {"empty", {}},
        {"chunk", fixtures::randomData(CHUNK, 1)},
        {"chunk-1", fixtures::textData(CHUNK - 1, 2)},
        {"chunk+1", fixtures::randomData(CHUNK + 1, 3)},
        {"sub\\several-chunks", fixtures::textData(3 * CHUNK + 17, 4)},
        {"large.bin", fixtures::randomData(1100000, 5)},
        {"large.txt", fixtures::textData(2500000, 6)},
    };
    fixtures::TempDir source;
    ArchiveWriter writer;
    ASSERT_EQ(writer.setStubData("MZ stub", 7), 0u);
    ASSERT_EQ(writer.setScript("<head></head>"), 0u);
    ASSERT_EQ(writer.addPack(1), 0u);
    ASSERT_EQ(writer.addFile(1, "other", "x", 1, METHOD_STORED), 0u);
    ASSERT_EQ(writer.addPack(INSTALLER_PACK), 0u);
    std::map<std::string, Bytes> expected;
    for (int16_t method : {METHOD_STORED, METHOD_BZIP2}) {
        for (const auto& file : files) {
            std::string name = file.name;
            name.insert(name.rfind('\\') + 1, method == METHOD_BZIP2 ? "bz-" : "st-");
            ASSERT_EQ(writer.addFile(INSTALLER_PACK, name.c_str(), file.data.data(),
                                     file.data.size(), method),
                      0u);
            std::string native = name;
            std::replace(native.begin(), native.end(), '\\', '/');
            expected[native] = file.data;
        }
    }
    ASSERT_EQ(writer.addPack(3), 0u);
    ASSERT_EQ(writer.addFile(3, "third", "y", 1, METHOD_BZIP2), 0u);
    std::string path = dir / "archive.tvx";
    ASSERT_EQ(writer.write(path.c_str()), 0u) << writer.message();

    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    ASSERT_EQ(archive.extractPack(INSTALLER_PACK), 0u);
    EXPECT_EQ(archive.outputFile, -1);
    auto got = extracted();
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_TRUE(got[name] == bytes)
            << name << ": " << got[name].size() << " bytes for " << bytes.size();
    }
    // The instance stays open for another pack.
    ASSERT_EQ(archive.extractPack(3), 0u);
    EXPECT_EQ(extracted()["third"], fixtures::toBytes("y"));
}

TEST_F(ExtractTest, UnknownPackWritesNothingAndTheFirstOfTwoWithOneNumberIsTaken) {
    RawArchive raw = numberedPack(5, 2);
    RawPack& second = raw.addPack(5);
    raw.addFile(second, "other", fixtures::toBytes("o"), METHOD_STORED);
    std::string path = putArchive(raw);
    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(archive.extractPack(6), ARCERR_NO_PACK);
    EXPECT_EQ(archive.extractPack(-5), ARCERR_NO_PACK);
    EXPECT_TRUE(extracted().empty());
    EXPECT_EQ(archive.extractPack(5), 0u);
    EXPECT_EQ(extracted(), numbered({1, 2}));
}

TEST_F(ExtractTest, PathPrefixGoesInFrontOfEveryName) {
    const struct {
        const char* prefix;
        std::vector<std::string> files;
    } cases[] = {
        {"", {"1", "2"}},
        {"sub\\", {"sub/1", "sub/2"}},
        {"sub/", {"sub/1", "sub/2"}},
        {"pre", {"pre1", "pre2"}},  // no separator is added
        {"sub\\in-", {"sub/in-1", "sub/in-2"}},
        {"missing\\", {}},  // no directory is made
    };
    for (const auto& c : cases) {
        fixtures::TempDir fresh;
        std::swap(const_cast<std::string&>(dir.path()), const_cast<std::string&>(fresh.path()));
        RawArchive raw = numberedPack(1, 2);
        fixtures::setText(raw.header.pathPrefix, sizeof raw.header.pathPrefix, c.prefix);
        EXPECT_EQ(openAndExtract(raw, 1).second, 0u) << c.prefix;
        std::vector<std::string> names;
        for (const auto& [name, bytes] : extracted()) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.files) << c.prefix;
        std::swap(const_cast<std::string&>(dir.path()), const_cast<std::string&>(fresh.path()));
    }
}

// Targets that lead out of the directory of extraction are skipped, whether the name or the
// prefix leads there, and the files behind them are still written.
TEST_F(ExtractTest, TargetsOutsideTheDirectoryAreSkipped) {
    std::string root = dir.path();  // native and, with C: = /, an OS/2 path below C:\.
    std::string os2Root = root;
    std::replace(os2Root.begin(), os2Root.end(), '/', '\\');
    const struct {
        std::string prefix;
        std::string name;
    } cases[] = {
        {"", "missing\\x"},
        {"", "..\\escaped"},
        {"", "..\\..\\escaped"},
        {"", "sub\\..\\..\\escaped"},
        {"", "../escaped"},
        {"", os2Root + "\\escaped"},
        {"", root + "/escaped"},
        {"", "C:" + os2Root + "\\escaped"},
        {"", "c:escaped"},
        {"", std::string(100, 'p') + "\\" + std::string(150, 'n')},  // too long for the host
        // A prefix applies to every file of the archive: none is written.
        {"..\\", "escaped"},
        {"..\\..\\", "escaped"},
        {"sub\\..\\..\\", "escaped"},
        {os2Root + "\\", "escaped"},
        {"\\", os2Root.substr(1) + "\\escaped"},
        {"C:" + os2Root + "\\", "escaped"},
        {"C:", "escaped"},
        // 256 characters together: too long a target ("after" is written).
        {std::string(100, 'p') + "\\", std::string(156, 'n')},
    };
    std::filesystem::create_directories(dir / ("out/deep/" + std::string(100, 'p')));
    for (const auto& c : cases) {
        RawArchive raw;
        fixtures::setText(raw.header.pathPrefix, sizeof raw.header.pathPrefix, c.prefix);
        RawPack& pack = raw.addPack(1);
        raw.addFile(pack, c.name, fixtures::toBytes("bad"), METHOD_STORED);
        raw.addFile(pack, "after", fixtures::toBytes("good"), METHOD_BZIP2);
        auto [opened, result] = openAndExtract(raw, 1);
        EXPECT_EQ(opened, 0u) << c.prefix << c.name;
        EXPECT_EQ(result, 0u) << c.prefix << c.name;
        auto stray = strays();
        EXPECT_TRUE(stray.empty()) << c.prefix << c.name << ": " << stray.begin()->first;
        auto got = extracted();
        std::map<std::string, Bytes> expect;
        if (c.prefix.empty()) {
            expect["after"] = fixtures::toBytes("good");
        } else if (c.prefix[0] == 'p') {
            expect[std::string(100, 'p') + "/after"] = fixtures::toBytes("good");
        }
        EXPECT_EQ(got, expect) << c.prefix << c.name;
        std::filesystem::remove(dir / "out/deep/after");
        std::filesystem::remove(dir / ("out/deep/" + std::string(100, 'p') + "/after"));
    }
}

// What makes extraction stop, and what stays written.
TEST_F(ExtractTest, BrokenFileRecordsStopExtraction) {
    const struct {
        const char* what;
        std::function<void(RawArchive&)> change;  // on the second of three files
        uint32_t code;
        std::map<std::string, Bytes> written;
    } cases[] = {
        {"magic", [](RawArchive& a) { a.packs[0].files[1].header.magic = 0xF013; }, ARCERR_CORRUPT,
         numbered({1})},
        {"method 2", [](RawArchive& a) { a.packs[0].files[1].header.method = 2; },
         ARCERR_BAD_METHOD, numbered({1})},
        {"method -1", [](RawArchive& a) { a.packs[0].files[1].header.method = -1; },
         ARCERR_BAD_METHOD, numbered({1})},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "out");
        RawArchive raw = numberedPack(1, 3);
        raw.finalize();
        c.change(raw);
        std::string path = putArchive(raw.build());
        enterOutput();
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), 0u) << c.what;
        EXPECT_EQ(archive.extractPack(1), c.code) << c.what;
        EXPECT_EQ(extracted(), c.written) << c.what;
    }
}

TEST_F(ExtractTest, DamagedCompressedFileIsLeftPartlyWrittenAndTheNextOneFollows) {
    Bytes text = fixtures::textData(400000, 7);  // four bzip2 blocks at level 1
    Bytes stream = fixtures::bzip2Compress(text.data(), text.size(), 1);
    stream[stream.size() / 2] ^= 0xFF;  // in the second or third block
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    fixtures::RawFile& member = raw.addFile(pack, "damaged", {}, METHOD_BZIP2);
    member.data = stream;
    member.header.unpackedSize = static_cast<int32_t>(text.size());
    raw.addFile(pack, "next", fixtures::toBytes("next"), METHOD_BZIP2);
    EXPECT_EQ(openAndExtract(raw, 1), std::make_pair(0u, 0u));
    auto got = extracted();
    ASSERT_EQ(got.count("damaged"), 1u);
    const Bytes& damaged = got["damaged"];
    ASSERT_GE(damaged.size(), 100000u);  // the first block at least, as it was
    EXPECT_TRUE(std::equal(text.begin(), text.begin() + 100000, damaged.begin()));
    EXPECT_LT(damaged.size(), text.size());  // nothing behind the damaged block
    EXPECT_EQ(got["next"], fixtures::toBytes("next"));
}

// A member whose stream ends before its packed size (bytes behind it, or a second stream):
// extraction goes on at the member's end, so the files behind it are not lost.
TEST_F(ExtractTest, MemberWithBytesBehindItsStreamKeepsTheFilesBehindIt) {
    Bytes text = fixtures::textData(100000, 8);
    Bytes stream = fixtures::bzip2Compress(text);
    Bytes other = fixtures::toBytes("second stream");
    const struct {
        const char* what;
        Bytes member;
        Bytes content;
    } cases[] = {
        {"bytes behind, same chunk",
         [&] {
             Bytes m = stream;
             m.insert(m.end(), 100, 0xAA);
             return m;
         }(),
         text},
        {"bytes behind, further chunks",
         [&] {
             Bytes m = stream;
             m.insert(m.end(), 3 * CHUNK, 0xAA);
             return m;
         }(),
         text},
        {"a second stream",
         [&] {
             Bytes m = stream;
             Bytes s = fixtures::bzip2Compress(fixtures::randomData(3 * CHUNK, 9));
             m.insert(m.end(), s.begin(), s.end());
             return m;
         }(),
         text},
        // Cut short: the stream stalls for want of input; what was decoded stays.
        {"stream cut short", Bytes(stream.begin(), stream.begin() + stream.size() / 2), {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "out");
        RawArchive raw;
        RawPack& pack = raw.addPack(1);
        fixtures::RawFile& member = raw.addFile(pack, "member", {}, METHOD_BZIP2);
        member.data = c.member;
        member.header.unpackedSize = static_cast<int32_t>(text.size());
        raw.addFile(pack, "next", other, METHOD_BZIP2);
        EXPECT_EQ(openAndExtract(raw, 1), std::make_pair(0u, 0u)) << c.what;
        auto got = extracted();
        EXPECT_TRUE(got["member"] == c.content) << c.what << ": " << got["member"].size();
        EXPECT_EQ(got["next"], other) << c.what;
    }
}

TEST_F(ExtractTest, StoredFileCutShortByTheArchivesEndKeepsOnlyTheBytesThere) {
    RawArchive raw;  // no trailing copy: the data end with the file
    raw.frontExtension = false;
    raw.trailingCopy = false;
    RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "cut", fixtures::textData(3 * CHUNK + 5, 10), METHOD_STORED);
    raw.finalize();
    Bytes bytes = raw.build();
    bytes.resize(bytes.size() - 2 * CHUNK);
    std::string path = putArchive(bytes);
    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    EXPECT_EQ(archive.extractPack(1), 0u);
    Bytes expect = fixtures::textData(3 * CHUNK + 5, 10);
    expect.resize(CHUNK + 5);
    EXPECT_EQ(extracted()["cut"], expect);
}

TEST_F(ExtractTest, FailingFileCallsGiveTheirCodes) {
    RawArchive raw = numberedPack(1, 3);
    raw.finalize();
    const long packAt = raw.packs[0].header.position;
    const long secondAt = static_cast<long>(raw.fileHeaderOffset(0, 1));
    using Call = testsupport::FileOp;
    const struct {
        const char* what;
        Call call;
        long skip;
        long argument;
        uint32_t code;
        std::map<std::string, Bytes> written;
    } cases[] = {
        {"positioning to the pack", Call::CrtLseek, 0, packAt, ARCERR_SEEK, {}},
        {"positioning past a file", Call::CrtLseek, 0, secondAt, ARCERR_SEEK, numbered({1})},
        {"reading a file record", Call::CrtRead, 1, 285, ARCERR_READ, numbered({1})},
        {"taking the data start", Call::CrtTell, 1, -1, ARCERR_SEEK, numbered({1})},
        // A failing data read fails that file's copy only.
        {"reading data",
         Call::CrtRead,
         0,
         1,
         0,
         {{"1", {}}, {"2", fixtures::toBytes("2")}, {"3", fixtures::toBytes("3")}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "out");
        std::string path = putArchive(raw.build());
        enterOutput();
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), 0u) << c.what;
        testsupport::RecordingFiles files(host::fileService());
        files.hook = testsupport::failNthCall(c.call, -1, c.skip, c.argument);
        host::ScopedService<host::FileService> guard(files);
        EXPECT_EQ(archive.extractPack(1), c.code) << c.what;
        EXPECT_EQ(extracted(), c.written) << c.what;
    }
}

// How each member came out, as the observer hears it: whole only when its copy succeeded and
// its file holds exactly unpackedSize bytes. Each member is followed by a sound one, which
// stays whole whatever went before it; the result of the extraction stays 0 throughout.
TEST_F(ExtractTest, EachMemberIsReportedWithHowItCameOut) {
    const Bytes text = fixtures::textData(3 * CHUNK + 11, 21);
    const Bytes packed = fixtures::bzip2Compress(text);
    struct Case {
        const char* what;
        std::string name;
        int16_t method;
        Bytes data;            // stored as given
        int32_t unpackedSize;  // -2: the data's own size (stored) or the text's (bzip2)
        MemberEnd end;
        int error;       // errno for the ends that carry one
        size_t written;  // bytes in its file
    };
    Bytes damaged = packed;
    damaged[damaged.size() / 2] ^= 0x55;
    const int32_t own = -2;
    const std::vector<Case> cases = {
        {"stored, whole", "a", METHOD_STORED, text, own, MemberEnd::WHOLE, 0, text.size()},
        {"bzip2, whole", "b", METHOD_BZIP2, packed, own, MemberEnd::WHOLE, 0, text.size()},
        {"bzip2, empty", "c", METHOD_BZIP2, {}, 0, MemberEnd::WHOLE, 0, 0},
        {"stored, empty", "d", METHOD_STORED, {}, 0, MemberEnd::WHOLE, 0, 0},
        // The declared size is not read: whatever it says, the data are whole by their own
        // evidence, every byte written.
        {"bzip2, longer than said", "e", METHOD_BZIP2, packed, 1000, MemberEnd::WHOLE, 0,
         text.size()},
        {"bzip2, shorter than said", "f", METHOD_BZIP2, packed,
         static_cast<int32_t>(text.size() + 1), MemberEnd::WHOLE, 0, text.size()},
        {"bzip2, a negative size", "g", METHOD_BZIP2, packed, -1, MemberEnd::WHOLE, 0, text.size()},
        {"bzip2, no size", "h", METHOD_BZIP2, packed, 0, MemberEnd::WHOLE, 0, text.size()},
        {"stored, longer than said", "i", METHOD_STORED, text, 10, MemberEnd::WHOLE, 0,
         text.size()},
        {"stored, shorter than said", "j", METHOD_STORED, text, 1 << 20, MemberEnd::WHOLE, 0,
         text.size()},
        // Damage shows in the stream's own check values; never as whole.
        {"bzip2, damaged", "k", METHOD_BZIP2, damaged, own, MemberEnd::WHOLE, 0, 0},
        {"bzip2, the stream cut short", "l", METHOD_BZIP2,
         Bytes(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2)), own,
         MemberEnd::STREAM_CUT_SHORT, 0, 0},
        {"bzip2, not a stream", "m", METHOD_BZIP2, fixtures::toBytes("plain text"), own,
         MemberEnd::DAMAGED, 0, 0},
        {"a name out of the directory", "..\\x", METHOD_STORED, text, own, MemberEnd::NAME_REFUSED,
         0, 0},
        {"a missing directory", "missing\\x", METHOD_STORED, text, own, MemberEnd::NOT_CREATED,
         ENOENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "out");
        RawArchive raw;
        RawPack& pack = raw.addPack(1);
        fixtures::RawFile& member = raw.addFile(pack, c.name, {}, c.method);
        member.data = c.data;
        member.header.unpackedSize =
            c.unpackedSize != own
                ? c.unpackedSize
                : static_cast<int32_t>(c.method == METHOD_STORED ? c.data.size() : text.size());
        raw.addFile(pack, "next", fixtures::toBytes("next"), METHOD_BZIP2);
        RecordedMembers report;
        EXPECT_EQ(openAndExtract(raw, 1, &report), std::make_pair(0u, 0u));
        ASSERT_EQ(report.members.size(), 2u);
        const Reported& got = report.members[0];
        EXPECT_EQ(got.name, c.name);
        if (c.data == damaged) {
            EXPECT_EQ(got.end, MemberEnd::DAMAGED);
        } else {
            EXPECT_EQ(got.end, c.end);
        }
        EXPECT_EQ(got.error, c.error);
        if (c.end != MemberEnd::DAMAGED && c.end != MemberEnd::STREAM_CUT_SHORT &&
            c.data != damaged) {
            EXPECT_EQ(got.written, c.written);
        }
        if (c.end == MemberEnd::NAME_REFUSED) {
            EXPECT_EQ(got.target, "");
        } else {
            EXPECT_EQ(got.target, c.name);
        }
        auto files = extracted();
        if (c.end != MemberEnd::NAME_REFUSED && c.end != MemberEnd::NOT_CREATED) {
            EXPECT_EQ(files[c.name].size(), got.written);  // what it says is what is there
        }
        if (c.end == MemberEnd::WHOLE && c.method == METHOD_BZIP2 && !c.data.empty() &&
            c.data != damaged) {
            EXPECT_EQ(files[c.name], text);
        }
        EXPECT_EQ(report.members[1].name, "next");
        EXPECT_EQ(report.members[1].end, MemberEnd::WHOLE);
        EXPECT_EQ(report.members[1].written, 4u);
    }
}

// A stream that expands far beyond what its member declares is decoded to its end all the
// same: the declared size cuts nothing, and the file holds every byte of the stream.
TEST_F(ExtractTest, ADeclaredSizeNeverCutsAStream) {
    const Bytes data = fixtures::randomData(40 * CHUNK, 22);
    const Bytes packed = fixtures::bzip2Compress(data.data(), data.size(), 1);
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    fixtures::RawFile& member = raw.addFile(pack, "large", {}, METHOD_BZIP2);
    member.data = packed;
    member.header.unpackedSize = 100;
    raw.addFile(pack, "next", fixtures::toBytes("next"), METHOD_STORED);
    RecordedMembers report;
    EXPECT_EQ(openAndExtract(raw, 1, &report), std::make_pair(0u, 0u));
    ASSERT_EQ(report.members.size(), 2u);
    EXPECT_EQ(report.members[0].end, MemberEnd::WHOLE);
    EXPECT_EQ(report.members[0].written, data.size());
    EXPECT_EQ(extracted()["large"], data);
    EXPECT_EQ(report.members[1].end, MemberEnd::WHOLE);
}

// Writes that fail, or write less (a full disk), and reads of packed data that fail or find
// the archive's end: the member is not whole and says why.
TEST_F(ExtractTest, FailingWritesAndReadsAreReportedPerMember) {
    const Bytes text = fixtures::textData(3 * CHUNK, 23);
    using Call = testsupport::FileOp;
    const struct {
        const char* what;
        int16_t method;
        Call call;
        long result;  // of the failed call; a short write is a count below the one asked
        int error;    // errno the failed call leaves
        MemberEnd end;
        int reported;
    } cases[] = {
        {"stored, a write fails", METHOD_STORED, Call::CrtWrite, -1, EIO, MemberEnd::WRITE_FAILED,
         EIO},
        {"stored, a short write", METHOD_STORED, Call::CrtWrite, 7, 0, MemberEnd::WRITE_FAILED,
         ENOSPC},
        {"bzip2, a write fails for want of space", METHOD_BZIP2, Call::CrtWrite, -1, ENOSPC,
         MemberEnd::WRITE_FAILED, ENOSPC},
        {"bzip2, a short write", METHOD_BZIP2, Call::CrtWrite, 0, 0, MemberEnd::WRITE_FAILED,
         ENOSPC},
        {"stored, a read fails", METHOD_STORED, Call::CrtRead, -1, EIO, MemberEnd::READ_FAILED,
         EIO},
        {"bzip2, a read fails", METHOD_BZIP2, Call::CrtRead, -1, EIO, MemberEnd::READ_FAILED, EIO},
        {"the file ends in a stored member", METHOD_STORED, Call::CrtRead, 0, 0,
         MemberEnd::ARCHIVE_ENDS, 0},
        {"the file ends in a bzip2 member", METHOD_BZIP2, Call::CrtRead, 0, 0,
         MemberEnd::ARCHIVE_ENDS, 0},
        {"the target cannot be created", METHOD_STORED, Call::CrtSopen, -1, EACCES,
         MemberEnd::NOT_CREATED, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "out");
        RawArchive raw;
        RawPack& pack = raw.addPack(1);
        raw.addFile(pack, "member", text, c.method);
        std::string path = putArchive(raw);
        enterOutput();
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), 0u);
        testsupport::RecordingFiles files(host::fileService());
        bool done = false;
        files.hook = [&](testsupport::FileCall& call) {
            // The member's data: reads of a chunk (or what is left), writes of output, the
            // open of its target.
            bool data = call.op == Call::CrtRead ? call.value != 285 : call.op == c.call;
            if (call.op != c.call || !data || done) {
                return call.proceed();
            }
            done = true;
            errno = c.error;
            return c.result;
        };
        RecordedMembers report;
        {
            host::ScopedService<host::FileService> guard(files);
            EXPECT_EQ(archive.extractPack(1, &report), 0u);
        }
        ASSERT_EQ(report.members.size(), 1u);
        EXPECT_EQ(report.members[0].end, c.end);
        EXPECT_EQ(report.members[0].error, c.reported);
    }
}

// An observer that asks to stop ends the extraction at once, within a member or between
// two: the member in hand is reported stopped, nothing behind it is written, and the result
// says it was interrupted.
TEST_F(ExtractTest, AnObserverStopsTheExtraction) {
    const Bytes text = fixtures::textData(20 * CHUNK, 24);
    for (int16_t method : {METHOD_STORED, METHOD_BZIP2}) {
        for (long answers : {1L, 2L, 4L}) {
            SCOPED_TRACE(std::to_string(method) + " after " + std::to_string(answers));
            std::filesystem::remove_all(dir / "out");
            RawArchive raw;
            RawPack& pack = raw.addPack(1);
            raw.addFile(pack, "first", fixtures::toBytes("1"), METHOD_STORED);
            raw.addFile(pack, "large", text, method);
            raw.addFile(pack, "last", fixtures::toBytes("3"), METHOD_STORED);
            RecordedMembers report;
            // The first member takes two answers (before it, and before its one chunk).
            report.stopAfter = answers;
            EXPECT_EQ(openAndExtract(raw, 1, &report).second, ERROR_INTERRUPT);
            std::vector<MemberEnd> ends;
            for (const Reported& r : report.members) {
                ends.push_back(r.end);
            }
            if (answers < 2) {
                EXPECT_EQ(ends, std::vector<MemberEnd>{MemberEnd::STOPPED});
            } else {
                EXPECT_EQ(ends, (std::vector<MemberEnd>{MemberEnd::WHOLE, MemberEnd::STOPPED}));
                EXPECT_LT(report.members[1].written, text.size());
            }
            EXPECT_EQ(extracted().count("last"), 0u);
        }
    }
}

}  // namespace
}  // namespace archive_test
