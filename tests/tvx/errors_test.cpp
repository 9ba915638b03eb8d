// tvx's failures: clear messages, the right exit status, nothing left half written; what
// `test` catches in damaged members; extraction that stays below its directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/tvx/tvx_fixture.h"

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::RawArchive;

namespace tvxtest {
namespace {

// GoogleTest finds its printer for the cases here.
using tvxtest::PrintTo;

// pack 1: a.txt and sub\b.txt, bzip2, with a script.
RawArchive soundArchive() {
    // The callers depend on the order of the two files: index 0 is a.txt and index 1 is sub\b.txt,
    // the one they damage. finalize() comes after the script and both files are in; a caller that
    // adds something later, such as a stub, calls it again before build().
    RawArchive raw;
    raw.setScript("<script/>");
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "a.txt", fixtures::toBytes("alpha\n"), METHOD_BZIP2);
    raw.addFile(pack, "sub\\b.txt", fixtures::textData(3000, 1), METHOD_BZIP2);
    raw.finalize();
    return raw;
}

// Together they make a name too long for the archive although neither part is: 200 + 1 for the
// backslash + 60 = 261 characters, and 255 fit. They must stay above ERROR_CASES, whose
// initializers read them, because objects at namespace scope are initialized in the order of their
// definitions.
const std::string LONG_DIR(200, 'd');
const std::string LONG_FILE(60, 'f');

// Lays out one directory with an input for each kind of failure: source trees that `create` must
// refuse, stubs real and false, and archives sound, cut and broken. SetUp() builds it anew for
// each test, so a case may write into it without disturbing the next. A file or directory renamed
// here must be renamed in the ERROR_CASES that use it too, since they quote the names in arguments
// and messages.
class ErrorFixture : public TvxFixture {
  protected:
    void SetUp() override {
        TvxFixture::SetUp();
        put("src/a.txt", fixtures::toBytes("a"));
        put("src/sub/b.txt", fixtures::toBytes("b"));
        put("long/" + LONG_DIR + "/" + LONG_FILE, {});
        // This name and the next three are legal on the host but not in an archive for OS/2, so
        // the refusal has to come from tvx and not from the file system.
        put("colon/a:b", {});
        put("pipe/a|b", {});
        // The hexadecimal escape ends at the z because z is no hexadecimal digit; a letter from a
        // to f in its place would be read as part of the character's value.
        put("ctrl/a\x01z", {});
        put("backslash/a\\b", {});
        // Both files can exist side by side only where the file system tells upper from lower
        // case. Elsewhere the second put() would write over the first and CaseClash would find
        // nothing to report.
        put("case/A.txt", {});
        put("case/a.txt", {});
        // A tree with a directory but no file in it, so that NoFiles shows that directories alone
        // do not make a pack.
        fs::create_directories(path("empty/inner"));
        // The target of the extractions. It has to exist even for cases that do not extract,
        // because expectNothingLeftBehind() calls fs::is_empty() on it, which throws for a missing
        // path.
        fs::create_directory(path("out"));
        putStub("stub.exe", 100, 2);
        put("notstub.exe", fixtures::randomData(100, 2));
        // 70000 bytes are more than the 65535 that a script may have.
        put("big-script.txt", fixtures::textData(70000, 3));
        put("notarchive.tvx", fixtures::textData(5000, 4));

        // One archive serves for several files, and the order counts: the sound bytes are taken
        // first, then the record of the second file is spoilt and the archive is built again.
        // Damage done before the first build() would end up in good.tvx as well.
        RawArchive raw = soundArchive();
        Bytes good = raw.build();
        put("good.tvx", good);
        put("a|b.tvx", good);
        // The first half of the sound archive: its header is still there at offset 0, but what
        // follows ends too early. That is why the messages speak of an archive cut short and not
        // of a file without one.
        put("cut.tvx", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
        // Index 1 is the second file of the pack, hence "file 2 of 2" in the messages expected for
        // broken.tvx. The first record stays sound, so a reader has to follow the chain to meet
        // the damage.
        raw.packs[0].files[1].header.magic = 0;
        put("broken.tvx", raw.build());
        // soundArchive() has finalized the archive without a stub, so finalize() runs a second
        // time once the stub is set. The result is a stub with an archive behind it, which `create
        // --stub` must refuse as a stub.
        fixtures::RawArchive selfExtracting = soundArchive();
        selfExtracting.stub = fixtures::readFile(path("stub.exe"));
        selfExtracting.finalize();
        put("setup.exe", selfExtracting.build());
        fs::create_directory(path("outdir"));
    }

    // No output and no temporary file of one anywhere in the test's directory.
    void expectNothingLeftBehind() {
        // These two names are the outputs that the cases ask for. A new case that writes to
        // another name inside the directory is not covered by these two checks, only by the search
        // for ".partial" below.
        EXPECT_FALSE(fs::exists(path("o.tvx")));
        EXPECT_FALSE(fs::exists(path("o.exe")));
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
                << entry.path();
        }
        // `out` must be empty because a failed extraction in these cases may not write even one
        // member; `outdir` because it is given where a file name is expected and nothing may be
        // put into it instead.
        EXPECT_TRUE(fs::is_empty(path("out")));
        EXPECT_TRUE(fs::is_empty(path("outdir")));
    }
};

// One command line and the failure it must end in. As `env` has a default, a case can leave it
// out.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // part of standard error
    // Settings handed to tvx together with the arguments, each written NAME=VALUE as in the drive
    // map test below.
    std::vector<std::string> env = {};
};

