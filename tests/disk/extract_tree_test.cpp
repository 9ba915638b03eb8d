// ExtractTree and MemberFile, through which tvx extracts: directories and files opened
// below the directory of extraction without following links, names matched without regard
// to case, and files that appear under their names only when whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk/extract_tree.h"
#include "disk/temporaries.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;
using Entry = ExtractTree::Entry;
using Problem = ExtractTree::Problem;

// The tree's two ways of opening a directory: openat2, and the walk of kernels without it.
class ExtractTreeTest : public ArchiveCase, public ::testing::WithParamInterface<bool> {
  protected:
    // Extraction goes into a subdirectory of the test's own directory, so tests can put link
    // targets beside `root` and check that nothing landed there. GetParam() picks the way of
    // opening before the first locate().
    void SetUp() override {
        ArchiveCase::SetUp();
        root = dir / "root";
        fs::create_directories(root);
        ASSERT_EQ(tree.open(root), 0);
        tree.useOpenat2(GetParam());
    }

    // Writes `text` as the file of `components` through a MemberFile.
    bool extract(const std::vector<std::string>& components, const std::string& text,
                 MemberFile::Replace replace = MemberFile::Replace::NEVER) {
        // With true, locate() makes the missing directories above the last component, and
        // place.directory is then the handle in which the file is created. The last component
        // itself is never made here.
        ExtractTree::Place place = tree.locate(components, true);
        if (place.problem != Problem::NONE) {
            return false;
        }
        MemberFile file;
        // The file is finished under place.name, not components.back(). For an entry that already
        // exists, place.name has the spelling on disk, so extracting "readme.txt" replaces
        // "ReadMe.txt" instead of adding a second file beside it.
        if (!file.create(place.directory, isProgramName(components.back())) ||
            !file.write(text.data(), text.size()) || !file.finish(place.name, 0, replace)) {
            return false;
        }
        // The file was written through MemberFile, without the tree taking part, so the tree has
        // to be told. Later lookups in another case, such as "A.TXT" for "a.txt", rely on this.
        tree.added(place.path, place.name);
        return true;
    }

    std::string root;
    ExtractTree tree;
};

TEST_P(ExtractTreeTest, MakesDirectoriesAndMatchesNamesWithoutRegardToCase) {
    fs::create_directories(root + "/Docs");
    fixtures::writeFile(root + "/Docs/ReadMe.txt", fixtures::toBytes("old"));

    // Looking makes nothing.
    ExtractTree::Place look = tree.locate({"new", "deeper", "a.txt"}, false);
    EXPECT_EQ(look.problem, Problem::NONE);
    // No handle can be given, because the parent "new/deeper" does not exist and was not to be
    // made. This is no problem in itself: the path and the MISSING entry are still filled in.
    EXPECT_EQ(look.directory, -1);
    EXPECT_EQ(look.entry, Entry::MISSING);
    EXPECT_EQ(look.path, "new/deeper/a.txt");
    EXPECT_FALSE(fs::exists(root + "/new"));

    look = tree.locate({"DOCS", "README.TXT"}, false);
    EXPECT_EQ(look.problem, Problem::NONE);
    EXPECT_EQ(look.entry, Entry::FILE);
    EXPECT_EQ(look.name, "ReadMe.txt");
    // Both components come back as they are spelled on disk, whatever case was asked for.
    EXPECT_EQ(look.path, "Docs/ReadMe.txt");

    ASSERT_TRUE(extract({"new", "deeper", "a.txt"}, "a"));
    ASSERT_TRUE(extract({"NEW", "Deeper", "b.txt"}, "b"));  // into the directories just made
    ASSERT_TRUE(extract({"docs", "readme.txt"}, "new", MemberFile::Replace::EXISTING));
    EXPECT_EQ(fixtures::readFile(root + "/new/deeper/a.txt"), fixtures::toBytes("a"));
    EXPECT_EQ(fixtures::readFile(root + "/new/deeper/b.txt"), fixtures::toBytes("b"));
    EXPECT_EQ(fixtures::readFile(root + "/Docs/ReadMe.txt"), fixtures::toBytes("new"));
    // The requested spellings must not have become directories of their own beside "Docs" and
    // "new", which would happen on a file system that tells case apart if the names were used as
    // given.
    EXPECT_FALSE(fs::exists(root + "/docs"));
    EXPECT_FALSE(fs::exists(root + "/NEW"));

    // The file just written is known by every spelling.
    look = tree.locate({"new", "DEEPER", "A.TXT"}, false);
    EXPECT_EQ(look.entry, Entry::FILE);
    EXPECT_EQ(look.name, "a.txt");
}

