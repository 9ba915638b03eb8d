// The user profile: lookups, changes that leave every other byte alone, concurrent writers,
// the file's location and the trace.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/os2.h"
#include "host/posix/paths.h"
#include "host/posix/profile.h"
#include "host/posix/testing.h"
#include "tests/host/ipc_fixture.h"

namespace {

using ipctest::readFile;
using ipctest::ScopedEnv;
using ipctest::TempDir;
using ipctest::writeFile;

// Gives each test a temporary directory and points USER_INI and OS2_TRACE into it, so the Prf
// calls work on a profile of their own. The file itself is not created here: a test that needs
// content writes it first, and one that does not starts without a profile. Tests can override the
// variables with further ScopedEnv objects in narrower scopes.
class ProfileTest : public ::testing::Test {
  protected:
    std::string query(PCSZ app, PCSZ key, PCSZ def = "", ULONG size = 260,
                      ULONG* copied = nullptr) {
        char buffer[300];
        // Filling with a visible letter makes bytes that were counted but not written show up in
        // the comparison.
        std::memset(buffer, 'x', sizeof buffer);
        ULONG got = PrfQueryProfileString(HINI_USERPROFILE, app, key, def, buffer, size);
        if (copied != nullptr) {
            *copied = got;
        }
        return got == 0 ? std::string("<none>") : std::string(buffer, got - 1);
    }

    // Members are built in the order they are declared: the paths need the directory, and the two
    // environment settings need the paths.
    TempDir dir;
    std::string ini = dir / "OS2.INI";
    std::string trace = dir / "trace.jsonl";
    ScopedEnv userIni{"USER_INI", ini};
    ScopedEnv traceSetting{"OS2_TRACE", trace};
};

TEST_F(ProfileTest, MissingFileIsAnEmptyProfile) {
    ULONG copied = 0;
    EXPECT_EQ(query("Tolvex", "Path", "", 260, &copied), "");
    EXPECT_EQ(copied, 1u);
    EXPECT_EQ(query("Tolvex", "Path", "fallback", 260, &copied), "fallback");
    // The default counts like a stored value: eight characters of "fallback" and the terminating
    // zero.
    EXPECT_EQ(copied, 9u);
    // Without a default there is nothing to copy, so the count is 0 and not 1; copied merely
    // serves as four writable bytes here.
    EXPECT_EQ(PrfQueryProfileString(HINI_USERPROFILE, "Tolvex", "Path", nullptr, &copied, 4), 0u);
    // Deleting from a missing profile succeeds and creates nothing.
    EXPECT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", nullptr), TRUE);
    EXPECT_FALSE(ipctest::exists(ini));
}

TEST_F(ProfileTest, ValueIsTheRestOfItsLineTruncatedToTheBuffer) {
    // The blanks around the value matter: what follows the equals sign up to the line end belongs
    // to it, so both must come back.
    writeFile(ini, "[Tolvex]\nPath= D:\\APPS\\INST\\ \n[Other]\nPath=elsewhere\n");
    ULONG copied = 0;
    EXPECT_EQ(query("Tolvex", "Path", "", 260, &copied), " D:\\APPS\\INST\\ ");
    // Fifteen characters, including the two blanks, and the terminating zero.
    EXPECT_EQ(copied, 16u);
    // A buffer of 4 holds three characters and the terminator. The count is what was copied, not
    // the full length, so a caller cannot learn from it how much was cut.
    EXPECT_EQ(query("Tolvex", "Path", "", 4, &copied), " D:");
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(query("Tolvex", "Path", "", 1, &copied), "");
    EXPECT_EQ(copied, 1u);
    EXPECT_EQ(query("Other", "Path"), "elsewhere");
    EXPECT_EQ(query("tolvex", "Path", "none"), "none");  // names compared exactly
    EXPECT_EQ(query("Tolvex", "path", "none"), "none");
    // An unknown profile handle yields 0 even though a default is given.
    EXPECT_EQ(PrfQueryProfileString(0x1234, "Tolvex", "Path", "", &copied, 4), 0u);
}

// A null key asks for the key names of an application, and a null application for the application
// names. The result is a run of zero-terminated names closed by one more zero, so the comparisons
// build their strings with explicit lengths.
TEST_F(ProfileTest, ListsApplicationsAndKeys) {
    writeFile(ini, "[A]\nk1=1\nk2=2\n[Empty]\n[B]\nk=3\n[A]\nk3=4\n");
    char buffer[64];
    ULONG got = PrfQueryProfileString(HINI_USERPROFILE, nullptr, nullptr, "", buffer, 64);
    // A is listed once although it has two sections, and Empty is left out because it has no keys:
    // two names of two bytes each and the closing zero make 5.
    EXPECT_EQ(std::string(buffer, got), std::string("A\0B\0\0", 5));
    got = PrfQueryProfileString(HINI_USERPROFILE, "A", nullptr, "", buffer, 64);
    // Keys from both sections named A are joined in file order: three names of three bytes each,
    // plus the closing zero, make 10.
    EXPECT_EQ(std::string(buffer, got), std::string("k1\0k2\0k3\0\0", 10));
    got = PrfQueryProfileString(HINI_USERPROFILE, "A", nullptr, "", buffer, 4);
    // Four bytes take k1, its terminator and the closing zero; k2 no longer fits, but the list is
    // still properly closed.
    EXPECT_EQ(std::string(buffer, got), std::string("k1\0\0", 4));
}

// One edit with the whole file before and after it. A null value deletes the key, and a null key
// deletes the application. The name becomes part of the test name, so it must be unique and hold
// only letters, digits or underscores.
struct EditCase {
    const char* name;
    const char* before;
    const char* app;
    const char* key;
    const char* value;
    const char* after;
};

// GoogleTest finds this through the type's namespace and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileEditTest : public ProfileTest, public ::testing::WithParamInterface<EditCase> {};

// Only the line of the key changes (or appears, or goes); comments, blank lines, odd
// spacing, CRLF lines, a last line without its terminator and other sections keep their
// bytes.
TEST_P(ProfileEditTest, ChangesOnlyTheLinesConcerned) {
    const EditCase& c = GetParam();
    writeFile(ini, c.before);
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, c.app, c.key, c.value), TRUE);
    // The whole file is compared byte for byte, so a change to an unrelated line fails as surely
    // as a wrong value.
    EXPECT_EQ(readFile(ini), c.after);
    // With a null key the query would ask for a list of names, so deleted applications are checked
    // by the file text alone.
    if (c.key != nullptr) {
        EXPECT_EQ(query(c.app, c.key, "<absent>"), c.value != nullptr ? c.value : "<absent>");
    }
}