// Joins the prepared directory with the parameter, so that SetUp() has run in full before each
// case starts its command.
class Errors : public ErrorFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, ReportTheFileAndWhatWentWrong) {
    const ErrorCase& c = GetParam();
    Result run = tvx(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    // rfind() with position 0 can match only at the very start, so this demands that the output
    // begins with "tvx"; c.message may stand anywhere in it.
    EXPECT_EQ(run.err.rfind("tvx", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.status == 2) {
        // Every usage error in one style: "tvx[ COMMAND]: SUBJECT: what", then where to look.
        size_t end = run.err.find('\n');
        // Has to stop the test here: npos + 1 wraps to 0, and the next check would then look at
        // the first line instead of the second.
        ASSERT_NE(end, std::string::npos) << run.err;
        EXPECT_EQ(run.err.substr(end + 1).rfind("Run 'tvx", 0), 0u) << run.err;
        const std::string tail = "--help' for more information.\n";
        // Compares the very end of the output, newline included, so nothing may be printed after
        // the pointer to the help. Together with the check before it this fits "Run 'tvx create
        // --help' for more information." as well as the form without a command.
        EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
    }
    expectNothingLeftBehind();
}

// Status 1 stands for a command that was understood but failed, status 2 for a command line that
// is wrong in itself. Several values lie just past a limit: 32768 for a pack number that ends at
// 32767, 1025 for at most 1024 threads, and a prefix of 250 + 1 characters that with the 5 of
// a.txt makes 256. In NegativePackValueIsNoOption the complaint must be about --exlude, which
// shows that -5=src was taken as the value of --pack although it begins with a dash.
const ErrorCase ERROR_CASES[] = {
    // create: names the format or OS/2 cannot hold.
    {"NameOver255",
     {"create", "o.tvx", "--pack", "1=long"},
     1,
     "tvx: long/" + LONG_DIR + "/" + LONG_FILE +
         ": its name in the archive has 261 characters; at most 255 fit"},
    {"NameOver255WithPrefix",
     {"create", "o.tvx", "--pack", "1=src", "--prefix", std::string(250, 'p') + "\\"},
     1,
     "tvx: src/a.txt: its name in the archive has 5 characters, 256 with the path prefix"},
    {"Colon",
     {"create", "o.tvx", "--pack", "1=colon"},
     1,
     "tvx: colon/a:b: the name contains ':', a character OS/2 file systems refuse"},
    {"Pipe", {"create", "o.tvx", "--pack", "1=pipe"}, 1, "tvx: pipe/a|b: the name contains '|'"},
    {"ControlCharacter",
     {"create", "o.tvx", "--pack", "1=ctrl"},
     1,
     "the name contains the control character 0x01"},
    {"Backslash",
     {"create", "o.tvx", "--pack", "1=backslash"},
     1,
     "tvx: backslash/a\\b: the name contains a backslash"},
    {"CaseClash",
     {"create", "o.tvx", "--pack", "1=case"},
     1,
     "tvx: case/a.txt: its name differs only in case from that of case/A.txt"},
    {"NoFiles", {"create", "o.tvx", "--pack", "1=empty"}, 1, "tvx: empty: no files for pack 1"},
    {"MissingDir", {"create", "o.tvx", "--pack", "1=nodir"}, 1, "tvx: nodir: no such directory"},
    {"PackNotANumber",
     {"create", "o.tvx", "--pack", "x=src"},
     2,
     "tvx create: --pack x=src: the pack number must be a whole number from -32768 to 32767"},
    {"PackNotANumberWithADirectory",
     {"create", "o.tvx", "--pack", "abc=d1"},
     2,
     "tvx create: --pack abc=d1: the pack number must be"},
    {"PackOutOfRange",
     {"create", "o.tvx", "--pack", "32768=src"},
     2,
     "tvx create: --pack 32768=src: the pack number must be"},
    {"PackWithoutDir",
     {"create", "o.tvx", "--pack", "1"},
     2,
     "tvx create: --pack 1: expected NUMBER=DIR"},
    {"PackTwice",
     {"create", "o.tvx", "--pack", "1=src", "--pack", "1=colon"},
     2,
     "tvx create: --pack 1=colon: pack 1 is given twice"},
    {"UnknownMethod",
     {"create", "o.tvx", "--pack", "1=src", "--method", "fast"},
     2,
     "tvx create: --method fast: expected auto, bzip2 or stored"},
    {"StoredAgainstMethod",
     {"create", "o.tvx", "--pack", "1=src", "--stored", "--method", "bzip2"},
     2,
     "tvx create: --stored: it contradicts --method bzip2"},
    {"PrefixOutside",
     {"create", "o.tvx", "--pack", "1=src", "--prefix", "..\\up\\"},
     2,
     "tvx create: --prefix ..\\up\\: the prefix leads out of the directory of extraction"},
    {"OutputIsADirectory",
     {"create", "outdir", "--pack", "1=src"},
     1,
     "tvx: outdir: is a directory; give the archive's file name"},
    {"StubNotOurs",
     {"create", "o.exe", "--pack", "1=src", "--stub", "notstub.exe"},
     1,
     "tvx: notstub.exe: not a Tolvex stub: it does not carry the stub's module description"},
    {"StubAlreadySelfExtracting",
     {"create", "o.exe", "--pack", "1=src", "--stub", "setup.exe"},
     1,
     "tvx: setup.exe: a self-extracting file already"},
    {"SfxStubNotOurs",
     {"sfx", "--stub", "notstub.exe", "good.tvx", "o.exe"},
     1,
     "tvx: notstub.exe: not a Tolvex stub"},
    {"SfxOutputIsADirectory",
     {"sfx", "--stub", "stub.exe", "good.tvx", "outdir"},
     1,
     "tvx: outdir: is a directory"},
    {"ScriptTooLarge",
     {"create", "o.tvx", "--pack", "1=src", "--script", "big-script.txt"},
     1,
     "tvx: big-script.txt: a script must have at most 65535 bytes"},
    {"OutputCannotBeCreated",
     {"create", "nodir/o.tvx", "--pack", "1=src"},
     1,
     "tvx: nodir/o.tvx: not written: cannot create nodir/o.tvx."},
    {"StubMissing",
     {"create", "o.exe", "--pack", "1=src", "--stub", "nostub"},
     1,
     "tvx: nostub: no such file"},
    // Archives that are missing, damaged or out of the host's reach.
    {"ListMissing", {"list", "none.tvx"}, 1, "tvx: none.tvx: no such file"},
    {"ListNotAnArchive",
     {"list", "notarchive.tvx"},
     1,
     "tvx: notarchive.tvx: holds no Tolvex archive (no archive header in it)"},
    {"ListABareStub", {"list", "stub.exe"}, 1, "tvx: stub.exe: a stub with no archive appended"},
    {"ListTheBuiltStub", {"list", OS2STUB_PATH}, 1, ": a stub with no archive appended"},
    {"ListCutShort", {"list", "cut.tvx"}, 1, "tvx: cut.tvx: the archive is cut short at offset "},
    {"ListBrokenChain",
     {"list", "broken.tvx"},
     1,
     "tvx: broken.tvx: pack 1, file 2 of 2 at offset"},
    {"TestBrokenChain", {"test", "broken.tvx"}, 1, "not a file record: damaged archive"},
    {"TestCutShort",
     {"test", "cut.tvx"},
     1,
     "tvx: cut.tvx: the archive is cut short: its header stands at offset 0"},
    {"ExtractBrokenChain",
     {"extract", "broken.tvx", "--pack", "1", "-C", "out"},
     1,
     "not a file record: damaged archive; nothing extracted"},
    {"ExtractNotAnArchive",
     {"extract", "notarchive.tvx", "--pack", "1", "-C", "out"},
     1,
     "tvx: notarchive.tvx: holds no Tolvex archive"},
    {"ExtractNoSuchPack",
     {"extract", "good.tvx", "--pack", "9", "-C", "out"},
     1,
     "tvx: good.tvx: no pack 9: no pack has the requested number (ARCERR_NO_PACK, 15019)"},
    {"ExtractBadPack",
     {"extract", "good.tvx", "--pack", "one", "-C", "out"},
     2,
     "tvx extract: --pack one: the pack number must be"},
    {"ExtractNoMemberMatches",
     {"extract", "good.tvx", "--pack", "1", "-C", "out", "nothing\\*"},
     1,
     "tvx: good.tvx: no member matches nothing\\*"},
    {"ExtractIntoAFile",
     {"extract", "good.tvx", "--pack", "1", "-C", "notarchive.tvx"},
     1,
     "tvx: notarchive.tvx: not a directory"},
    {"ExtractBelowAFile",
     {"extract", "good.tvx", "--pack", "1", "-C", "notarchive.tvx/sub"},
     1,
     "tvx: notarchive.tvx/sub: cannot be made: Not a directory"},
    {"ScriptNotAnArchive",
     {"script", "notarchive.tvx"},
     1,
     "tvx: notarchive.tvx: holds no Tolvex archive"},
    {"SfxStubMissing",
     {"sfx", "--stub", "nostub", "good.tvx", "o.exe"},
     1,
     "tvx: nostub: no such file"},
    {"SfxBrokenChain",
     {"sfx", "--stub", "stub.exe", "broken.tvx", "o.exe"},
     1,
     "tvx: broken.tvx: pack 1, file 2 of 2"},
    // Usage errors: every one exits with 2 and names the option at fault.
    {"NoCommand", {}, 2, "tvx: a command is required: create, sfx, list, test, extract or script"},
    {"UnknownCommand", {"frobnicate"}, 2, "tvx: frobnicate: unknown command; did you mean"},
    {"MisspeltCommand", {"extarct", "good.tvx"}, 2, "did you mean 'extract'?"},
    {"UnknownTopLevelOption",
     {"--verison"},
     2,
     "tvx: --verison: unknown option; did you mean "
     "'--version'?"},
    {"CreateWithoutPack",
     {"create", "o.tvx"},
     2,
     "tvx create: --pack: missing\nRun 'tvx create --help'"},
    {"ListTwoArchives",
     {"list", "good.tvx", "b.tvx"},
     2,
     "tvx list: b.tvx: not expected (more arguments than the command takes)\nRun 'tvx list "
     "--help'"},
    {"ExtractPackWithoutNumber",
     {"extract", "good.tvx", "--pack"},
     2,
     "tvx extract: --pack: a value is missing"},
    {"JobsBeforeACommandWithoutThreads",
     {"-j", "2", "list", "good.tvx"},
     2,
     "tvx list: -j: list has no threads to set"},
    {"JobsTwice",
     {"-j", "2", "test", "good.tvx", "-j", "3"},
     2,
     "tvx test: -j 3: given twice (also -j 2 before the command)"},
    {"UnknownOptionBeforeTheCommand",
     {"-j", "2", "--frob", "test", "good.tvx"},
     2,
     "tvx: --frob: unknown option; did you mean"},
    {"ExtractPackAndAll",
     {"extract", "good.tvx", "--pack", "1", "--all"},
     2,
     "tvx extract: --all: it contradicts --pack 1"},
    {"OverwriteAndSkip",
     {"extract", "good.tvx", "--pack", "1", "--overwrite", "--skip-existing"},
     2,
     "tvx extract: --overwrite: it contradicts --skip-existing"},
    {"QuietAndVerbose", {"list", "good.tvx", "-q", "-v"}, 2, "tvx list: --quiet: it contradicts"},
    {"UnknownOption",
     {"list", "--frob", "good.tvx"},
     2,
     "tvx list: --frob: unknown option; did you mean '--"},
    {"MisspeltCreateOption",
     {"create", "o.tvx", "--pack", "1=src", "--stord"},
     2,
     "tvx create: --stord: unknown option; did you mean '--stored'?"},
    {"MisspeltExtractOption",
     {"extract", "good.tvx", "--pack", "1", "--overwirte"},
     2,
     "tvx extract: --overwirte: unknown option; did you mean '--overwrite'?"},
    {"MisspeltSkip",
     {"extract", "good.tvx", "--pack", "1", "--skip-exist"},
     2,
     "did you mean '--skip-existing'?"},
    {"NoThreads",
     {"test", "good.tvx", "-j", "0"},
     2,
     "tvx test: -j 0: the number of threads must be a whole number from 1 to 1024"},
    {"ThreadsNotANumber",
     {"extract", "good.tvx", "--pack", "1", "--jobs", "many"},
     2,
     "tvx extract: -j many: the number of threads must be a whole number"},
    {"TooManyThreads",
     {"create", "o.tvx", "--pack", "1=src", "-j", "1025"},
     2,
     "tvx create: -j 1025: the number of threads must be a whole number"},
    {"NoThreadsForSfx",
     {"sfx", "--stub", "stub.exe", "good.tvx", "o.exe", "-j", "4"},
     2,
     "tvx sfx: -j: sfx has no threads to set"},
    {"MisspeltListOption", {"list", "good.tvx", "--jsno"}, 2, "did you mean '--json'?"},
    {"MisspeltTestOption", {"test", "good.tvx", "--quite"}, 2, "did you mean '--quiet'?"},
    {"MisspeltSfxOption",
     {"sfx", "--stbu", "stub.exe", "good.tvx", "o.exe"},
     2,
     "tvx sfx: --stbu: unknown option; did you mean '--stub'?"},
    {"MisspeltScriptOption", {"script", "good.tvx", "--verbos"}, 2, "did you mean '--verbose'?"},
    {"NegativePackValueIsNoOption",
     {"create", "o.tvx", "--pack", "-5=src", "--exlude", "x"},
     2,
     "--exlude: unknown option; did you mean '--exclude'?"},
    {"ExtraArgument", {"list", "good.tvx", "more"}, 2, "more"},
    {"SfxWithoutOutput", {"sfx", "good.tvx"}, 2, "tvx sfx: OUT: missing"},
};

// GoogleTest builds the full test names from what caseName returns, so these must be unique within
// the suite and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Errors, ::testing::ValuesIn(ERROR_CASES), caseName<ErrorCase>);

// tvx reads and writes native files: the drive map a user keeps for the stub, which maps no
// drive onto this directory, and names OS/2 refuses in the archive's own path change
// nothing.
TEST_F(ErrorFixture, ArchivesOnAnyPathWhateverTheDriveMapSays) {
    const std::vector<std::string> driveMap = {"OS2_DRIVE_C=/proc"};
    const std::vector<std::vector<std::string>> commands = {
        {"create", "o.tvx", "--pack", "1=src"},
        {"list", "o.tvx"},
        {"test", "o.tvx"},
        {"list", "good.tvx"},
        {"test", "good.tvx"},
        {"script", "good.tvx"},
        {"list", "a|b.tvx"},
        {"extract", "good.tvx", "--pack", "1", "-C", "out"},
    };
    // Standard error must be empty as well as the status 0, so a mere warning about the drive map
    // or the '|' in a name would fail the test too. Both o.tvx and good.tvx hold an a.txt, which
    // is why one check does for each `list`.
    for (const auto& args : commands) {
        Result run = tvx(args, driveMap);
        EXPECT_EQ(run.status, 0) << args[0] << " " << args[1] << ": " << run.err;
        EXPECT_EQ(run.err, "") << args[0] << " " << args[1];
        if (args[0] == "list") {
            EXPECT_NE(run.out.find("a.txt"), std::string::npos) << args[1] << ": " << run.out;
        }
    }
    // The member is called sub\b.txt in the archive; its backslash has to become a directory on
    // the host.
    EXPECT_TRUE(fs::exists(path("out/sub/b.txt")));
}

// `test` on one member changed from a sound archive.
struct DamageCase {
    const char* name;
    // Called after the two standard members are in and before finalize(). It may change them or
    // add others.
    std::function<void(RawArchive&)> damage;
    int status;
    // Text with a status of 0 means a warning: `test` reports something but still succeeds.
    std::string message;  // "" for no output at all on standard error
};

// Built on TvxFixture directly, since its one archive, t.tvx, is made in the test itself and the
// tree of ErrorFixture is not needed.
class TestCommand : public TvxFixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(TestCommand, CatchesDamagedMembers) {
    const DamageCase& c = GetParam();
    // The damage functions count on this layout: pack 0 in the list holds small.txt at index 0,
    // packed with bzip2 from 5000 bytes, and stored.bin at index 1 with 3000 bytes kept as they
    // are. The numbers return in the expected messages, for example a size raised by one gives
    // 5000 against 5001.
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "small.txt", fixtures::textData(5000, 1), METHOD_BZIP2);
    raw.addFile(pack, "stored.bin", fixtures::randomData(3000, 2), METHOD_STORED);
    c.damage(raw);
    raw.finalize();
    put("t.tvx", raw.build());

    Result run = tvx({"test", "t.tvx"});
    EXPECT_EQ(run.status, c.status) << run.err;
    // An empty message needs a branch of its own, because find("") succeeds in any text and would
    // let unexpected output pass.
    if (c.message.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// Returns a reference, so that a change made through it lands in the archive that is about to be
// built.
fixtures::RawFile& member(RawArchive& raw, size_t index) {
    return raw.packs[0].files[index];
}

// Appends a third member and leaves the two standard ones alone. The reference it returns lets a
// case spoil the check value in the same expression.
fixtures::RawFile& addLarge(RawArchive& raw, size_t size) {
    return raw.addFile(raw.packs[0], "large.bin", fixtures::textData(size, 3), METHOD_BZIP2);
}

// Flipping the lowest bit of a check value is enough to make it wrong, while setting it to 0 means
// that there is none to compare. The two sizes around 900000 pin down the limit: with 900000 bytes
// a mismatch is an error and the status 1, with 900001 it is a warning and the status 0. The Bomb
// case announces 100 bytes for data that yields 5000, and `test` must stop at the announced size
// instead of unpacking the rest.
const DamageCase DAMAGE_CASES[] = {
    {"Sound", [](RawArchive&) {}, 0, ""},
    {"CrcMismatch", [](RawArchive& r) { member(r, 0).header.crc ^= 1; }, 1,
     "tvx: t.tvx: pack 1: small.txt: check value"},
    {"CrcZeroIsNoCheckValue", [](RawArchive& r) { member(r, 0).header.crc = 0; }, 0, ""},
    {"CrcMismatchOver900000IsAWarning", [](RawArchive& r) { addLarge(r, 900001).header.crc ^= 1; },
     0, "tvx: t.tvx: pack 1: large.bin: warning: check value"},
    {"CrcMismatchAt900000", [](RawArchive& r) { addLarge(r, 900000).header.crc ^= 1; }, 1,
     "large.bin: check value"},
    // tvx's own writer puts the register in every member: a mismatch fails at every size.
    {"CrcMismatchOver900000InAnArchiveOfTvx",
     [](RawArchive& r) {
         // The only difference from the case before the last one: same size, same flipped bit, but
         // with this creator text the mismatch turns from a warning into an error.
         std::strcpy(r.header.creatorText, "tvx 1.0.13");
         addLarge(r, 900001).header.crc ^= 1;
     },
     1, "tvx: t.tvx: pack 1: large.bin: check value"},
    {"StoredCheckValue",
     [](RawArchive& r) {
         Bytes& data = member(r, 1).data;
         // The check value must be computed before the byte is changed. The other way round it
         // would match the changed data and the case would pass without an error.
         member(r, 1).header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, data.data(), data.size());
         data[1000] ^= 0x04;
     },
     1, "tvx: t.tvx: pack 1: stored.bin: check value"},
    {"StoredWithItsCheckValue",
     [](RawArchive& r) {
         Bytes& data = member(r, 1).data;
         // The counterpart of the case above, with the same computation but untouched data. It
         // shows that the error there comes from the changed bit and not from the way the value is
         // computed.
         member(r, 1).header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, data.data(), data.size());
     },
     0, ""},
    {"EmptyBzip2Member", [](RawArchive& r) { r.addFile(r.packs[0], "empty", {}, METHOD_BZIP2); }, 0,
     ""},
    {"SizeMismatch", [](RawArchive& r) { member(r, 0).header.unpackedSize += 1; }, 1,
     "small.txt: decompresses to 5000 bytes, but its size says 5001"},
    {"StoredSizeMismatch", [](RawArchive& r) { member(r, 1).header.unpackedSize = 2999; }, 1,
     "stored.bin: stored with 3000 bytes, but its size says 2999"},
    // The first block's check value: the block decodes whole, then fails its check.
    {"DamagedStream", [](RawArchive& r) { member(r, 0).data[10] ^= 0xFF; }, 1,
     "small.txt: bzip2 data damaged (data damaged after 5000 bytes)"},
    {"StreamCutShort",
     [](RawArchive& r) { member(r, 0).data.resize(member(r, 0).data.size() / 2); }, 1,
     "small.txt: bzip2 stream cut short after"},
    {"Bomb", [](RawArchive& r) { member(r, 0).header.unpackedSize = 100; }, 1,
     "small.txt: decompresses to more than its size of 100 bytes: stopped there"},
    {"NameLeadingOut",
     [](RawArchive& r) { r.addFile(r.packs[0], "..\\EVIL", fixtures::toBytes("x"), METHOD_BZIP2); },
     1,
     "tvx: t.tvx: pack 1: ..\\EVIL: leads out of the directory of extraction; extraction "
     "refuses it"},
    {"NameWithAnEscape",
     [](RawArchive& r) {
         // The raw control characters go into the archive, but the message must show them written
         // out as \x1B and \x07, so that a name from an archive cannot steer the terminal it is
         // printed on. The complaint itself names the first of the two.
         r.addFile(r.packs[0], "a\x1B]0;owned\x07", fixtures::toBytes("x"), METHOD_BZIP2);
     },
     1, "pack 1: a\\x1B]0;owned\\x07: the name holds the control character 0x1B"},
    {"UnknownMethod", [](RawArchive& r) { member(r, 1).header.method = 7; }, 1,
     "stored.bin: unknown compression method 7"},
    {"BytesBehindTheStream",
     [](RawArchive& r) { member(r, 0).data.resize(member(r, 0).data.size() + 10, 0); }, 0,
     "small.txt: warning: 10 packed bytes behind the end of its bzip2 stream"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TestCommand, ::testing::ValuesIn(DAMAGE_CASES),
                         caseName<DamageCase>);

// Extraction of good.tvx (a.txt, sub\b.txt) into `out` arranged to lure it elsewhere.
struct LureCase {
    // Used only for SCOPED_TRACE, so unlike the names of the parameterized cases it may contain
    // spaces.
    const char* name;
    std::function<void(const std::string& dir)> arrange;  // the test's directory
    std::string message;
};

TEST_F(ErrorFixture, ExtractNeverWritesThroughLinks) {
    const LureCase cases[] = {
        {"directory link",
         [](const std::string& dir) {
             // The link's target is relative to the directory that holds the link: ../elsewhere
             // seen from out/ is the directory made here, next to out/. A writer that followed
             // out/sub would put b.txt there.
             fs::create_directory(dir + "/elsewhere");
             fs::create_directory_symlink("../elsewhere", dir + "/out/sub");
         },
         "tvx: out/sub: a symbolic link: tvx does not extract through it"},
        {"file link",
         [](const std::string& dir) { fs::create_symlink("../victim", dir + "/out/a.txt"); },
         "tvx: out/a.txt: a symbolic link: not replaced"},
        {"directory in the way",
         [](const std::string& dir) { fs::create_directories(dir + "/out/a.txt"); },
         "tvx: out/a.txt: a directory is in the way of the file a.txt"},
        {"file in the way of a directory",
         [](const std::string& dir) { fs::copy_file(dir + "/victim", dir + "/out/sub"); },
         "tvx: out/sub: not a directory, but sub/b.txt needs one here"},
    };
    for (const LureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from an empty `out`. A link left from the round before would produce
        // its message again, and making a link or a copy under a name already taken throws.
        // remove_all() deletes a link itself and not what it points to.
        fs::remove_all(path("out"));
        fs::remove_all(path("elsewhere"));
        fs::create_directory(path("out"));
        // Written before arrange(), as one case copies this file into `out` and another points a
        // link at it.
        put("victim", fixtures::toBytes("keep me"));
        c.arrange(dir_.path());

        // Even with --overwrite.
        Result run = tvx({"extract", "good.tvx", "--pack", "1", "-C", "out", "--overwrite"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("tvx: good.tvx: nothing extracted"), std::string::npos);
        // With the file link in place, a writer that followed out/a.txt would have replaced this
        // text.
        EXPECT_EQ(fixtures::readFile(path("victim")), fixtures::toBytes("keep me"));
        // Nothing at all is extracted, not even the file that could be.
        EXPECT_FALSE(fs::exists(path("elsewhere/b.txt")));
        EXPECT_FALSE(fs::exists(path("out/sub/b.txt")));
        // is_regular_file() follows links, so for the file link it looks at the victim, and the
        // comparison then proves that it did not receive a.txt's text. For a directory or a
        // missing file the first half already holds and nothing is read.
        EXPECT_TRUE(!fs::is_regular_file(path("out/a.txt")) ||
                    fixtures::readFile(path("out/a.txt")) != fixtures::toBytes("alpha\n"));
    }
}

// One harmless member stands beside two that must be refused. Both refusals have to be reported in
// the same run, and inside.txt may not be extracted either, which the empty `out` proves.
TEST_F(ErrorFixture, ExtractRefusesNamesTheReaderWouldSkip) {
    RawArchive raw;
    fixtures::RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "inside.txt", fixtures::toBytes("in"), METHOD_STORED);
    raw.addFile(pack, "..\\outside.txt", fixtures::toBytes("out"), METHOD_STORED);
    raw.addFile(pack, "a|b", fixtures::toBytes("bar"), METHOD_STORED);
    raw.finalize();
    put("escape.tvx", raw.build());

    Result run = tvx({"extract", "escape.tvx", "--pack", "1", "-C", "out"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tvx: escape.tvx: pack 1: ..\\outside.txt: leads out of the "
                           "directory of extraction (--exclude it to extract the rest)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tvx: escape.tvx: pack 1: a|b: the name holds '|', a character OS/2 "
                           "file systems refuse"),
              std::string::npos)
        << run.err;
    // Where ..\outside.txt would land if it were followed: one level above `out`, in the test's
    // own directory.
    EXPECT_FALSE(fs::exists(path("outside.txt")));
    EXPECT_TRUE(fs::is_empty(path("out")));
}

TEST_F(ErrorFixture, ExtractDirectoriesMatchWithoutRegardToCase) {
    // The archive says sub, the disk already has SUB. The member has to go into the existing
    // directory, and no second one may appear beside it; the last check can tell the two apart
    // only on a file system that respects case.
    fs::create_directory(path("out/SUB"));
    Result run = tvx({"extract", "good.tvx", "--pack", "1", "-C", "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fixtures::readFile(path("out/SUB/b.txt")), fixtures::textData(3000, 1));
    EXPECT_FALSE(fs::exists(path("out/sub")));
}

TEST_F(ErrorFixture, ExtractDamagedDataLeavesNothingUnderItsName) {
    RawArchive raw = soundArchive();
    // A bzip2 stream opens with 4 bytes of header and 6 bytes of block signature, so index 10 is
    // the first byte of the block's check value. Inverting it leaves the compressed data intact,
    // and the fault shows only once the block has been decoded.
    raw.packs[0].files[1].data[10] ^= 0xFF;  // the first block's check value
    put("damaged.tvx", raw.build());

    Result run = tvx({"extract", "damaged.tvx", "--pack", "1", "-C", "out"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tvx: damaged.tvx: pack 1: sub\\b.txt: bzip2 data damaged (data "
                           "damaged after "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tvx: out/sub/b.txt: not extracted: nothing is left under its name"),
              std::string::npos)
        << run.err;
    // Unlike a refused name or a broken chain, this damage comes to light while files are being
    // unpacked. The sound a.txt is therefore kept, and only the damaged one of the two is missing.
    EXPECT_NE(run.err.find("tvx: damaged.tvx: 1 of 2 files not extracted whole"),
              std::string::npos);
    EXPECT_EQ(fixtures::readFile(path("out/a.txt")), fixtures::toBytes("alpha\n"));
    EXPECT_FALSE(fs::exists(path("out/sub/b.txt")));
    // Counts the entries of out/sub: the directory itself must remain, as the iterator throws on a
    // missing one, but neither b.txt nor a temporary file may be in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out/sub")), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace tvxtest