TEST_P(ExtractTreeTest, WhatStandsInTheWay) {
    fs::create_directories(root + "/real");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root + "/link");
    fixtures::writeFile(root + "/file", fixtures::toBytes("f"));
    // Two names that differ only in case. "TWICE" fits both and is ambiguous, and so is "twice",
    // although it matches one of them exactly. It makes no difference whether the name is the last
    // component or a directory on the way.
    fixtures::writeFile(root + "/Twice", {});
    fixtures::writeFile(root + "/twice", {});
    fixtures::writeFile(root + "/locked", {});
    ::chmod((root + "/locked").c_str(), 0444);
    fs::create_symlink("file", root + "/alias");
    ::mkfifo((root + "/fifo").c_str(), 0600);

    const struct {
        std::vector<std::string> components;
        Problem problem;
        // Index of the component that caused the problem, checked only in rows that expect one. In
        // those rows `entry` is a filler and is not compared.
        size_t at;
        Entry entry;
    } cases[] = {
        {{"link", "a.txt"}, Problem::LINK, 0, Entry::MISSING},
        {{"file", "a.txt"}, Problem::NOT_A_DIRECTORY, 0, Entry::MISSING},
        {{"TWICE"}, Problem::AMBIGUOUS, 0, Entry::MISSING},
        {{"twice", "x"}, Problem::AMBIGUOUS, 0, Entry::MISSING},
        {{"real"}, Problem::NONE, 0, Entry::DIRECTORY},
        {{"alias"}, Problem::NONE, 0, Entry::LINK},
        {{"link"}, Problem::NONE, 0, Entry::LINK},
        {{"locked"}, Problem::NONE, 0, Entry::READ_ONLY_FILE},
        {{"fifo"}, Problem::NONE, 0, Entry::OTHER},
        {{"real", "missing"}, Problem::NONE, 0, Entry::MISSING},
    };
    // Looking and creating must give the same answers. The creating pass adds nothing that would
    // upset later rows, since "missing" is a last component and is not made.
    for (bool create : {false, true}) {
        for (const auto& c : cases) {
            std::string what = c.components.front() + " " + std::to_string(create);
            ExtractTree::Place place = tree.locate(c.components, create);
            EXPECT_EQ(place.problem, c.problem) << what;
            if (c.problem != Problem::NONE) {
                EXPECT_EQ(place.at, c.at) << what;
            } else {
                EXPECT_EQ(place.entry, c.entry) << what;
            }
        }
    }
    // The "link/a.txt" row was also tried with create set, so this shows that refusing the link
    // left its target untouched.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_P(ExtractTreeTest, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    fs::create_directories(root + "/sub");
    fs::create_directories(dir / "victim");

    // Swapped before the directory is opened: refused.
    ExtractTree first;
    ASSERT_EQ(first.open(root), 0);
    first.useOpenat2(GetParam());
    ASSERT_EQ(first.locate({"sub", "a.txt"}, false).problem, Problem::NONE);
    fs::rename(root + "/sub", dir / "moved");
    fs::create_directory_symlink(dir / "victim", root + "/sub");
    // The index still knows "sub"; opening it finds the link.
    ExtractTree second;
    ASSERT_EQ(second.open(root), 0);
    second.useOpenat2(GetParam());
    EXPECT_EQ(second.locate({"sub", "a.txt"}, true).problem, Problem::LINK);

    // Swapped after it was opened: the file goes into the directory that was checked.
    fs::remove(root + "/sub");
    // Puts the real directory back, so that the fixture's own tree, not used in this test until
    // now, opens "sub" properly.
    fs::rename(dir / "moved", root + "/sub");
    ExtractTree::Place place = tree.locate({"sub", "b.txt"}, true);
    ASSERT_EQ(place.problem, Problem::NONE);
    // place.directory is an open handle, and a handle stays with its directory through a rename.
    // The file created below therefore ends up in "moved", while the path "root/sub" now leads to
    // "victim".
    fs::rename(root + "/sub", dir / "moved");
    fs::create_directory_symlink(dir / "victim", root + "/sub");
    MemberFile file;
    ASSERT_TRUE(file.create(place.directory, false));
    ASSERT_TRUE(file.write("b", 1));
    ASSERT_TRUE(file.finish(place.name, 0, MemberFile::Replace::NEVER));
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_EQ(fixtures::readFile(dir / "moved/b.txt"), fixtures::toBytes("b"));
}