// Mixes the awkward forms in one file: a key whose name ends in a blank, a CRLF header among LF
// lines, a comment after the last key of a section, and a last line without a terminator.
const char SAMPLE_PROFILE[] =
    "; my settings\n"
    "[Other]\n"
    "Path = spaced \n"
    "\n"
    "[Tolvex]\r\n"
    "Lang=en\n"
    "Path=C:\\OLD\n"
    "  # comment\n"
    "\n"
    "[Last]\n"
    "x=1";

// A new key goes right after the last key of its section, before any comment that follows. An
// unterminated last line is closed first, so x=1 gains a newline before y=2. The sample has one
// CRLF header, yet new lines end in LF; in a file made of CRLF lines they end in CRLF. After k=v
// and a bare CR, a full CRLF is added: a lone LF would join with that CR as the line ending and
// shorten the value.
INSTANTIATE_TEST_SUITE_P(
    Edits, ProfileEditTest,
    ::testing::Values(
        EditCase{"ReplaceValue", SAMPLE_PROFILE, "Tolvex", "Path", "D:\\NEW DIR\\",
                 "; my settings\n[Other]\nPath = spaced \n\n[Tolvex]\r\nLang=en\n"
                 "Path=D:\\NEW DIR\\\n  # comment\n\n[Last]\nx=1"},
        EditCase{"AddKeyAfterLastKeyOfSection", SAMPLE_PROFILE, "Tolvex", "New", "v",
                 "; my settings\n[Other]\nPath = spaced \n\n[Tolvex]\r\nLang=en\n"
                 "Path=C:\\OLD\nNew=v\n  # comment\n\n[Last]\nx=1"},
        EditCase{"AddKeyAfterUnterminatedLastLine", SAMPLE_PROFILE, "Last", "y", "2",
                 "; my settings\n[Other]\nPath = spaced \n\n[Tolvex]\r\nLang=en\n"
                 "Path=C:\\OLD\n  # comment\n\n[Last]\nx=1\ny=2\n"},
        EditCase{"AddApplication", SAMPLE_PROFILE, "New", "k", "",
                 "; my settings\n[Other]\nPath = spaced \n\n[Tolvex]\r\nLang=en\n"
                 "Path=C:\\OLD\n  # comment\n\n[Last]\nx=1\n[New]\nk=\n"},
        EditCase{"DeleteKey", SAMPLE_PROFILE, "Tolvex", "Path", nullptr,
                 "; my settings\n[Other]\nPath = spaced \n\n[Tolvex]\r\nLang=en\n"
                 "  # comment\n\n[Last]\nx=1"},
        EditCase{"DeleteKeyWithSpacesInName", SAMPLE_PROFILE, "Other", "Path ", nullptr,
                 "; my settings\n[Other]\n\n[Tolvex]\r\nLang=en\nPath=C:\\OLD\n"
                 "  # comment\n\n[Last]\nx=1"},
        EditCase{"DeleteApplication", SAMPLE_PROFILE, "Tolvex", nullptr, nullptr,
                 "; my settings\n[Other]\nPath = spaced \n\n[Last]\nx=1"},
        EditCase{"DeleteDuplicatedKeyEverywhere", "[A]\nk=1\n[A]\nk=2\nj=3\n", "A", "k", nullptr,
                 "[A]\n[A]\nj=3\n"},
        EditCase{"CrlfFileGetsCrlfLines", "[A]\r\nk=1\r\n", "B", "k", "2",
                 "[A]\r\nk=1\r\n[B]\r\nk=2\r\n"},
        EditCase{"ReplaceCrlfValueKeepsItsEnding", "[A]\r\nk=1\r\n", "A", "k", "2",
                 "[A]\r\nk=2\r\n"},
        // A last line ending in a bare CR keeps that CR in its value.
        EditCase{"UnterminatedCrLineKeepsItsValue", "[A]\nk=v\r", "B", "k", "1",
                 "[A]\nk=v\r\r\n[B]\nk=1\n"},
        EditCase{"CreateFile", "", "Tolvex", "Path", "C:\\TVX", "[Tolvex]\nPath=C:\\TVX\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST_F(ProfileTest, RefusesWhatTheFormatCannotHold) {
    const std::string before = "[A]\nk=1\n";
    writeFile(ini, before);
    // Most rows would break the line structure if written: a line break splits an entry, an equals
    // sign in the key moves where the value starts, and a leading bracket makes the key look like
    // a section. The last row shows that the key is checked for deletions too.
    struct {
        PCSZ app, key, value;
    } refused[] = {
        {"A", "k", "two\nlines"}, {"A", "k", "cr\r"},  {"A", "k=x", "v"},
        {"A", "[k", "v"},         {"A", "", "v"},      {"A\nB", "k", "v"},
        {"", "k", "v"},           {nullptr, "k", "v"}, {"A", "k\n", nullptr},
    };
    for (const auto& r : refused) {
        // A non-fatal check, so one accepted row does not hide the results of the others.
        EXPECT_EQ(PrfWriteProfileString(HINI_USERPROFILE, r.app, r.key, r.value), FALSE)
            << (r.key ? r.key : "(null)");
    }
    EXPECT_EQ(PrfWriteProfileString(0x1234, "A", "k", "2"), FALSE);
    // Refusal must come before any write: the file keeps its bytes and no profile-write event is
    // traced.
    EXPECT_EQ(readFile(ini), before);
    EXPECT_TRUE(ipctest::traceEvents(trace, "profile-write").empty());
}

TEST_F(ProfileTest, ChangeReplacesTheFileAndKeepsItsMode) {
    // The replacement is a new file, so its mode has to be carried over from the old one; 0640
    // lets the check below see that.
    writeFile(ini, "[A]\nk=1\n", 0640);
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "2"), TRUE);
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    // Only root may give the file to another user, so this part is skipped for ordinary users. The
    // owner, like the mode, would otherwise change to that of the writing process.
    if (::geteuid() == 0) {  // root changing a user's profile leaves it the user's
        ASSERT_EQ(::chown(ini.c_str(), 65534, 65534), 0);
        ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "3"), TRUE);
        ASSERT_EQ(::stat(ini.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
    }
    // Nothing but the profile and its lock is left beside it.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "OS2.INI" || name == "OS2.INI.lock" || name == "trace.jsonl") << name;
        ++entries;
    }
    // The profile, its lock and the trace. A temporary file left over from a replacement would
    // fail both the name check and this count.
    EXPECT_EQ(entries, 3);
}

