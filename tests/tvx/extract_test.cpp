// tvx extract as people rely on it: existing files kept unless asked, members chosen by
// name, files as they were (contents, time stamps, modes), nothing under the name of a
// member that is not whole, names safe on a terminal, and no link swapped in during the
// extraction leading anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/tvx/hooked_run.h"
#include "tests/tvx/tvx_fixture.h"

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::RawArchive;

namespace tvxtest {
namespace {

// GoogleTest finds its printer for the cases here.
using tvxtest::PrintTo;

// Every regular file below `root`, by its path relative to it ('/' between names).
std::map<std::string, std::string> filesBelow(const std::string& root) {
    // Keying by path makes the result independent of directory order, so a test can compare the
    // whole tree with one map and notice extra files as well as absent ones. Empty directories do
    // not show up. Links to directories are not entered, but is_regular_file() follows a link to a
    // file, so a test that cares about links has to check for them separately.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            Bytes bytes = fixtures::readFile(entry.path().string());
            files[fs::relative(entry.path(), root).generic_string()] =
                std::string(bytes.begin(), bytes.end());
        }
    }
    return files;
}

// Names of temporary files left anywhere below `root`.
std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The text is looked for anywhere in the name, and directories count too, so no member of
        // a test archive may have ".partial" in its name. Whole paths are returned so that a
        // failed comparison prints where the leftover lies.
        if (entry.path().filename().string().find(".partial") != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

class ExtractFixture : public TvxFixture {
  protected:
    // Pack 1: a.txt and sub\b.txt; pack 2: c.txt.
    void SetUp() override {
        TvxFixture::SetUp();
        RawArchive raw;
        // The reference is last used before addPack(2), so it does not matter whether adding a
        // pack moves the earlier ones.
        fixtures::RawPack& one = raw.addPack(1);
        raw.addFile(one, "a.txt", fixtures::toBytes("new a"), METHOD_BZIP2);
        raw.addFile(one, "sub\\b.txt", fixtures::toBytes("new b"), METHOD_STORED);
        fixtures::RawPack& two = raw.addPack(2);
        raw.addFile(two, "c.txt", fixtures::toBytes("new c"), METHOD_BZIP2);
        raw.finalize();
        put("two.tvx", raw.build());
        // The directory is made here because most tests built on this fixture pass -C out and put
        // something into it before tvx runs.
        fs::create_directory(path("out"));
    }
};

// What an extraction into a directory with an existing a.txt does.
struct ExistingCase {
    const char* name;
    std::vector<std::string> options;
    const char* existing;  // the existing file's name below out/
    int status;
    std::map<std::string, std::string> after;  // the files below out/ afterwards
    // An empty message demands that stderr be empty; any other text has to appear somewhere in it.
    // Leaving it empty is therefore the stricter choice, not a way to skip the check.
    std::string message;
    // The default lets the cases that do not care about the mode leave the last field out.
    bool readOnly = false;  // the existing file's mode is 0444
};

class ExistingFiles : public ExtractFixture, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingFiles, AreKeptUnlessAskedAndNamedWhenInTheWay) {
    const ExistingCase& c = GetParam();
    put(std::string("out/") + c.existing, fixtures::toBytes("old"));
    // The mode is set after the contents are written, since a file without write permission could
    // not be filled by an ordinary user afterwards.
    if (c.readOnly) {
        fs::permissions(path(std::string("out/") + c.existing),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // With pack 1 alone chosen, its files go straight into out/ without a folder of its number,
    // and c.txt of pack 2 appears in none of the expected maps.
    std::vector<std::string> args = {"extract", "two.tvx", "--pack", "1", "-C", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result run = tvx(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Comparing the whole tree proves more than the fate of the existing file: in the refused
    // cases sub/b.txt must be absent too, which shows that nothing was written before the refusal.
    EXPECT_EQ(filesBelow(path("out")), c.after);
    if (c.message.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

const ExistingCase EXISTING_CASES[] = {
    {"RefusedByDefault",
     {},
     "a.txt",
     1,
     {{"a.txt", "old"}},
     "tvx: out/a.txt: exists; nothing is extracted (--overwrite replaces existing files, "
     "--skip-existing keeps them)"},
    {"RefusedInAnyCase", {}, "A.TXT", 1, {{"A.TXT", "old"}}, "tvx: out/A.TXT: exists"},
    {"Overwrite", {"--overwrite"}, "a.txt", 0, {{"a.txt", "new a"}, {"sub/b.txt", "new b"}}, ""},
    {"OverwriteKeepsTheExistingSpelling",
     {"--overwrite"},
     "A.TXT",
     0,
     {{"A.TXT", "new a"}, {"sub/b.txt", "new b"}},
     ""},
    {"SkipExisting",
     {"--skip-existing"},
     "a.txt",
     0,
     {{"a.txt", "old"}, {"sub/b.txt", "new b"}},
     ""},
    // As unzip -o and 7z -aoa: --overwrite means the file, whatever its mode.
    {"OverwriteReplacesAReadOnlyFile",
     {"--overwrite"},
     "a.txt",
     0,
     {{"a.txt", "new a"}, {"sub/b.txt", "new b"}},
     "",
     true},
    {"ReadOnlyRefusedByDefault",
     {},
     "a.txt",
     1,
     {{"a.txt", "old"}},
     "tvx: out/a.txt: exists; nothing is extracted",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExistingFiles, ::testing::ValuesIn(EXISTING_CASES),
                         caseName<ExistingCase>);

// On a terminal an existing file is asked about, as unzip asks: [y]es, [n]o, [A]ll, [N]one;
// the end of input stops the extraction with nothing written, as off a terminal.
TEST_F(ExtractFixture, OnATerminalExistingFilesAreAskedAbout) {
    // Answers are used up in archive order, a.txt before sub/b.txt. "y\nn\n" therefore replaces
    // the first and keeps the second. "A" and "N" settle the rest after one question. "maybe" is
    // no answer, so a.txt is asked about again, and "yes" and "no" follow: three questions in all.
    // The byte 0x04 is Ctrl-D, which a terminal turns into the end of input.
    const struct {
        const char* typed;
        int status;
        std::map<std::string, std::string> after;
        int questions;
    } cases[] = {
        {"y\nn\n", 0, {{"a.txt", "new a"}, {"sub/b.txt", "old b"}}, 2},
        {"n\ny\n", 0, {{"a.txt", "old a"}, {"sub/b.txt", "new b"}}, 2},
        {"A\n", 0, {{"a.txt", "new a"}, {"sub/b.txt", "new b"}}, 1},
        {"N\n", 0, {{"a.txt", "old a"}, {"sub/b.txt", "old b"}}, 1},
        {"maybe\nyes\nno\n", 0, {{"a.txt", "new a"}, {"sub/b.txt", "old b"}}, 3},
        {"\x04", 1, {{"a.txt", "old a"}, {"sub/b.txt", "old b"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case starts from the same two old files, since the one before may have replaced
        // them. This also removes the out/ made by SetUp, so the put() calls below have to create
        // the directories again.
        fs::remove_all(path("out"));
        put("out/a.txt", fixtures::toBytes("old a"));
        put("out/sub/b.txt", fixtures::toBytes("old b"));
        // The paths are given in full here, so the questions name path("out") and not the short
        // out/ seen in the messages of the other tests.
        Result run =
            runTvxOnTerminal({"extract", path("two.tvx"), "--pack", "1", "-C", path("out")}, {}, {},
                             {}, std::string(c.typed));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(filesBelow(path("out")), c.after) << run.err;
        size_t questions = 0;
        // The question is matched up to its last prompt character and counted, because the files
        // alone would not tell one "A" from two answers of "y". The search resumes one character
        // behind each match, so no match is counted twice.
        const std::string question = "exists; replace it? [y]es, [n]o, [A]ll, [N]one: ";
        for (size_t at = run.err.find(question); at != std::string::npos;
             at = run.err.find(question, at + 1)) {
            questions++;
        }
        EXPECT_EQ(questions, static_cast<size_t>(c.questions)) << run.err;
        // Whatever is typed, a.txt is the first file in the way, so the question about it has to
        // turn up in every case.
        EXPECT_NE(run.err.find("tvx: " + path("out") + "/a.txt: exists; replace it?"),
                  std::string::npos)
            << run.err;
    }
}

// --skip-existing does not even decode what it keeps: a damaged member that exists on disk
// goes unnoticed, as it would with tar --skip-old-files.
TEST_F(ExtractFixture, SkipExistingDecodesNothingItKeeps) {
    RawArchive raw;
    fixtures::RawPack& one = raw.addPack(1);
    // One bit is flipped in the packed bytes, not in the text, so decoding the member would fail.
    // The 20000 bytes of text make the packed data long enough to have a byte 40.
    raw.addFile(one, "a.txt", fixtures::textData(20000, 1), METHOD_BZIP2).data[40] ^= 0x10;
    raw.addFile(one, "b.txt", fixtures::toBytes("b"), METHOD_BZIP2);
    raw.finalize();
    put("damaged.tvx", raw.build());
    put("out/a.txt", fixtures::toBytes("old"));
    Result run = tvx({"extract", "damaged.tvx", "-C", "out", "--skip-existing", "-v"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Comparing stderr exactly is what proves that a.txt was not decoded: a complaint about its
    // damage would be an extra line. The status has to stay 0 for the same reason, and -v lists
    // only b.txt as extracted.
    EXPECT_EQ(run.err, "tvx: out/a.txt: exists: kept\n");
    EXPECT_EQ(run.out, "pack 1: b.txt\n");
    EXPECT_EQ(filesBelow(path("out")),
              (std::map<std::string, std::string>{{"a.txt", "old"}, {"b.txt", "b"}}));
}

// Without --pack or --all everything is extracted, as tar, 7z and unzip do: one pack straight
// into the directory, several each into a folder of its number; -C makes the directory, with
// its parents, as 7z -o and unzip -d do.
TEST_F(ExtractFixture, WithoutASelectionEverythingIsExtracted) {
    // Neither new nor new/dir exists yet. The archive holds two packs, so their files are parted
    // into 1/ and 2/.
    Result run = tvx({"extract", "two.tvx", "-C", "new/dir"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filesBelow(path("new/dir")),
              (std::map<std::string, std::string>{
                  {"1/a.txt", "new a"}, {"1/sub/b.txt", "new b"}, {"2/c.txt", "new c"}}));

    // It is the number of packs that decides about folders, not the number a pack bears: this
    // single pack is 30000, and its file still lands directly in single/.
    RawArchive raw;
    raw.addFile(raw.addPack(30000), "TOLVEX.EXE", fixtures::toBytes("exe"), METHOD_BZIP2);
    raw.finalize();
    put("one.tvx", raw.build());
    run = tvx({"extract", "one.tvx", "-C", "single"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filesBelow(path("single")),
              (std::map<std::string, std::string>{{"TOLVEX.EXE", "exe"}}));

    // A link to nothing is not followed to make a directory elsewhere.
    fs::create_symlink(path("elsewhere"), path("dangling"));
    // The name dangling exists as a link while its target does not. Making the directory through
    // the link would create elsewhere, so the run has to fail and elsewhere must still be absent
    // afterwards.
    run = tvx({"extract", "one.tvx", "-C", "dangling"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tvx: dangling: no such directory\n");
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

// Members whose names meet without regard to case, as they would on OS/2: the later one of
// two names is extracted, a name that is also a directory's stops the pack. The plan keeps
// only digests of the names and looks at the members again by name where two meet; a pack of
// many members checks that the rest are told apart.
struct SameNameCase {
    const char* name;
    // A list of pairs and not a map, because the order decides which of two members is the later
    // one and the same name may occur more than once.
    std::vector<std::pair<std::string, std::string>> members;  // name, contents, of pack 1
    int status;
    std::map<std::string, std::string> after;  // the files below out/
    // This is the whole of stderr, compared exactly, so a case also fixes how many warnings there
    // are and their order.
    std::string err;
};

class SameNames : public TvxFixture, public ::testing::WithParamInterface<SameNameCase> {};

TEST_P(SameNames, TheLaterStaysAndAFileIsNoDirectory) {
    const SameNameCase& c = GetParam();
    RawArchive raw;
    fixtures::RawPack& one = raw.addPack(1);
    for (const auto& [name, contents] : c.members) {
        raw.addFile(one, name, fixtures::toBytes(contents), METHOD_STORED);
    }
    // The same names in another pack go into a folder of their own.
    raw.addFile(raw.addPack(2), "a.txt", fixtures::toBytes("two"), METHOD_STORED);
    raw.finalize();
    put("same.tvx", raw.build());
    fs::create_directory(path("out"));

    Result run = tvx({"extract", "same.tvx", "--pack", "1", "-C", "out"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(filesBelow(path("out")), c.after);
    // Where pack 1 is refused there is no tree to compare with, so the second run is left to the
    // cases that succeed. It expects the same files under 1/ and the lone a.txt under 2/. For
    // GivenTwice that is 1/A.TXT, 1/sub/b.txt and 2/a.txt: names are held against each other
    // within a pack, not across packs.
    if (c.status == 0) {
        fs::create_directory(path("all"));
        run = tvx({"extract", "same.tvx", "--all", "-C", "all"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> both = {{"2/a.txt", "two"}};
        for (const auto& [name, contents] : c.after) {
            both["1/" + name] = contents;
        }
        EXPECT_EQ(filesBelow(path("all")), both);
    }
}

// The last member has to meet exactly one of the 2000 before it. f10 lies in d3, because 10 % 7 is
// 3, so D3\F10 is the same name in other letters. A change to the modulus or to the naming must be
// carried over to that line and to manyFiles().
std::vector<std::pair<std::string, std::string>> manyMembers() {
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 2000; i++) {
        members.push_back({"d" + std::to_string(i % 7) + "\\f" + std::to_string(i), "x"});
    }
    members.push_back({"D3\\F10", "later"});
    return members;
}

std::map<std::string, std::string> manyFiles() {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 2000; i++) {
        files["d" + std::to_string(i % 7) + "/f" + std::to_string(i)] = "x";
    }
    // The later member wins with its own spelling F10, but its directory stays d3, the spelling
    // that the other members in it use. This differs from SlashOrBackslash below, where no other
    // member holds on to the old directory and SUB/B.TXT appears as written.
    files.erase("d3/f10");
    files["d3/F10"] = "later";
    return files;
}

// Each warning names the later member of a pair, so three spellings of a.txt give two warnings,
// for A.txt and then a.TXT. In a clash of file and directory the message names the member that is
// the file, whichever came first: docs in one case, X\Y in the other. The expected tree is then
// empty, since the whole pack is held back.
const SameNameCase SAME_NAME_CASES[] = {
    {"GivenTwice",
     {{"a.txt", "first"}, {"sub\\b.txt", "b"}, {"A.TXT", "second"}},
     0,
     {{"A.TXT", "second"}, {"sub/b.txt", "b"}},
     "tvx: same.tvx: pack 1: A.TXT: warning: given twice (without regard to case); the later one "
     "is "
     "extracted\n"},
    {"ThreeTimes",
     {{"a.txt", "1"}, {"A.txt", "2"}, {"b", "b"}, {"a.TXT", "3"}},
     0,
     {{"a.TXT", "3"}, {"b", "b"}},
     "tvx: same.tvx: pack 1: A.txt: warning: given twice (without regard to case); the later one "
     "is "
     "extracted\n"
     "tvx: same.tvx: pack 1: a.TXT: warning: given twice (without regard to case); the later one "
     "is "
     "extracted\n"},
    {"SlashOrBackslash",
     {{"sub\\b.txt", "1"}, {"SUB/B.TXT", "2"}},
     0,
     {{"SUB/B.TXT", "2"}},
     "tvx: same.tvx: pack 1: SUB/B.TXT: warning: given twice (without regard to case); the later "
     "one is "
     "extracted\n"},
    {"FileAndDirectory",
     {{"docs", "file"}, {"DOCS\\a.txt", "a"}},
     1,
     {},
     "tvx: same.tvx: pack 1: docs: both a file and a directory of the pack\n"
     "tvx: same.tvx: nothing extracted\n"},
    {"DirectoryFirst",
     {{"x\\y\\z", "z"}, {"X\\Y", "file"}},
     1,
     {},
     "tvx: same.tvx: pack 1: X\\Y: both a file and a directory of the pack\n"
     "tvx: same.tvx: nothing extracted\n"},
    {"ManyMembers", manyMembers(), 0, manyFiles(),
     "tvx: same.tvx: pack 1: D3\\F10: warning: given twice (without regard to case); the later one "
     "is "
     "extracted\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SameNames, ::testing::ValuesIn(SAME_NAME_CASES),
                         caseName<SameNameCase>);

// Members chosen by name and pattern.
struct SelectionCase {
    const char* name;
    std::vector<std::string> args;  // behind "extract sel.tvx -C out"
    // Only names are compared, as the contents have no part in the choice of members.
    std::set<std::string> files;    // extracted, below out/
};

class Selection : public TvxFixture, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, TakesWhatThePatternsName) {
    const SelectionCase& c = GetParam();
    RawArchive raw;
    fixtures::RawPack& one = raw.addPack(1);
    // The names differ in just the ways the patterns test: README.TXT and readme.txt by case, docs
    // as a directory and docs.txt as a file in another one, and intro.txt one level deeper than
    // readme.txt.
    for (const char* name : {"README.TXT", "docs\\readme.txt", "docs\\guide\\intro.txt",
                             "bin\\SETUP.EXE", "bin\\docs.txt"}) {
        raw.addFile(one, name, fixtures::toBytes(name), METHOD_BZIP2);
    }
    fixtures::RawPack& installer = raw.addPack(30000);
    raw.addFile(installer, "TOLVEX.EXE", fixtures::toBytes("installer"), METHOD_BZIP2);
    raw.finalize();
    put("sel.tvx", raw.build());
    fs::create_directory(path("out"));

    std::vector<std::string> args = {"extract", "sel.tvx", "-C", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result run = tvx(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> extracted;
    for (const auto& [name, contents] : filesBelow(path("out"))) {
        extracted.insert(name);
    }
    EXPECT_EQ(extracted, c.files);
}

const SelectionCase SELECTION_CASES[] = {
    {"WholePack",
     {"--pack", "1"},
     {"README.TXT", "docs/readme.txt", "docs/guide/intro.txt", "bin/SETUP.EXE", "bin/docs.txt"}},
    {"DirectoryPattern", {"--pack", "1", "docs\\*"}, {"docs/readme.txt", "docs/guide/intro.txt"}},
    {"DirectoryName", {"--pack", "1", "docs"}, {"docs/readme.txt", "docs/guide/intro.txt"}},
    {"Slashes", {"--pack", "1", "docs/*.txt"}, {"docs/readme.txt", "docs/guide/intro.txt"}},
    // Letters match exactly, as tar's patterns do: one of two spellings can be chosen.
    {"Extension", {"--pack", "1", "*.EXE"}, {"bin/SETUP.EXE"}},
    {"ExactCase",
     {"--pack", "1", "*.txt"},
     {"docs/readme.txt", "docs/guide/intro.txt", "bin/docs.txt"}},
    {"OneName", {"--pack", "1", "README.TXT"}, {"README.TXT"}},
    {"TwoPatterns",
     {"--pack", "1", "README.TXT", "bin\\*"},
     {"README.TXT", "bin/SETUP.EXE", "bin/docs.txt"}},
    {"Exclude",
     {"--pack", "1", "--exclude", "docs"},
     {"README.TXT", "bin/SETUP.EXE", "bin/docs.txt"}},
    {"ExcludeAnyDepth", {"--pack", "1", "--exclude", "*.txt"}, {"README.TXT", "bin/SETUP.EXE"}},
    // A leading ./ anchors a pattern at the top.
    {"AnchoredName", {"--pack", "1", "./README.TXT"}, {"README.TXT"}},
    {"AnchoredExclude",
     {"--pack", "1", "--exclude", "./docs"},
     {"README.TXT", "bin/SETUP.EXE", "bin/docs.txt"}},
    {"EveryPack",
     {"--all"},
     {"1/README.TXT", "1/docs/readme.txt", "1/docs/guide/intro.txt", "1/bin/SETUP.EXE",
      "1/bin/docs.txt", "30000/TOLVEX.EXE"}},
    {"EveryPackByPattern", {"--all", "*.EXE"}, {"1/bin/SETUP.EXE", "30000/TOLVEX.EXE"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Selection, ::testing::ValuesIn(SELECTION_CASES),
                         caseName<SelectionCase>);

// Time stamps and modes after a round trip through create and extract, under two umasks.
class Faithful : public TvxFixture, public ::testing::WithParamInterface<mode_t> {};

TEST_P(Faithful, FilesKeepTheirTimesAndGetModesByTheUmask) {
    // The local name hides the function, which is why the calls below are written ::umask.
    mode_t umask = GetParam();
    // The last field tells whether the file should come out executable. That goes by the ending
    // without regard to case, so go.Bat counts and script.sh does not. Each file has a time of its
    // own, so a stamp given to the wrong file would be noticed.
    const struct {
        const char* name;
        time_t mtime;
        bool program;
    } files[] = {
        {"README.TXT", 1000000000, false}, {"bin/SETUP.EXE", 1100000000, true},
        {"bin/run.cmd", 1200000000, true}, {"bin/OLD.COM", 1300000000, true},
        {"bin/go.Bat", 1400000000, true},  {"bin/script.sh", 1500000000, false},
    };
    for (const auto& f : files) {
        put("src/" + std::string(f.name), fixtures::textData(3000, 1));
        struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path("src/" + std::string(f.name)).c_str(), times, 0), 0);
    }
    ASSERT_EQ(tvx({"create", "t.tvx", "--pack", "1=src"}).status, 0);
    fs::create_directory(path("out"));
    // The umask belongs to the process and is inherited by the tvx it starts. It is changed for
    // this one run and put back before the ASSERT below, which would otherwise leave the test
    // early with the umask still changed for the tests after it.
    mode_t old = ::umask(umask);
    Result run = tvx({"extract", "t.tvx", "--pack", "1", "-C", "out"});
    ::umask(old);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& f : files) {
        struct stat st;
        ASSERT_EQ(::stat(path("out/" + std::string(f.name)).c_str(), &st), 0) << f.name;
        EXPECT_EQ(st.st_mtime, f.mtime) << f.name;
        // The mask 07777 drops the file type bits and keeps the set-id and sticky bits, which must
        // be clear. Under umask 022 a program gets 0777 & ~022 = 0755 and any other file 0666 &
        // ~022 = 0644; under 077 it is 0700 and 0600.
        EXPECT_EQ(st.st_mode & 07777, (f.program ? 0777u : 0666u) & ~umask) << f.name;
    }
    struct stat st;
    ASSERT_EQ(::stat(path("out/bin").c_str(), &st), 0);
    // The directory bin is made by tvx, unlike out, so its mode follows the umask too: 0755 or
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~umask);

    // list shows the time stamps.
    run = tvx({"list", "t.tvx"}, {"TZ=UTC"});
    EXPECT_NE(run.out.find("2001-09-09 01:46:40  README.TXT"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Umasks, Faithful, ::testing::Values(022, 077),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             // Writes the value back in octal, for two digits: 022 is 18, and 18 /
                             // 8 and 18 % 8 are both 2, giving Umask022. A umask of three octal
                             // digits would need another step.
                             return "Umask0" + std::to_string(info.param / 8) +
                                    std::to_string(info.param % 8);
                         });

// A member that is not whole leaves nothing under its name, unless --keep-damaged.
struct DamagedCase {
    const char* name;
    // Called on bad.bin after it was packed and before the archive is put together, so it can
    // alter the header, the packed bytes or both.
    std::function<void(fixtures::RawFile&)> damage;
    bool keep;
    std::string message;
    size_t kept;  // bytes under its name with --keep-damaged
};

class Damaged : public TvxFixture, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(Damaged, MembersLeaveNothingUnderTheirNames) {
    const DamagedCase& c = GetParam();
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "first.txt", fixtures::toBytes("sound"), METHOD_BZIP2);
    // 800 KB of zeros, a few hundred bytes packed; small enough to carry a check value.
    raw.addFile(pack, "bad.bin", Bytes(800000, 0), METHOD_BZIP2);
    // A sound member behind the damaged one shows that the extraction goes on after the failure.
    raw.addFile(pack, "last.txt", fixtures::toBytes("sound too"), METHOD_STORED);
    // Index 1 is bad.bin, the second member added, so a new member has to go behind it or this
    // index must change.
    c.damage(pack.files[1]);
    raw.finalize();
    put("d.tvx", raw.build());
    fs::create_directory(path("out"));

    std::vector<std::string> args = {"extract", "d.tvx", "--pack", "1", "-C", "out"};
    if (c.keep) {
        args.push_back("--keep-damaged");
    }
    Result run = tvx(args);
    // The status is 1 with --keep-damaged as well: keeping the bytes does not make the member
    // whole.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    std::map<std::string, std::string> expected = {{"first.txt", "sound"},
                                                   {"last.txt", "sound too"}};
    if (c.keep) {
        // What is kept is compared with a run of zeros, so a case that keeps its bytes must do its
        // damage without changing the contents, or the comparison fails.
        expected["bad.bin"] = std::string(c.kept, '\0');
        EXPECT_NE(run.err.find("tvx: out/bad.bin: kept damaged as --keep-damaged asks"),
                  std::string::npos)
            << run.err;
    } else {
        EXPECT_NE(run.err.find("tvx: out/bad.bin: not extracted: nothing is left under its name"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(filesBelow(path("out")), expected);
    EXPECT_EQ(leftovers(path("out")), std::vector<std::string>{});
    EXPECT_NE(run.err.find("tvx: d.tvx: 1 of 3 files not extracted whole"), std::string::npos);
}

// Bomb claims 3000 bytes for data that gives 800000, so output has to stop at 3000, and BombKept
// finds exactly those. ShorterThanItsSize errs the other way by a single byte, 800001 against
// 800000. CheckValue changes one bit of the stored value and leaves the data sound, so only the
// final comparison can fail.
const DamagedCase DAMAGED_CASES[] = {
    {"Bomb", [](fixtures::RawFile& f) { f.header.unpackedSize = 3000; }, false,
     "bad.bin: decompresses to more than its size of 3000 bytes: stopped there", 0},
    {"BombKept", [](fixtures::RawFile& f) { f.header.unpackedSize = 3000; }, true,
     "bad.bin: decompresses to more than its size", 3000},
    {"CheckValue", [](fixtures::RawFile& f) { f.header.crc ^= 1; }, false, "bad.bin: check value",
     0},
    // Stored with the check register, as tvx writes it, and a byte flipped.
    {"StoredCheckValue",
     [](fixtures::RawFile& f) {
         // The data held a bzip2 stream until now, so changing the method means putting the plain
         // bytes in its place. Their number still agrees with the size in the header, which leaves
         // the check value as the one thing wrong.
         f.header.method = METHOD_STORED;
         f.data = Bytes(800000, 0);
         // The value is taken over the sound zeros before the byte in the middle is changed;
         // computed afterwards it would match the altered data and nothing would be amiss.
         f.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, f.data.data(), f.data.size());
         f.data[400000] = 1;
     },
     false, "bad.bin: check value", 0},
    {"StoredCheckValueKept",
     [](fixtures::RawFile& f) {
         f.header.method = METHOD_STORED;
         f.data = Bytes(800000, 0);
         // Here the check value is wrong and the data is not. The kept file is then 800000 zeros,
         // as the test expects; with a byte flipped, as in the case above, it would not be.
         f.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, f.data.data(), f.data.size()) ^ 1;
     },
     true, "bad.bin: check value", 800000},
    {"ShorterThanItsSize", [](fixtures::RawFile& f) { f.header.unpackedSize += 1; }, false,
     "bad.bin: decompresses to 800000 bytes, but its size says 800001", 0},
    {"CutShort", [](fixtures::RawFile& f) { f.data.resize(f.data.size() / 2); }, false,
     "bad.bin: bzip2 stream cut short", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(DAMAGED_CASES), caseName<DamagedCase>);

// A link swapped in while tvx waits at a point of its extraction (the hooked tvx).
struct SwapCase {
    const char* name;
    // Stage and member together name the point at which tvx waits. The test joins them with a
    // space and compares that with what the hook reports.
    const char* stage;
    const char* member;
    std::vector<std::string> options;
    std::function<void(const std::string& dir)> swap;
    int status;
    // Each name listed here is read back and must be a real file, not a link.
    std::map<std::string, std::string> out;    // files below out/ afterwards
    // Compared only if something is listed, since most cases leave moved/ unmade.
    std::map<std::string, std::string> moved;  // below moved/ (the directory swapped away)
    std::string message;
};

class SwappedLink : public ExtractFixture, public ::testing::WithParamInterface<SwapCase> {};

// out/sub replaced by a link to victim/, the real directory moved to moved/.
void swapDirectory(const std::string& dir) {
    // A rename keeps the directory itself and changes only its name, so a tvx that already has it
    // open goes on writing into what is now moved/, while one that looks up out/sub afterwards
    // meets the link.
    fs::rename(dir + "/out/sub", dir + "/moved");
    fs::create_directory_symlink(dir + "/victim", dir + "/out/sub");
}

TEST_P(SwappedLink, LeadsNowhere) {
    const SwapCase& c = GetParam();
    fs::create_directory(path("out/sub"));
    fs::create_directory(path("victim"));
    // This file lies beside victim/, not in it, so the directory must stay empty while the file
    // must keep its text. The directory is the target when out/sub is swapped, the file when a
    // link is put at a.txt.
    put("victim.txt", fixtures::toBytes("keep me"));
    std::vector<std::string> args = {"extract", "two.tvx", "--pack", "1", "-C", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    HookedRun hooked(args, c.stage, c.member, scratch_.path(), dir_.path());
    // The swap means something only at the chosen point, so the test ends here if tvx stopped
    // elsewhere or not at all. The order that follows is fixed: swap while tvx waits, release it,
    // and then wait for its end.
    ASSERT_EQ(hooked.reached(), std::string(c.stage) + " " + c.member);
    c.swap(dir_.path());
    hooked.release();
    Result run = hooked.finish();
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.message.empty()) {
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_TRUE(fs::is_empty(path("victim")));
    EXPECT_EQ(fixtures::readFile(path("victim.txt")), fixtures::toBytes("keep me"));
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : c.out) {
        Bytes bytes = fixtures::readFile(path("out/" + name));
        out[name] = std::string(bytes.begin(), bytes.end());
        // Reading the file would follow a link and could still find the right text, so being a
        // real file is checked on its own.
        EXPECT_FALSE(fs::is_symlink(path("out/" + name))) << name;
    }
    EXPECT_EQ(out, c.out);
    if (!c.moved.empty()) {
        EXPECT_EQ(filesBelow(path("moved")), c.moved);
    }
    // The search covers the whole test directory, so a temporary file left in moved/ or victim/ is
    // found as well as one in out/.
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

// The same swap ends differently by its moment. Before out/sub is opened, the link is seen and
// refused, with a.txt already extracted. Afterwards b.txt arrives in moved/ and the run succeeds.
// A link put at a.txt itself is refused without --overwrite, while the other member is still
// extracted; with it, the rename replaces the link and leaves its target alone.
const SwapCase SWAP_CASES[] = {
    {"DirectoryBeforeItIsOpened",
     "member",
     "sub\\b.txt",
     {},
     swapDirectory,
     1,
     {{"a.txt", "new a"}},
     {},
     "tvx: out/sub: a symbolic link: tvx does not extract through it"},
    {"DirectoryAfterItIsOpened",
     "directory",
     "sub\\b.txt",
     {},
     swapDirectory,
     0,
     {{"a.txt", "new a"}},
     {{"b.txt", "new b"}},
     ""},
    {"LinkAtTheNameBeforeTheRename",
     "written",
     "a.txt",
     {},
     [](const std::string& dir) { fs::create_symlink(dir + "/victim.txt", dir + "/out/a.txt"); },
     1,
     {{"sub/b.txt", "new b"}},
     {},
     "tvx: out/a.txt: appeared during the extraction: not replaced"},
    {"LinkAtTheNameWithOverwrite",
     "written",
     "a.txt",
     {"--overwrite"},
     [](const std::string& dir) { fs::create_symlink(dir + "/victim.txt", dir + "/out/a.txt"); },
     0,
     {{"a.txt", "new a"}, {"sub/b.txt", "new b"}},
     {},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SwappedLink, ::testing::ValuesIn(SWAP_CASES), caseName<SwapCase>);

// Members of a few blocks are held whole for the workers, larger ones written in pieces at
// their places by them: the same files at any number of workers, and a damaged large member
// leaves nothing under its name, or, with --keep-damaged, every byte it gave.
class LargeMembers : public TvxFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(LargeMembers, AreWrittenWholeAtAnyNumberOfWorkers) {
    const Bytes large = fixtures::textData(6u << 20, 5);  // bzip2: blocks, in pieces
    const Bytes few = fixtures::textData(2u << 20, 6);    // bzip2: a few blocks, held
    const Bytes stored = fixtures::randomData(5u << 20, 7);
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "a.txt", fixtures::toBytes("first"), METHOD_BZIP2);
    raw.addFile(pack, "large.txt", large, METHOD_BZIP2);
    raw.addFile(pack, "sub\\few.txt", few, METHOD_BZIP2);
    raw.addFile(pack, "stored.bin", stored, METHOD_STORED);
    fixtures::RawFile& bad = raw.addFile(pack, "bad.txt", large, METHOD_BZIP2);
    // The packed stream is damaged halfway, so several sound blocks come before the fault. The
    // change is made through the reference before the next member is added, so it does not matter
    // whether that moves this one.
    bad.data[bad.data.size() / 2] ^= 0x55;  // a block in the middle
    raw.addFile(pack, "sub\\z.txt", fixtures::toBytes("last"), METHOD_STORED);
    raw.finalize();
    put("l.tvx", raw.build());
    const std::map<std::string, std::string> sound = {
        {"a.txt", "first"},
        {"large.txt", std::string(large.begin(), large.end())},
        {"sub/few.txt", std::string(few.begin(), few.end())},
        {"stored.bin", std::string(stored.begin(), stored.end())},
        {"sub/z.txt", "last"}};

    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-damaged" : "");
        // Each round has a directory of its own; in a shared one the second run would find the
        // files of the first and refuse to extract.
        std::string out = keep ? "kept" : "out";
        std::vector<std::string> args = {"extract", "l.tvx", "--pack", "1",
                                         "-C",      out,     "-j",     GetParam()};
        if (keep) {
            args.push_back("--keep-damaged");
        }
        Result run = tvx(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("bad.txt: bzip2 data damaged"), std::string::npos) << run.err;
        std::map<std::string, std::string> expected = sound;
        if (keep) {
            // The blocks before the damaged one, and the message counts what it gave.
            Bytes given = fixtures::readFile(path(out + "/bad.txt"));
            // Half the packed data stands for about half of the 6 MiB, or 3145728 bytes. A bzip2
            // block holds at most some 900000, so the blocks before the damaged one give at least
            // about 2245728 bytes, which is above the 2097152 asked for here.
            ASSERT_GT(given.size(), 2u << 20);
            EXPECT_LT(given.size(), large.size());
            EXPECT_TRUE(std::equal(given.begin(), given.begin() + (2u << 20), large.begin()));
            // How much is kept depends on where the blocks end, so the expected entry is taken
            // from the file itself. What really tests it are the checks around this line: its
            // bounds in size, its first 2 MiB against the original, and the byte count in the
            // message.
            expected["bad.txt"] = std::string(given.begin(), given.end());
            EXPECT_NE(run.err.find("tvx: kept/bad.txt: kept damaged as --keep-damaged asks: " +
                                   std::to_string(given.size()) + " bytes"),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_NE(
                run.err.find("tvx: out/bad.txt: not extracted: nothing is left under its name"),
                std::string::npos)
                << run.err;
        }
        // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of contents.
        EXPECT_TRUE(filesBelow(path(out)) == expected);
        EXPECT_EQ(leftovers(path(out)), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, LargeMembers, ::testing::Values("1", "2", "8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("J") + info.param;
                         });

// A directory that tvx is to make, replaced by a link before it is made (while the workers
// or, at -j 1, tvx itself make it): nothing goes through the link.
class PlantedLink : public ExtractFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlantedLink, WhereADirectoryIsToBeMadeLeadsNowhere) {
    fs::create_directory(path("victim"));
    // Unlike in the swapped cases, out/sub does not exist yet when tvx stops, so the link takes
    // the name of a directory still to be made.
    HookedRun hooked({"extract", "two.tvx", "--pack", "1", "-C", "out", "-j", GetParam()}, "member",
                     "sub\\b.txt", scratch_.path(), dir_.path());
    ASSERT_EQ(hooked.reached(), "member sub\\b.txt");
    fs::create_directory_symlink(path("victim"), path("out/sub"));
    hooked.release();
    Result run = hooked.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tvx: out/sub: a symbolic link: tvx does not extract through it"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(path("victim")));
    // a.txt comes before the refused member and does not lie in sub, so it has to be there in
    // spite of the failure.
    EXPECT_EQ(fixtures::readFile(path("out/a.txt")), fixtures::toBytes("new a"));
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Jobs, PlantedLink, ::testing::Values("1", "4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("J") + info.param;
                         });

// Many small members in directories still to be made, written by the workers while the
// calling thread renames and reports: every message in archive order, damaged members in
// the middle, with files behind them already written, leaving nothing under their names.
struct OrderCase {
    const char* name;
    const char* jobs;
    bool keepDamaged;
};

class ArchiveOrder : public TvxFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ArchiveOrder, MessagesFollowTheArchiveWhateverTheWorkers) {
    const OrderCase& c = GetParam();
    // Two neighbours, one alone in the middle and the very last member. By the i % 3 rule below,
    // 57 and 399 are stored while 58 and 200 are bzip2, so both methods meet a wrong check value.
    const std::set<int> damaged = {57, 58, 200, 399};
    const int count = 400;
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
        // Twenty members share a directory, and the odd ones go one level deeper: number 57
        // becomes dir2\deep\file57.txt. names keeps the archive's spelling for messages about the
        // member, paths the one on disk.
        std::string dir = "dir" + std::to_string(i / 20) + (i % 2 != 0 ? "\\deep" : "");
        names.push_back(dir + "\\file" + std::to_string(i) + ".txt");
        std::string path = names.back();
        std::replace(path.begin(), path.end(), '\\', '/');
        paths.push_back(path);
        // Sizes grow from 50 to 14813 bytes, so the workers finish at different times, and the
        // index as seed gives each member its own text.
        Bytes data = fixtures::textData(50 + 37 * static_cast<size_t>(i), static_cast<uint32_t>(i));
        fixtures::RawFile& file =
            raw.addFile(pack, names.back(), data, i % 3 == 0 ? METHOD_STORED : METHOD_BZIP2);
        if (damaged.count(i) != 0) {
            // Only the check value is wrong, so the fault shows after all the bytes are decoded,
            // and --keep-damaged has a full-sized file to keep.
            file.header.crc ^= 1;
        }
    }
    raw.finalize();
    put("many.tvx", raw.build());
    fs::create_directory(path("out"));
    std::vector<std::string> args = {"extract", "many.tvx", "-C", "out", "-v", "-j", c.jobs};
    if (c.keepDamaged) {
        args.push_back("--keep-damaged");
    }
    Result run = tvx(args);
    EXPECT_EQ(run.status, 1);

    std::string out;
    std::vector<std::string> named;  // the members that stderr names, in its order
    // Sound members are listed on stdout, damaged ones are not, even when they are kept. On stderr
    // each damaged member is expected twice: first by its name in the archive, for what is wrong
    // with it, then by its path, for what became of the file.
    for (int i = 0; i < count; i++) {
        if (damaged.count(i) == 0) {
            out += "pack 1: " + names[static_cast<size_t>(i)] + "\n";
        } else {
            named.push_back(names[static_cast<size_t>(i)]);
            named.push_back(paths[static_cast<size_t>(i)]);
        }
    }
    EXPECT_EQ(run.out, out);
    std::vector<std::string> seen;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        // Each line is searched for both spellings of each damaged member. The separators differ,
        // so a line about the archive name does not count as one about the path. The leading out/,
        // four characters, is cut off to match paths. The comparison below thus catches messages
        // that are missing, repeated or out of order.
        for (int i : damaged) {
            for (const std::string& name :
                 {names[static_cast<size_t>(i)], "out/" + paths[static_cast<size_t>(i)]}) {
                if (line.find(name + ":") != std::string::npos) {
                    seen.push_back(name.rfind("out/", 0) == 0 ? name.substr(4) : name);
                }
            }
        }
    }
    EXPECT_EQ(seen, named) << run.err;
    const char* verdict = c.keepDamaged ? "kept damaged as --keep-damaged asks"
                                        : "not extracted: nothing is left under its name";
    EXPECT_NE(run.err.find("tvx: out/" + paths[57] + ": " + verdict), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tvx: many.tvx: 4 of 400 files not extracted whole"), std::string::npos)
        << run.err;

    std::map<std::string, std::string> files = filesBelow(path("out"));
    // Without --keep-damaged the four damaged members are absent, 400 - 4 = 396; with it all 400
    // files are there.
    EXPECT_EQ(files.size(), c.keepDamaged ? 400u : 396u);
    for (int i = 0; i < count; i++) {
        bool there = files.count(paths[static_cast<size_t>(i)]) != 0;
        EXPECT_EQ(there, c.keepDamaged || damaged.count(i) == 0) << paths[static_cast<size_t>(i)];
    }
    // Number 398 is the last sound member, as 399 is damaged, and its 14776 bytes are made again
    // from the same size and seed. Were the file absent, the lookup would give an empty string and
    // the comparison would fail.
    Bytes last = fixtures::textData(50 + 37 * 398, 398);
    EXPECT_EQ(files[paths[398]], std::string(last.begin(), last.end()));
    EXPECT_EQ(leftovers(path("out")), std::vector<std::string>{});
}

const OrderCase ORDER_CASES[] = {
    {"OneWorker", "1", false},
    {"ThreeWorkers", "3", false},
    {"EightWorkers", "8", false},
    {"EightWorkersKeepingDamaged", "8", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveOrder, ::testing::ValuesIn(ORDER_CASES),
                         caseName<OrderCase>);

// Names with bytes that steer terminals reach none raw, whatever the command.
class Escapes : public TvxFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(Escapes, NoNameReachesTheTerminalRaw) {
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    // ESC ] 2 ; begins the sequence that sets a terminal's window title, and the byte 0x07 ends
    // it.
    raw.addFile(pack, "a\x1B]2;owned\x07.txt", fixtures::toBytes("x"), METHOD_BZIP2);
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, \x9B would swallow the 31. The byte 0x9B is the one-byte form of ESC [, which
    // starts colour changes among others.
    raw.addFile(pack,
                "csi\x9B"
                "31m.txt",
                fixtures::toBytes("y"), METHOD_BZIP2);
    raw.addFile(pack, "caf\x82.txt", fixtures::toBytes("z"), METHOD_BZIP2);  // 850's é
    raw.finalize();
    put("esc.tvx", raw.build());
    fs::create_directory(path("out"));
    std::vector<std::string> args = {GetParam(), "esc.tvx"};
    if (args[0] == "extract") {
        args.insert(args.end(), {"--pack", "1", "-C", "out"});
    }
    Result run = tvx(args);
    std::string all = run.out + run.err;
    for (char c : all) {
        auto byte = static_cast<unsigned char>(c);
        // Newline is the one control byte allowed. DEL and 0x9B lie above 0x20 and have to be
        // excluded by name. Other bytes from 0x80 up may pass, as the UTF-8 output of list needs
        // them. The cast matters where char is signed, since such bytes would otherwise compare as
        // negative.
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && byte != 0x9B)) << all;
    }
    // The control bytes must appear spelled out as text, which shows that the name was printed in
    // a readable form and not left out.
    EXPECT_NE(all.find("a\\x1B]2;owned\\x07.txt"), std::string::npos) << all;
    if (args[0] == "list") {
        // Names are in the archive's code page: 0x9B is no control there, but 850's ø.
        EXPECT_NE(run.out.find("csi\xC3\xB8"
                               "31m.txt"),
                  std::string::npos)
            << all;
        // Byte 0x82 of the code page comes out as the two UTF-8 bytes C3 A9.
        EXPECT_NE(run.out.find("caf\xC3\xA9.txt"), std::string::npos) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Escapes, ::testing::Values("list", "test", "extract"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Output that cannot be written is a failure, for every command that writes some.
class FullOutput : public TvxFixture,
                   public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FullOutput, IsAFailure) {
    put("src/a.txt", fixtures::textData(10000, 1));
    // The archive is given a script too, so that the script command has something to print.
    ASSERT_EQ(tvx({"create", "a.tvx", "--pack", "1=src", "--script", "src/a.txt"}).status, 0);
    // The shell is there for its redirection. TVX_PATH becomes $0 and the arguments behind it
    // "$@", so they need no quoting of their own, and exec puts tvx in the shell's place, so the
    // status is its own. Writes to /dev/full fail as if the disk were full.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", TVX_PATH};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    Result run = Started(argv, scratch_.path(), {}, dir_.path()).finish();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("tvx: standard output: cannot be written: No space left on device"),
              std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, FullOutput,
                         ::testing::Values(std::vector<std::string>{"list", "a.tvx"},
                                           std::vector<std::string>{"list", "--json", "a.tvx"},
                                           std::vector<std::string>{"test", "a.tvx"},
                                           std::vector<std::string>{"script", "a.tvx"},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"list", "--version"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so the rest is dropped: list --json a.tvx becomes
                             // listjsonatvx. Two commands that differ only in the dropped
                             // characters would get the same name, which is not allowed.
                             std::string name;
                             for (const std::string& arg : info.param) {
                                 for (char c : arg) {
                                     if (std::isalnum(static_cast<unsigned char>(c))) {
                                         name += c;
                                     }
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace tvxtest
