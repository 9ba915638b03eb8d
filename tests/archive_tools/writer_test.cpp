// The archive writer: its layout, its sources and its refusals.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "archive_tools/archive_writer.h"
#include "host/os2.h"
#include "tests/support/archive_fixtures.h"

namespace {

using fixtures::Bytes;

uint32_t getU32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t getU16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Parts {
    Bytes stub = fixtures::randomData(1000, 1);
    std::string script = "<head><pack number=7 title=\"Main\"></head>\n";
    Bytes ext = fixtures::toBytes("extended");
    Bytes big = fixtures::textData(3 * 24576 + 17, 2);
    Bytes noise = fixtures::randomData(24576, 3);
};

TEST(ArchiveWriter, LaysOutTheSameBytesAsTheRecordBuilder) {
    Parts parts;
    fixtures::TempDir dir;
    ArchiveWriter writer;
    ASSERT_EQ(writer.setCreatorText("fixture"), 0u);
    ASSERT_EQ(writer.setPathPrefix("app\\"), 0u);
    ASSERT_EQ(writer.setStubData(parts.stub.data(), parts.stub.size()), 0u);
    ASSERT_EQ(writer.setScript(parts.script.c_str()), 0u);
    ASSERT_EQ(writer.setExtData(parts.ext.data(), parts.ext.size()), 0u);
    ASSERT_EQ(writer.addPack(7, "Main"), 0u);
    ASSERT_EQ(
        writer.addFile(7, "big.txt", parts.big.data(), parts.big.size(), METHOD_BZIP2, 1700000000),
        0u);
    ASSERT_EQ(writer.addFile(7, "noise.bin", parts.noise.data(), parts.noise.size(), METHOD_STORED,
                             1700000000),
              0u);
    ASSERT_EQ(writer.addFile(7, "empty.bz", nullptr, 0, METHOD_BZIP2, 1700000000), 0u);
    ASSERT_EQ(writer.addPack(INSTALLER_PACK, "Tolvex"), 0u);
    ASSERT_EQ(writer.addFile(INSTALLER_PACK, "empty", nullptr, 0, METHOD_STORED, 1700000000), 0u);
    std::string out = dir / "setup.exe";
    ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();

    fixtures::RawArchive raw;
    raw.stub = parts.stub;
    fixtures::setText(raw.header.pathPrefix, sizeof raw.header.pathPrefix, "app\\");
    fixtures::setText(raw.header.creatorText, sizeof raw.header.creatorText, "fixture");
    raw.setScript(parts.script);
    raw.extData = parts.ext;
    fixtures::RawPack& main = raw.addPack(7, "Main");
    raw.addFile(main, "big.txt", parts.big, METHOD_BZIP2);
    // Stored members carry the check register too (the builder leaves 0, as others do).
    raw.addFile(main, "noise.bin", parts.noise, METHOD_STORED).header.crc =
        archiveCrcUpdate(ARCHIVE_CRC_START, parts.noise.data(), parts.noise.size());
    raw.addFile(main, "empty.bz", {}, METHOD_BZIP2);
    fixtures::RawPack& installer = raw.addPack(INSTALLER_PACK, "Tolvex");
    raw.addFile(installer, "empty", {}, METHOD_STORED).header.crc = ARCHIVE_CRC_START;
    raw.finalize();
    Bytes written = fixtures::readFile(out);
    EXPECT_EQ(written, raw.build());

    // And the layout read directly, without the builder.
    const size_t length = written.size();
    ASSERT_GT(length, 2000u);
    EXPECT_EQ(std::memcmp(written.data(), parts.stub.data(), parts.stub.size()), 0);
    const size_t front = parts.stub.size();
    const size_t trailer = length - ARCHIVE_TRAILER_SIZE;
    EXPECT_EQ(trailer % 512, 0u);
    EXPECT_TRUE(hasArchiveMagic(&written[front]));
    EXPECT_TRUE(hasArchiveMagic(&written[trailer]));
    EXPECT_EQ(getU16(written, front + 4), 3);
    EXPECT_EQ(getU16(written, trailer + 4), 4);
    // The copies differ in the revision only.
    Bytes frontCopy(written.begin() + front, written.begin() + front + ARCHIVE_TRAILER_SIZE);
    Bytes trailingCopy(written.begin() + trailer, written.end());
    frontCopy[4] = trailingCopy[4];
    EXPECT_EQ(frontCopy, trailingCopy);
    EXPECT_EQ(getU32(written, trailer + 532), 40u);
    EXPECT_EQ(getU32(written, trailer + 536), parts.stub.size());
    EXPECT_EQ(getU16(written, trailer + 522), 2);  // packCount
    EXPECT_EQ(getU16(written, trailer + 524), parts.script.size());
    const uint16_t packedScript = getU16(written, trailer + 526);
    // The script starts behind the front copy's extension and is one bzip2 stream.
    std::string script(parts.script.size() + 1, '\0');
    auto scriptLength = static_cast<unsigned int>(script.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(script.data(), &scriptLength,
                                         reinterpret_cast<char*>(&written[front + 572]),
                                         packedScript, 0, 0),
              BZ_OK);
    EXPECT_EQ(script.substr(0, scriptLength), parts.script);
    // Behind the script the extended data, then the pack table.
    const size_t table = front + 572 + packedScript + parts.ext.size();
    EXPECT_EQ(std::memcmp(&written[front + 572 + packedScript], "extended", 8), 0);
    EXPECT_EQ(getU16(written, table), 7);
    EXPECT_EQ(getU16(written, table + 2), 3);
    const size_t firstFile = getU32(written, table + 4);
    EXPECT_EQ(firstFile, table + 2 * PACK_HEADER_SIZE);
    EXPECT_EQ(getU16(written, firstFile), FILE_MAGIC);
    EXPECT_EQ(getU16(written, firstFile + 4), METHOD_BZIP2);
    EXPECT_EQ(getU32(written, firstFile + 8), parts.big.size());
    EXPECT_EQ(getU32(written, firstFile + 16),
              archiveCrcUpdate(ARCHIVE_CRC_START, parts.big.data(), parts.big.size()));
    const size_t second = firstFile + FILE_HEADER_SIZE + getU32(written, firstFile + 12);
    EXPECT_EQ(getU16(written, second + 4), METHOD_STORED);
    EXPECT_EQ(getU32(written, second + 12), parts.noise.size());
    // Stored files carry the check register too.
    EXPECT_EQ(getU32(written, second + 16),
              archiveCrcUpdate(ARCHIVE_CRC_START, parts.noise.data(), parts.noise.size()));
    const size_t third = second + FILE_HEADER_SIZE + parts.noise.size();
    EXPECT_EQ(getU32(written, third + 12), 0u);           // an empty bzip2 file has no stream
    EXPECT_EQ(getU32(written, third + 16), 0xFFFFFFFFu);  // ... and the register's start value
    // Zero padding between the last pack and the trailing copy.
    const size_t packsEnd = third + 2 * FILE_HEADER_SIZE;
    for (size_t i = packsEnd; i < trailer; i++) {
        ASSERT_EQ(written[i], 0) << i;
    }
}

TEST(ArchiveWriter, StandAloneArchiveHasNoStub) {
    fixtures::TempDir dir;
    ArchiveWriter writer;
    ASSERT_EQ(writer.addPack(1), 0u);
    ASSERT_EQ(writer.addFile(1, "a", "x", 1, METHOD_STORED), 0u);
    std::string out = dir / "a.tvx";
    ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();
    Bytes written = fixtures::readFile(out);
    EXPECT_TRUE(hasArchiveMagic(written.data()));
    EXPECT_EQ(getU32(written, 536), 0u);  // stubSize
    EXPECT_EQ((written.size() - ARCHIVE_TRAILER_SIZE) % 512, 0u);
}

TEST(ArchiveWriter, StreamsFilesFromPathsAndTakesTheStubsModeAndTime) {
    fixtures::TempDir dir;
    Bytes source = fixtures::randomData(200000, 4);
    ASSERT_TRUE(fixtures::writeFile(dir / "source.bin", source));
    std::filesystem::last_write_time(
        dir / "source.bin", std::filesystem::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
    Bytes stub = fixtures::toBytes("#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(fixtures::writeFile(dir / "stub", stub));
    std::filesystem::permissions(dir / "stub", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);

    ArchiveWriter writer;
    ASSERT_EQ(writer.setStub((dir / "stub").c_str()), 0u);
    ASSERT_EQ(writer.addPack(1), 0u);
    ASSERT_EQ(writer.addFileFromPath(1, "s.bz", (dir / "source.bin").c_str(), METHOD_BZIP2), 0u);
    ASSERT_EQ(writer.addFileFromPath(1, "s.raw", (dir / "source.bin").c_str(), METHOD_STORED), 0u);
    std::string out = dir / "setup";
    ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();

    Bytes written = fixtures::readFile(out);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + stub.size()), stub);
    EXPECT_NE(std::filesystem::status(out).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    const size_t table = stub.size() + 572;
    const size_t first = getU32(written, table + 4);
    EXPECT_EQ(getU32(written, first + 8), source.size());
    EXPECT_EQ(getU32(written, first + 16),
              archiveCrcUpdate(ARCHIVE_CRC_START, source.data(), source.size()));
    EXPECT_EQ(getU32(written, first + 276), 1600000000u);
    EXPECT_EQ(getU32(written, first + 280), 1600000000u);
    const size_t second = first + FILE_HEADER_SIZE + getU32(written, first + 12);
    EXPECT_EQ(getU32(written, second + 12), source.size());
    EXPECT_EQ(Bytes(written.begin() + second + FILE_HEADER_SIZE,
                    written.begin() + second + FILE_HEADER_SIZE + source.size()),
              source);
}

TEST(ArchiveWriter, RefusesWhatNoReaderCouldExtract) {
    std::string longName(256, 'n');
    std::string longestName(255, 'n');
    struct Case {
        const char* what;
        std::function<uint32_t(ArchiveWriter&)> call;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"empty name", [](ArchiveWriter& w) { return w.addFile(1, "", "x", 1, 0); },
         ERROR_INVALID_PARAMETER},
        {"256 characters",
         [&](ArchiveWriter& w) { return w.addFile(1, longName.c_str(), "x", 1, 0); },
         ERROR_FILENAME_EXCED_RANGE},
        {"leading backslash", [](ArchiveWriter& w) { return w.addFile(1, "\\a", "x", 1, 0); },
         ERROR_INVALID_NAME},
        {"drive", [](ArchiveWriter& w) { return w.addFile(1, "C:a", "x", 1, 0); },
         ERROR_INVALID_NAME},
        {"parent", [](ArchiveWriter& w) { return w.addFile(1, "a\\..\\..\\b", "x", 1, 0); },
         ERROR_INVALID_NAME},
        {"unknown pack", [](ArchiveWriter& w) { return w.addFile(2, "a", "x", 1, 0); },
         ERROR_INVALID_PARAMETER},
        {"method 2", [](ArchiveWriter& w) { return w.addFile(1, "a", "x", 1, 2); },
         ERROR_INVALID_PARAMETER},
        {"climbing prefix", [](ArchiveWriter& w) { return w.setPathPrefix("..\\"); },
         ERROR_INVALID_PARAMETER},
        {"rooted prefix", [](ArchiveWriter& w) { return w.setPathPrefix("\\os2\\"); },
         ERROR_INVALID_PARAMETER},
        {"prefix and name over 255",
         [&](ArchiveWriter& w) {
             w.setPathPrefix("p\\");
             return w.addFile(1, longestName.c_str(), "x", 1, 0);
         },
         ERROR_FILENAME_EXCED_RANGE},
        {"pack name of 32",
         [](ArchiveWriter& w) { return w.addPack(3, std::string(32, 'p').c_str()); },
         ERROR_INVALID_PARAMETER},
        {"script of 65536",
         [](ArchiveWriter& w) {
             std::string script(65536, 's');
             return w.setScript(script.data(), script.size());
         },
         ERROR_INVALID_PARAMETER},
        {"block size 0", [](ArchiveWriter& w) { return w.setBlockSize(0); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        ArchiveWriter writer;
        ASSERT_EQ(writer.addPack(1), 0u);
        EXPECT_EQ(c.call(writer), c.code) << c.what;
        EXPECT_STRNE(writer.message(), "") << c.what;
    }
    ArchiveWriter writer;
    EXPECT_EQ(writer.addPack(1), 0u);
    EXPECT_EQ(writer.addFile(1, longestName.c_str(), "x", 1, 0), 0u);
}

TEST(ArchiveWriter, FailureLeavesNothingBehindAndTheOldFileAsItWas) {
    fixtures::TempDir dir;
    std::string out = dir / "setup.tvx";
    Bytes old = fixtures::toBytes("the previous archive");
    ASSERT_TRUE(fixtures::writeFile(out, old));
    const struct {
        const char* what;
        std::function<void(ArchiveWriter&)> setUp;
        uint32_t code;
    } cases[] = {
        {"missing source",
         [&](ArchiveWriter& w) {
             w.addPack(1);
             w.addFile(1, "a", "x", 1, METHOD_STORED);
             w.addFileFromPath(1, "b", (dir / "missing").c_str(), METHOD_BZIP2);
         },
         ERROR_FILE_NOT_FOUND},
        {"missing stub",
         [&](ArchiveWriter& w) {
             w.setStub((dir / "nostub").c_str());
             w.addPack(1);
             w.addFile(1, "a", "x", 1, METHOD_STORED);
         },
         ERROR_FILE_NOT_FOUND},
        {"pack without files", [](ArchiveWriter& w) { w.addPack(1); }, ERROR_INVALID_PARAMETER},
        {"prefix set after a long name",
         [](ArchiveWriter& w) {
             w.addPack(1);
             w.addFile(1, std::string(250, 'n').c_str(), "x", 1, METHOD_STORED);
             w.setPathPrefix("prefix\\");
         },
         ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        ArchiveWriter writer;
        c.setUp(writer);
        EXPECT_EQ(writer.write(out.c_str()), c.code) << c.what;
        EXPECT_STRNE(writer.message(), "") << c.what;
        EXPECT_EQ(fixtures::readFile(out), old) << c.what;
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            (void)entry;
            entries++;
        }
        EXPECT_EQ(entries, 1u) << c.what;
    }

    ArchiveWriter writer;
    writer.addPack(1);
    writer.addFile(1, "a", "x", 1, METHOD_STORED);
    EXPECT_EQ(writer.write((dir / "no\\dir/x.tvx").c_str()), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// METHOD_AUTO: bzip2 where it makes a file smaller, stored where it would make it bigger;
// the same bytes as the builder's archive with the method each file got.
TEST(ArchiveWriter, AutoStoresWhatBzip2WouldMakeBigger) {
    Parts parts;
    fixtures::TempDir dir;
    std::string noisePath = dir / "noise.bin";
    ASSERT_TRUE(fixtures::writeFile(noisePath, parts.noise));
    ArchiveWriter writer;
    ASSERT_EQ(writer.addPack(1), 0u);
    ASSERT_EQ(writer.addFile(1, "big.txt", parts.big.data(), parts.big.size(), METHOD_AUTO, 5), 0u);
    ASSERT_EQ(writer.addFile(1, "noise", parts.noise.data(), parts.noise.size(), METHOD_AUTO, 5),
              0u);
    ASSERT_EQ(writer.addFile(1, "empty", nullptr, 0, METHOD_AUTO, 5), 0u);
    ASSERT_EQ(writer.addFile(1, "tail.txt", parts.big.data(), 100, METHOD_AUTO, 5), 0u);
    std::string out = dir / "auto.tvx";
    ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();

    fixtures::RawArchive raw;
    fixtures::setText(raw.header.creatorText, sizeof raw.header.creatorText,
                      "Tolvex archive writer 1.0");
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "big.txt", parts.big, METHOD_BZIP2).header.time1 = 5;
    raw.addFile(pack, "noise", parts.noise, METHOD_STORED).header.time1 = 5;
    raw.addFile(pack, "empty", {}, METHOD_BZIP2).header.time1 = 5;
    // So short that bzip2's own overhead makes it bigger.
    raw.addFile(pack, "tail.txt", Bytes(parts.big.begin(), parts.big.begin() + 100), METHOD_STORED)
        .header.time1 = 5;
    for (fixtures::RawFile& file : pack.files) {
        file.header.time2 = 5;
        file.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, file.data.data(), file.data.size());
    }
    pack.files[0].header.crc =
        archiveCrcUpdate(ARCHIVE_CRC_START, parts.big.data(), parts.big.size());
    raw.finalize();
    EXPECT_EQ(fixtures::readFile(out), raw.build());

    // The same from a file: read again to store it.
    ArchiveWriter fromPath;
    ASSERT_EQ(fromPath.addPack(1), 0u);
    ASSERT_EQ(fromPath.addFileFromPath(1, "noise", noisePath.c_str(), METHOD_AUTO), 0u);
    ASSERT_EQ(fromPath.write(out.c_str()), 0u) << fromPath.message();
    Bytes written = fixtures::readFile(out);
    ASSERT_GT(written.size(), parts.noise.size());
    size_t record = ARCHIVE_TRAILER_SIZE + PACK_HEADER_SIZE;
    EXPECT_EQ(getU16(written, record + 4), METHOD_STORED);
    EXPECT_EQ(getU32(written, record + 12), parts.noise.size());
    EXPECT_EQ(getU32(written, record + 16),
              archiveCrcUpdate(ARCHIVE_CRC_START, parts.noise.data(), parts.noise.size()));
    EXPECT_TRUE(std::equal(parts.noise.begin(), parts.noise.end(),
                           written.begin() + static_cast<long>(record + FILE_HEADER_SIZE)));
}

}  // namespace