TEST_P(ExtractTreeTest, ManyDirectoriesAreOpenedAgainWhenNeeded) {
    // More directories than the tree keeps open, each visited twice.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 150; i++) {
            std::string name = "d" + std::to_string(i);
            // Each file holds the name of its directory, so a handle mixed up with another
            // directory's would show as wrong content. The second round comes back to d0 after 149
            // others have been visited.
            ASSERT_TRUE(extract({"top", name, "f" + std::to_string(round)}, name)) << name;
        }
    }
    EXPECT_EQ(fixtures::readFile(root + "/top/d149/f1"), fixtures::toBytes("d149"));
    EXPECT_EQ(fixtures::readFile(root + "/top/d0/f0"), fixtures::toBytes("d0"));
}

// Directories left to another thread: counted as made at once, made by makeDirectories()
// from the handle locate() gave, each opened without following a link.
TEST_P(ExtractTreeTest, DirectoriesMadeLaterAreMadeByHandle) {
    // "Old" is the only directory that exists beforehand, so locate() gives its handle and lists
    // the two below it as missing, in the order in which they have to be made.
    fs::create_directories(root + "/Old");
    fs::create_directories(dir / "victim");
    ExtractTree::Place a =
        tree.locate({"old", "new", "deeper", "a.txt"}, ExtractTree::Create::LATER);
    ASSERT_EQ(a.problem, Problem::NONE);
    EXPECT_EQ(a.missing, (std::vector<std::string>{"new", "deeper"}));
    EXPECT_EQ(a.path, "Old/new/deeper/a.txt");
    // The index counts within `missing`: 1 stands for "deeper", and the result runs from the root
    // down to and including it, in the spelling on disk.
    EXPECT_EQ(missingPath(a, 1), "Old/new/deeper");
    EXPECT_FALSE(fs::exists(root + "/Old/new"));
    // A planned directory stands in the way of a file of its name.
    EXPECT_EQ(tree.locate({"old", "new"}, ExtractTree::Create::LATER).entry, Entry::DIRECTORY);
    // A second file in the same planned directory: the same directories to make, and the
    // name in the other case finds the planned spelling.
    ExtractTree::Place b =
        tree.locate({"OLD", "NEW", "deeper", "b.txt"}, ExtractTree::Create::LATER);
    ASSERT_EQ(b.problem, Problem::NONE);
    EXPECT_EQ(b.missing, a.missing);
    EXPECT_EQ(b.path, "Old/new/deeper/b.txt");

    // The handle returned is that of the deepest directory, here "Old/new/deeper", ready for
    // MemberFile::create(). The caller has to close it.
    MadeDirectories made = makeDirectories(b.directory, b.missing);
    ASSERT_GE(made.handle, 0);
    // The first call had to make both directories and reports 2. The repeated call meets both
    // already there, reports 0 and still succeeds with a handle of its own, so two workers may be
    // given the same list.
    EXPECT_EQ(made.found, 2u);
    MadeDirectories again = makeDirectories(b.directory, b.missing);  // as another worker
    ASSERT_GE(again.handle, 0);
    EXPECT_EQ(again.found, 0u);
    MemberFile file;
    ASSERT_TRUE(file.create(made.handle, false));
    ASSERT_TRUE(file.finish("b.txt", 0, MemberFile::Replace::NEVER));
    // made() tells the tree that the planned directories now exist, and added() does the same for
    // the file. After that, locating "c.txt" has nothing missing, and "B.TXT" finds the file.
    tree.made(b, made.handle, made.found);
    tree.added(b.path, "b.txt");
    ::close(made.handle);
    ::close(again.handle);
    EXPECT_EQ(fixtures::readFile(root + "/Old/new/deeper/b.txt"), fixtures::Bytes{});
    ExtractTree::Place c =
        tree.locate({"old", "new", "deeper", "c.txt"}, ExtractTree::Create::LATER);
    EXPECT_TRUE(c.missing.empty());
    EXPECT_EQ(tree.locate({"old", "new", "deeper", "B.TXT"}, false).entry, Entry::FILE);

    // A link where a planned directory is to be made leads nowhere.
    ExtractTree::Place d = tree.locate({"other", "d.txt"}, ExtractTree::Create::LATER);
    ASSERT_EQ(d.missing, std::vector<std::string>{"other"});
    // The link appears between planning and making, when locate() can no longer notice it.
    // makeDirectories() has to detect it by itself, and reports the index in `missing` at which it
    // stopped.
    fs::create_directory_symlink(dir / "victim", root + "/other");
    MadeDirectories refused = makeDirectories(d.directory, d.missing);
    EXPECT_EQ(refused.handle, -1);
    EXPECT_EQ(refused.problem, Problem::LINK);
    EXPECT_EQ(refused.at, 0u);
    fs::remove(root + "/other");
    fixtures::writeFile(root + "/other", fixtures::toBytes("f"));
    refused = makeDirectories(d.directory, d.missing);
    EXPECT_EQ(refused.problem, Problem::NOT_A_DIRECTORY);
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
}