TEST_F(ProfileTest, ProfileBehindSymbolicLinkIsChangedWhereItPoints) {
    std::string real = dir / "real.ini";
    writeFile(real, "[A]\nk=1\n");
    std::string link = dir / "link.ini";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // Takes the place of the fixture's USER_INI for the rest of this test.
    ScopedEnv viaLink("USER_INI", link);
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "2"), TRUE);
    struct stat st {};
    // lstat looks at the link itself. Had the new file been renamed over the link, this would be a
    // regular file and real.ini would still hold k=1.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "[A]\nk=2\n");
}

TEST_F(ProfileTest, DefaultLocationAndPrivateDirectories) {
    // The fixture's USER_INI names the file outright, so it must be gone before the default
    // locations come into play.
    ScopedEnv noIni("USER_INI", std::nullopt);
    {
        ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
        // Neither config nor os2 exists yet, so the write has to create the directories as well as
        // the file.
        ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "xdg"), TRUE);
        EXPECT_EQ(readFile(dir / "config/os2/OS2.INI"), "[A]\nk=xdg\n");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "config/os2").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // With XDG_CONFIG_HOME unset the location falls back to .config under HOME.
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", dir / "home");
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "home"), TRUE);
    EXPECT_EQ(readFile(dir / "home/.config/os2/OS2.INI"), "[A]\nk=home\n");
    EXPECT_EQ(query("A", "k"), "home");
}

