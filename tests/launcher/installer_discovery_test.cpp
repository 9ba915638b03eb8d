// The registered installer's lookup and the version reader, on files made by the LX builder
// and on the real-world modules of the corpus.
#include "launcher/installer_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/result_codes.h"
#include "tests/support/corpus.h"
#include "tests/support/host_kit.h"
#include "tests/support/lx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using lxfixture::LxImage;
using testsupport::FakeProfile;
using testsupport::RecordingFiles;
using testsupport::TempDir;

struct Reading {
    APIRET rc;
    VersionInfo version;
    std::string text;
};

// Runs the reader once and gathers its three results, so that a test can compare code, text and
// version together.
Reading readVersion(const std::string& path) {
    Reading r{};
    char text[256];
    // The buffer holds no terminator beforehand, so an empty text in the result means that the
    // reader itself wrote one, on its error paths too.
    std::memset(text, 'x', sizeof text);
    r.rc = ReadExeVersion(path.c_str(), &r.version, text);
    r.text = text;
    return r;
}

// The parts print as unsigned numbers, which is why a major version of -1 appears as 4294967295 in
// the table.
std::string str(const VersionInfo& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.revision) + "." + std::to_string(v.fourth);
}

LxImage described(const std::string& description) {
    LxImage image;
    image.description = description;
    return image;
}

// The image comes in by value, so the change touches a copy only. A plain function pointer is
// enough because the lambdas in the table capture nothing.
LxImage with(LxImage image, void (*change)(LxImage&)) {
    change(image);
    return image;
}

// One description or damaged file and what reading it must give. The name also becomes part of the
// test's name, so it has to stay unique once blanks and punctuation are replaced.
struct VersionCase {
    const char* name;
    LxImage image;
    APIRET rc;
    // The characters between the colon and the end mark, uncut and unparsed; empty when the marks
    // do not enclose a version.
    const char* text;
    const char* version;  // major.minor.revision.fourth
};

// Has to stand before the table, since objects in one source file are initialized in order of
// definition. With 240 dashes and the 18 characters of "@#Quarnel:1.0.13#@" the text has 258
// characters, so a count of 255 ends at "1.0.1" and loses the end mark.
const std::string filler(240, '-');