// Runs each TEST_P above twice, with true for openat2 and false for the walk, so both ways are
// held to the same results.
INSTANTIATE_TEST_SUITE_P(Opening, ExtractTreeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Openat2" : "Walk";
                         });

// These tests use MemberFile without a tree: `handle` is the directory in which files are created
// and finished.
class MemberFileTest : public ArchiveCase {
  protected:
    void SetUp() override {
        ArchiveCase::SetUp();
        handle = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(handle, 0);
    }
    void TearDown() override { ::close(handle); }

    // Every name in the directory.
    std::vector<std::string> names() {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            all.push_back(entry.path().filename().string());
        }
        // The order of directory iteration is unspecified, so the names are sorted to make
        // comparisons with a fixed list reliable.
        std::sort(all.begin(), all.end());
        return all;
    }

    int handle = -1;
};

TEST_F(MemberFileTest, ModesFollowTheUmaskAndProgramsAloneGetExecuteBits) {
    // With this mask 0777 becomes 0750 for programs and 0666 becomes 0640 for other files. The
    // mask belongs to the whole process, so the old one is kept to be restored.
    mode_t old = ::umask(027);
    const struct {
        const char* name;
        mode_t mode;
    } cases[] = {
        {"SETUP.EXE", 0750},  {"run.cmd", 0750}, {"A.Com", 0750},           {"go.bat", 0750},
        {"README.TXT", 0640}, {"exe", 0640},     {"archive.exe.txt", 0640},
    };
    // Only the last extension counts, in any case: "SETUP.EXE" is a program, while
    // "archive.exe.txt" and a bare "exe" are not.
    for (const auto& c : cases) {
        MemberFile file;
        ASSERT_TRUE(file.create(handle, isProgramName(c.name)));
        ASSERT_TRUE(file.finish(c.name, 1234567890, MemberFile::Replace::NEVER));
        struct stat st;
        ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions to compare.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_mtime, 1234567890) << c.name;
    }
    ::umask(old);
}

TEST_F(MemberFileTest, NothingAppearsUnderTheNameUntilItIsWhole) {
    fixtures::writeFile(dir / "taken", fixtures::toBytes("keep"));
    {
        // The inner block ends the object's life without finish(), so its destructor has to remove
        // the temporary.
        MemberFile file;
        ASSERT_TRUE(file.create(handle, false));
        ASSERT_TRUE(file.write("half", 4));
        EXPECT_EQ(names().size(), 2u);  // "taken" and the temporary
        EXPECT_FALSE(fs::exists(dir / "new"));
    }  // gone without finish
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});

    MemberFile refused;
    ASSERT_TRUE(refused.create(handle, false));
    ASSERT_TRUE(refused.write("new", 3));
    EXPECT_FALSE(refused.finish("taken", 0, MemberFile::Replace::NEVER));
    EXPECT_EQ(refused.error(), EEXIST);
    // `refused` is still alive here, so the failed finish() itself has already removed the
    // temporary, without waiting for the destructor.
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
    EXPECT_EQ(fixtures::readFile(dir / "taken"), fixtures::toBytes("keep"));

    MemberFile replacing;
    ASSERT_TRUE(replacing.create(handle, false));
    ASSERT_TRUE(replacing.write("new", 3));
    EXPECT_TRUE(replacing.finish("taken", 0, MemberFile::Replace::EXISTING));
    EXPECT_EQ(fixtures::readFile(dir / "taken"), fixtures::toBytes("new"));

    // An interrupted run: the handler's removal takes the temporary.
    MemberFile open;
    // `open` is neither finished nor destroyed when removeTemporaries() runs, so the temporary
    // must be found without the object's help.
    ASSERT_TRUE(open.create(handle, false));
    removeTemporaries();
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace archive_test