TEST_F(ProfileTest, Os2FormOnTheDriveMap) {
    ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0700), 0);
    {
        ScopedEnv drive("OS2_DRIVE_D", dir.path());
        // The reload has to follow the change of OS2_DRIVE_D, or D: would not yet lead to the
        // temporary directory.
        host::posix::TestHelper::reloadDriveMap();
        // Names resolve without regard to case; missing directories are made on writing.
        ScopedEnv os2Ini("USER_INI", "D:\\CONF\\os2.ini");
        ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "v"), TRUE);
        EXPECT_EQ(readFile(dir / "conf/os2.ini"), "[A]\nk=v\n");
        ScopedEnv deeper("USER_INI", "d:/new/sub/OS2.INI");
        // Reading does not need the directories: the default comes back, and they appear only with
        // the write that follows.
        EXPECT_EQ(query("A", "k", "missing"), "missing");
        ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "deep"), TRUE);
        EXPECT_EQ(readFile(dir / "new/sub/OS2.INI"), "[A]\nk=deep\n");
        EXPECT_EQ(query("A", "k"), "deep");
        ScopedEnv unmapped("USER_INI", "Q:\\OS2.INI");
        // Q: has no place on the drive map, so the write reports failure.
        EXPECT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "A", "k", "v"), FALSE);
    }
    // Runs after the block has closed and its drive setting has ended, so later tests do not find
    // D: pointing at this test's directory.
    host::posix::TestHelper::reloadDriveMap();
}