const VersionCase versionCases[] = {
    {"too old", described("@#Quarnel:0.9.13#@ Tolvex"), STUBERR_TOO_OLD, "0.9.13", "0.9.13.0"},
    {"minimum", described("@#Quarnel:0.9.14#@ Tolvex"), NO_ERROR, "0.9.14", "0.9.14.0"},
    {"minor 10", described("@#Quarnel:0.10.0#@"), NO_ERROR, "0.10.0", "0.10.0.0"},
    {"minor 8", described("@#Quarnel:0.8.20#@"), STUBERR_TOO_OLD, "0.8.20", "0.8.20.0"},
    {"below preferred", described("@#Quarnel:1.0.12#@"), NO_ERROR, "1.0.12", "1.0.12.0"},
    {"preferred", described("@#OS/2 Quarnel:1.0.13#@ Tolvex self-extracting archive EXE stub"),
     NO_ERROR, "1.0.13", "1.0.13.0"},
    {"one full stop", described("@#Quarnel:1.0#@"), NO_ERROR, "1.0", "0.0.0.0"},
    {"no marks", described("Quarnel:1.0.13 Tolvex"), NO_ERROR, "", "0.0.0.0"},
    {"no colon", described("@#Quarnel 1.0.13#@"), NO_ERROR, "", "0.0.0.0"},
    {"no end mark", described("@#Quarnel:1.0.13 Tolvex"), NO_ERROR, "", "0.0.0.0"},
    {"end mark before start", described("#@ x @#Quarnel:1.0.13"), NO_ERROR, "", "0.0.0.0"},
    // The colon may stand behind the "#@": the text then runs to the end of the description.
    {"colon after end mark", described("@#Quarnel#@ build:0.9.2 beta"), STUBERR_TOO_OLD,
     "0.9.2 beta", "0.9.2.0"},
    // Parts are read as atoi reads them.
    {"revision with a tail", described("@#Q:1.0.13.1#@"), NO_ERROR, "1.0.13.1", "1.0.13.0"},
    {"blanks and signs", described("@#Q: 2.+0. 7x#@"), NO_ERROR, " 2.+0. 7x", "2.0.7.0"},
    {"negative major", described("@#Q:-1.0.0#@"), NO_ERROR, "-1.0.0", "4294967295.0.0.0"},
    {"letters", described("@#Q:a.b.c#@"), STUBERR_TOO_OLD, "a.b.c", "0.0.0.0"},
    {"empty", described(""), ERROR_INVALID_DATA, "", "0.0.0.0"},
    // Only the number of characters that the length byte gives count.
    {"length cuts the end mark",
     with(described(filler + "@#Quarnel:1.0.13#@"), [](LxImage& i) { i.descriptionLength = 255; }),
     NO_ERROR, "", "0.0.0.0"},
    {"255 characters", described(std::string(237, '-') + "@#Quarnel:1.0.13#@"), NO_ERROR, "1.0.13",
     "1.0.13.0"},
    // A length byte of 128 or more is a count, not a negative number; the characters
    // behind the counted ones (here the "#@") are not part of the description.
    {"length 198 before the end mark",
     with(described(std::string(182, '-') + "@#Quarnel:1.0.13#@"),
          [](LxImage& i) { i.descriptionLength = 198; }),
     NO_ERROR, "", "0.0.0.0"},
    {"length 200", described(std::string(182, '-') + "@#Quarnel:1.0.13#@"), NO_ERROR, "1.0.13",
     "1.0.13.0"},
    {"length shorter than text",
     with(described("@#Quarnel:1.0.13#@ Tolvex"), [](LxImage& i) { i.descriptionLength = 15; }),
     NO_ERROR, "", "0.0.0.0"},
    {"no MZ stub", with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.mzStub = false; }),
     NO_ERROR, "1.0.13", "1.0.13.0"},
    {"new header far out",
     with(described("@#Quarnel:2.0.0#@"), [](LxImage& i) { i.newHeaderOffset = 0x1000; }), NO_ERROR,
     "2.0.0", "2.0.0.0"},
    {"MZ without new header",
     with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.mzRelocationOffset = 0x3F; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"NE header", with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.signature = "NE"; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"LE header", with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.signature = "LE"; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"no name table",
     with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.nonResidentTableOffset = 0; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"table ends the file",
     with(described("@#Quarnel:1.0.13#@ Tolvex"), [](LxImage& i) { i.nameTableTail = false; }),
     NO_ERROR, "1.0.13", "1.0.13.0"},
    {"table behind the end",
     with(described("@#Quarnel:1.0.13#@"),
          [](LxImage& i) {
              // The table's offset points far behind the end of the file, so its length byte reads
              // as zero and the result is that of an empty description.
              i.nonResidentTableOffset = 0x10000;
              // The cut at 324 bytes keeps the whole LX header, so the failure comes from the
              // missing table and not from a bad signature.
              i.truncateTo = 0x80 + 196;
          }),
     ERROR_INVALID_DATA, "", "0.0.0.0"},
    // Files that end early: the missing bytes read as zeros.
    {"ends inside the MZ header",
     with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.truncateTo = 0x20; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"ends before the new header",
     with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.truncateTo = 0x50; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"ends inside the LX header",
     with(described("@#Quarnel:1.0.13#@"), [](LxImage& i) { i.truncateTo = 0x80 + 0x88; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
    {"ends inside the description",
     with(described("@#Quarnel:1.0.13#@ Tolvex"),
          [](LxImage& i) { i.truncateTo = 0x80 + 196 + 14; }),
     NO_ERROR, "", "0.0.0.0"},
    {"ends behind the end mark",
     with(described("@#Quarnel:0.9.1#@ Tolvex stand-in"),
          [](LxImage& i) { i.truncateTo = 0x80 + 196 + 20; }),
     STUBERR_TOO_OLD, "0.9.1", "0.9.1.0"},
    {"empty file", with(described("x"), [](LxImage& i) { i.truncateTo = 0; }),
     ERROR_INVALID_EXE_SIGNATURE, "", "0.0.0.0"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VersionCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadExeVersionTable : public testing::TestWithParam<VersionCase> {};

// Builds the case's file, reads it through a recording service and compares all three results. The
// checks on opens and closes hold for the failing rows as well, so every error path after the open
// has to close the file.
TEST_P(ReadExeVersionTable, ReadsTheDescription) {
    const VersionCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("TOLVEX.EXE");
    ASSERT_TRUE(lxfixture::writeFile(path, lxfixture::buildLxImage(c.image)));

    RecordingFiles files(host::fileService());
    // Declared after the recorder, so it is destroyed first and the recorder outlives its time as
    // the installed service.
    host::ScopedService<host::FileService> guard(files);
    Reading r = readVersion(path);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.text, c.text);
    // Rows that are too old still expect the version that was read; only the code tells them from
    // accepted ones.
    EXPECT_EQ(str(r.version), c.version);
    // Opened once, closed once, nothing left open.
    EXPECT_EQ(files.opens.size(), 1U);
    EXPECT_EQ(files.closes, 1);
    EXPECT_TRUE(files.openHandles.empty());
}

// GoogleTest accepts only letters, digits and underscores in these names, so "minor 10" becomes
// "minor_10".
INSTANTIATE_TEST_SUITE_P(Cases, ReadExeVersionTable, testing::ValuesIn(versionCases),
                         [](const testing::TestParamInfo<VersionCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values other than EOF, which a signed char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// A file that ends inside its description is judged on what it holds, not on the bytes that
// an earlier reading left in the buffer.
TEST(ReadExeVersion, AShortFileIsNotReadWithAnEarlierFilesBytes) {
    // The two files are laid out to fit together: the first has "#@" right after 20 dashes, and
    // the second ends after exactly 20 characters. If old bytes stayed in the buffer, the second
    // description would gain its end mark and read as 1.0.13.
    TempDir dir;
    std::string full = dir.file("FULL.EXE");
    std::string cut = dir.file("CUT.EXE");
    // The first file carries the end of a description, the second one its start only.
    ASSERT_TRUE(lxfixture::writeFile(
        full, lxfixture::buildLxImage(described(std::string(20, '-') + "#@ stand-in installer"))));
    LxImage image = lxfixture::installerImage("1.0.13");
    // The 1 is the length byte and the 20 are the counted characters that remain. The length byte
    // itself still promises the full description.
    image.truncateTo = 0x80 + 196 + 1 + 20;  // "@#Tolvex Test:1.0.13" and no "#@"
    ASSERT_TRUE(lxfixture::writeFile(cut, lxfixture::buildLxImage(image)));
    // Back to back, so that the second reading's buffers lie where the first one's were.
    VersionInfo first{}, second{};
    char firstText[256], secondText[256];
    APIRET firstRc = ReadExeVersion(full.c_str(), &first, firstText);
    APIRET secondRc = ReadExeVersion(cut.c_str(), &second, secondText);
    EXPECT_EQ(firstRc, NO_ERROR);
    // The first description has an end mark but no start mark, so it gives no text either.
    EXPECT_STREQ(firstText, "");
    EXPECT_EQ(secondRc, NO_ERROR);
    EXPECT_STREQ(secondText, "");
    EXPECT_EQ(str(second), "0.0.0.0");
}

TEST(ReadExeVersion, MakesTheHostCallsOfTheFormat) {
    TempDir dir;
    std::string path = dir.file("TOLVEX.EXE");
    LxImage image = lxfixture::installerImage("1.0.13");
    // An offset other than 0x80, the one the cut files reckon with, shows that the reader takes it
    // from the MZ header.
    image.newHeaderOffset = 0x90;
    ASSERT_TRUE(lxfixture::writeFile(path, lxfixture::buildLxImage(image)));

    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);
    VersionInfo version{};
    // The text pointer is optional; the version is parsed all the same.
    EXPECT_EQ(ReadExeVersion(path.c_str(), &version, nullptr), NO_ERROR);  // no text wanted
    EXPECT_EQ(str(version), "1.0.13.0");

    ASSERT_EQ(files.opens.size(), 1U);
    EXPECT_EQ(files.opens[0].size, 0U);
    EXPECT_EQ(files.opens[0].attribute, FILE_NORMAL);
    EXPECT_EQ(files.opens[0].flags, 0x0001U);
    EXPECT_EQ(files.opens[0].mode, 0x21C0U);
    EXPECT_FALSE(files.opens[0].eas);
    // One open, four positionings from the start and four reads.
    EXPECT_EQ(files.seeks, (std::vector<LONG>{0, 0x90, 0x90, 0x90 + 196}));
    // The last read asks for more than the 256 bytes that a length byte and 255 characters can
    // take, and a file that ends sooner is no error.
    EXPECT_EQ(files.reads, (std::vector<ULONG>{64, 2, 196, 500}));
    EXPECT_EQ(files.closes, 1);
}

// The open fails, so there is no handle and the reader must not call close. The text still has to
// come back empty.
TEST(ReadExeVersion, AMissingFileGivesTheHostsCodeAndOpensNothing) {
    TempDir dir;
    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);
    Reading r = readVersion(dir.file("TOLVEX.EXE"));
    EXPECT_EQ(r.rc, ERROR_OPEN_FAILED);  // a missing file, as OS/2 reports it
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(files.closes, 0);
    EXPECT_TRUE(files.openHandles.empty());

    // Here the directory is missing as well, and the host's different code has to come through
    // unchanged.
    r = readVersion(dir.file("nowhere/TOLVEX.EXE"));
    EXPECT_EQ(r.rc, ERROR_PATH_NOT_FOUND);
}

// A read that fails is returned unchanged and the file is closed all the same.
TEST(ReadExeVersion, AFailedReadClosesTheFile) {
    TempDir dir;
    std::string path = dir.file("TOLVEX.EXE");
    ASSERT_TRUE(
        lxfixture::writeFile(path, lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"))));
    // Four rounds for the four reads of one successful run, each with a different read failing. If
    // the reader gains a read, this bound has to grow with it.
    for (size_t failAt = 0; failAt < 4; failAt++) {
        // A new recorder for each round starts its counts at zero, so one close is expected every
        // time.
        RecordingFiles files(host::fileService());
        files.hook = testsupport::failNthCall(testsupport::FileOp::DosRead, ERROR_ACCESS_DENIED,
                                              static_cast<long>(failAt));
        host::ScopedService<host::FileService> guard(files);
        EXPECT_EQ(readVersion(path).rc, ERROR_ACCESS_DENIED) << failAt;
        EXPECT_EQ(files.closes, 1) << failAt;
        EXPECT_TRUE(files.openHandles.empty()) << failAt;
    }
}

// Goes through three outcomes of opening: an LX module, a missing file and an MZ program without a
// new header. After a success the handle stays open and belongs to the caller until
// CloseExeHeader.
TEST(OpenExeHeader, KeepsTheHeaderAndClosesOnlyWhatItOpened) {
    TempDir dir;
    std::string path = dir.file("TOLVEX.EXE");
    ASSERT_TRUE(
        lxfixture::writeFile(path, lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"))));
    RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);

    ExeHeaderInfo info;
    ASSERT_EQ(OpenExeHeader(path.c_str(), &info), NO_ERROR);
    EXPECT_EQ(info.format, FORMAT_LX);
    EXPECT_EQ(info.lxHeader[0], 'L');
    EXPECT_EQ(info.lxHeader[1], 'X');
    // The name table's offset is stored with its low byte first: 0x80 + 196 is 324 or 0x144, so
    // the bytes are 0x44 and 0x01. The shift binds tighter than the "or", so no brackets are
    // needed.
    EXPECT_EQ(info.lxHeader[0x88] | info.lxHeader[0x89] << 8, 0x80 + 196);
    EXPECT_NE(info.handle, NULLHANDLE);
    CloseExeHeader(&info);
    EXPECT_EQ(files.closes, 1);
    EXPECT_TRUE(files.openHandles.empty());

    // A missing file leaves the record clear, with nothing to close.
    std::memset(&info, 0xAB, sizeof info);
    // The record was filled with 0xAB beforehand, so the zeros checked next can only come from
    // OpenExeHeader.
    EXPECT_EQ(OpenExeHeader(dir.file("missing.exe").c_str(), &info), ERROR_OPEN_FAILED);
    EXPECT_EQ(info.handle, NULLHANDLE);
    EXPECT_EQ(info.format, 0U);
    // Both a cleared record and a null pointer are accepted and lead to no host call, as the
    // unchanged count below shows.
    CloseExeHeader(&info);
    CloseExeHeader(nullptr);
    EXPECT_EQ(files.closes, 1);

    // An old-style MZ program opens without a format; the caller closes it.
    LxImage plain = lxfixture::installerImage("1.0.13");
    plain.mzRelocationOffset = 0x1E;
    ASSERT_TRUE(lxfixture::writeFile(path, lxfixture::buildLxImage(plain)));
    // Opening succeeds for such a program, whereas ReadExeVersion turns the same kind of file into
    // ERROR_INVALID_EXE_SIGNATURE. A caller therefore has to look at the format as well as the
    // code.
    ASSERT_EQ(OpenExeHeader(path.c_str(), &info), NO_ERROR);
    EXPECT_EQ(info.format, 0U);
    CloseExeHeader(&info);
    EXPECT_TRUE(files.openHandles.empty());
}

// The limits are 0.9.14 for too old and 1.0.13 for a fresh copy. The first field that differs
// decides: 0.10.0 passes the lower limit although its revision is below 14, and 0.99.99 misses the
// upper one because of its major version.
TEST(VersionThresholds, OrderFieldByField) {
    EXPECT_TRUE(InstallerTooOld({0, 9, 13, 0}));
    EXPECT_FALSE(InstallerTooOld({0, 9, 14, 0}));
    EXPECT_FALSE(InstallerTooOld({0, 10, 0, 0}));
    // Zeros count as too old here, although the reader reports NO_ERROR when it finds no version
    // to parse.
    EXPECT_TRUE(InstallerTooOld({0, 0, 0, 0}));
    EXPECT_TRUE(PreferFreshCopy({0, 99, 99, 0}));
    EXPECT_TRUE(PreferFreshCopy({1, 0, 12, 0}));
    EXPECT_FALSE(PreferFreshCopy({1, 0, 13, 0}));
    EXPECT_FALSE(PreferFreshCopy({1, 1, 0, 0}));
    EXPECT_FALSE(PreferFreshCopy({2, 0, 0, 0}));
}

// The corpus: real modules, and what reading each one must give.
TEST(ReadExeVersion, Corpus) {
    const std::filesystem::path corpus = testsupport::corpusPart("lx");
    std::ifstream expected(corpus / "EXPECTED.tsv");
    if (!expected) {
        CORPUS_MISSING((corpus / "EXPECTED.tsv").string());
    }
    std::string line;
    std::getline(expected, line);  // the column names
    int files = 0;
    while (std::getline(expected, line)) {
        std::vector<std::string> columns;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            columns.push_back(field);
        }
        if (line.back() == '\t') {
            columns.emplace_back();
        }
        ASSERT_EQ(columns.size(), 5U) << line;
        const std::string& name = columns[0];
        SCOPED_TRACE(name);
        EXPECT_EQ(std::filesystem::file_size(corpus / name), std::stoull(columns[1]));

        RecordingFiles counting(host::fileService());
        host::ScopedService<host::FileService> guard(counting);
        Reading r = readVersion((corpus / name).string());
        EXPECT_EQ(r.rc, std::stoul(columns[2]));
        EXPECT_EQ(r.text, columns[3]);
        EXPECT_EQ(str(r.version), columns[4] + ".0");
        EXPECT_TRUE(counting.openHandles.empty());
        files++;
    }
    EXPECT_GT(files, 0);
}

// The profile entry "Tolvex"/"Path" and the existence check of its TOLVEX.EXE.
class QueryRegisteredInstallerTest : public testing::Test {
  protected:
    FakeProfile profile;
    // Members are built in the order of declaration and destroyed in reverse, so each guard has to
    // follow the object it installs.
    host::ScopedService<host::ProfileService> profileGuard{profile};
    RecordingFiles files{host::fileService()};
    host::ScopedService<host::FileService> filesGuard{files};
    TempDir dir;
    char buffer[CCHMAXPATH];

    APIRET query() {
        // Cleared before each query, so text from an earlier one cannot satisfy a check on the
        // buffer.
        std::memset(buffer, 0, sizeof buffer);
        return QueryRegisteredInstaller(buffer, sizeof buffer);
    }
};

TEST_F(QueryRegisteredInstallerTest, FewerThanThreeCharactersAreNotRegistered) {
    for (const char* value : {"", "C", "C:"}) {
        profile.path = value;
        EXPECT_EQ(query(), STUBERR_NOT_REGISTERED) << value;
        // The entry is left in the buffer even when it is refused as too short.
        EXPECT_STREQ(buffer, value);
    }
    profile.path.reset();
    EXPECT_EQ(query(), STUBERR_NOT_REGISTERED);
    // Covers all four queries above: a short or absent entry is refused before the host is asked
    // about a file.
    EXPECT_TRUE(files.pathQueries.empty());

    ASSERT_FALSE(profile.queries.empty());
    // The latest query is the one made without an entry; its empty fallback is what makes an
    // absent entry look like an empty one.
    const FakeProfile::Query& q = profile.queries.back();
    EXPECT_EQ(q.hini, HINI_USERPROFILE);
    EXPECT_EQ(q.app, "Tolvex");
    EXPECT_EQ(q.key, "Path");
    EXPECT_EQ(q.fallback, "");
    EXPECT_EQ(q.size, 260U);
}

TEST_F(QueryRegisteredInstallerTest, ChecksForTolvexExeInTheDirectory) {
    // Three characters: the root of drive C.
    profile.path = "C:\\";
    // No real drive C is needed, since the recorder is told that this name exists. The entry
    // already ends in a backslash, so the expected name has no second one.
    files.existing.insert("C:\\TOLVEX.EXE");
    EXPECT_EQ(query(), NO_ERROR);
    EXPECT_EQ(files.pathQueries, std::vector<std::string>{"C:\\TOLVEX.EXE"});
    EXPECT_EQ(files.pathQueryLevels, std::vector<ULONG>{FIL_STANDARD});

    // A directory without TOLVEX.EXE gives the host's code; the buffer keeps the entry.
    profile.path = dir.path();
    EXPECT_EQ(query(), ERROR_FILE_NOT_FOUND);
    // The name with TOLVEX.EXE is built elsewhere, so the caller gets back the directory alone.
    EXPECT_STREQ(buffer, dir.path().c_str());
    profile.path = dir.path() + "/missing";
    EXPECT_EQ(query(), ERROR_PATH_NOT_FOUND);

    // With and without a trailing backslash: one backslash before TOLVEX.EXE.
    ASSERT_TRUE(lxfixture::writeFile(dir.file("TOLVEX.EXE"), {0}));
    // The checks made so far are dropped, because the comparison at the end covers the whole list.
    files.pathQueries.clear();
    profile.path = dir.path();
    EXPECT_EQ(query(), NO_ERROR);
    profile.path = dir.path() + "\\";
    EXPECT_EQ(query(), NO_ERROR);
    EXPECT_STREQ(buffer, (dir.path() + "\\").c_str());  // as stored
    EXPECT_EQ(files.pathQueries,
              (std::vector<std::string>{dir.path() + "\\TOLVEX.EXE", dir.path() + "\\TOLVEX.EXE"}));
}

TEST_F(QueryRegisteredInstallerTest, AnEntryTooLongForAPathIsNotFound) {
    // The stored directory fills the buffer: joined with TOLVEX.EXE it names no file at all.
    profile.path = "C:\\" + std::string(300, 'd');
    // Which error the host gives for an empty name is left open; it only must not be a success.
    EXPECT_NE(query(), NO_ERROR);
    EXPECT_EQ(std::strlen(buffer), 259U);
    EXPECT_EQ(files.pathQueries, std::vector<std::string>{""});
}

}  // namespace