// Two processes and this one changing the profile at once lose nothing.
TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
    writeFile(ini, "; keep me\n[Keep]\nx=1\n");
    constexpr int WRITES_EACH = 40;
    // The count is passed as text and must agree with WRITES_EACH, which the lookups below use as
    // their limit.
    ipctest::Tool first({ipctest::toolPath("profile_writer"), "Race", "first", "40"});
    ipctest::Tool second({ipctest::toolPath("profile_writer"), "Race", "second", "40"});
    // Both writers are running before the loop starts, so the three sets of changes can overlap.
    ASSERT_TRUE(first.started() && second.started());
    for (int i = 0; i < WRITES_EACH; ++i) {
        std::string key = "here" + std::to_string(i);
        ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Race", key.c_str(), "v"), TRUE);
    }
    // Both processes must have finished before the lookups, or keys not written yet would be taken
    // for lost ones.
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    // Each writer's keys are its prefix with a number, so the three sets never collide: first7
    // must hold "value 7", while here7 holds "v".
    for (const char* prefix : {"first", "second"}) {
        for (int i = 0; i < WRITES_EACH; ++i) {
            std::string key = prefix + std::to_string(i);
            EXPECT_EQ(query("Race", key.c_str(), "<lost>"), "value " + std::to_string(i)) << key;
        }
    }
    for (int i = 0; i < WRITES_EACH; ++i) {
        EXPECT_EQ(query("Race", ("here" + std::to_string(i)).c_str(), "<lost>"), "v");
    }
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // the old text is still in front, unchanged.
    EXPECT_EQ(readFile(ini).rfind("; keep me\n[Keep]\nx=1\n", 0), 0u);
}

// A writer killed at any moment leaves a whole profile holding every change it reported.
TEST_F(ProfileTest, WriterKilledMidwayLeavesWholeProfile) {
    const std::string head = "[Keep]\nx=1\n";
    writeFile(ini, head);
    ipctest::Tool writer({ipctest::toolPath("profile_writer"), "Kill", "k", "0"});
    ASSERT_TRUE(writer.started());
    std::vector<std::string> done;
    for (int i = 0; i < 25; ++i) {
        // A line from the writer names a key it reports as stored, so each key collected here has
        // to survive the kill.
        std::optional<std::string> key = writer.readLine();
        ASSERT_TRUE(key.has_value());
        done.push_back(*key);
    }
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up. The later write to Keep
    // shows that whatever it held at that moment does not block others.
    writer.kill(SIGKILL);
    // The exit status is not checked, since the process was killed; the wait ensures that it is
    // gone before the file is read.
    writer.finish();
    std::string text = readFile(ini);
    EXPECT_EQ(text.rfind(head, 0), 0u);
    for (const std::string& key : done) {
        // Only the presence of reported keys is required; a further change made just before the
        // kill may or may not be in the file.
        EXPECT_NE(query("Kill", key.c_str(), "<lost>"), "<lost>") << key;
    }
    // The next change still works, and the file is still one line per entry.
    EXPECT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Keep", "x", "2"), TRUE);
    EXPECT_EQ(query("Keep", "x"), "2");
}

// Replacing, deleting a key and deleting an application are all traced under the same event name;
// which one it was shows in the fields that are null.
TEST_F(ProfileTest, TraceRecordsEachChange) {
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", "C:\\T"), TRUE);
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", nullptr), TRUE);
    ASSERT_EQ(PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", nullptr, nullptr), TRUE);
    std::vector<nlohmann::json> events = ipctest::traceEvents(trace, "profile-write");
    // The last call is traced too, although the key had already been deleted before it.
    ASSERT_EQ(events.size(), 3u);
    // Parsed JSON is compared, so field order does not matter. The literal is raw, so its double
    // backslash reaches the parser and stands for a single one.
    EXPECT_EQ(events[0],
              nlohmann::json::parse(R"({"event":"profile-write","app":"Tolvex","key":"Path",)"
                                    R"("value":"C:\\T"})"));
    EXPECT_EQ(events[1],
              nlohmann::json::parse(R"({"event":"profile-write","app":"Tolvex","key":"Path",)"
                                    R"("value":null})"));
    // Both key and value are null, which sets the removal of a whole application apart from that
    // of one key.
    EXPECT_EQ(events[2],
              nlohmann::json::parse(R"({"event":"profile-write","app":"Tolvex","key":null,)"
                                    R"("value":null})"));
}

}  // namespace
