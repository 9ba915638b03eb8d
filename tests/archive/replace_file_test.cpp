// ReplacingFile, through which the writer and the join write: the old file stays until the
// new one is complete, and nothing half written is left behind.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "archive/replace_file.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;

using ReplacingFileTest = ArchiveCase;

// The execute bits come from the file named in commit, and the target keeps its old content until
// that call.
TEST_F(ReplacingFileTest, CommitPutsTheFileInPlaceWithTheExecuteBitsOfAnother) {
    std::string path = dir / "target";
    std::string program = dir / "program";
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
    ASSERT_TRUE(fixtures::writeFile(program, fixtures::toBytes("#!")));
    // 0751 sets the execute bit for owner, group and others, so the mask 0111 must yield the full
    // 0111 after the commit.
    ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        EXPECT_EQ(std::string(file.temporary()), path + ".partial0");
        ASSERT_TRUE(file.put("new", 3));
        ASSERT_TRUE(file.putZeros(5000));
        EXPECT_EQ(fixtures::readFile(path), fixtures::toBytes("old"));  // not yet
        ASSERT_TRUE(file.commit(program.c_str()));
    }
    Bytes expected = fixtures::toBytes("new");
    // 3 bytes from put and 5000 from putZeros make 5003.
    expected.resize(5003, 0);
    EXPECT_EQ(fixtures::readFile(path), expected);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_FALSE(fs::exists(path + ".partial0"));

    // Without another file the mode is the new file's own.
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        ASSERT_TRUE(file.commit(nullptr));
    }
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file replaced here got its execute bits from the commit above. That none remain shows
    // they do not pass from the replaced file to the new one.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(ReplacingFileTest, WithoutCommitTheOldFileStaysAndTheTemporaryGoes) {
    std::string path = dir / "target";
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
    ASSERT_TRUE(fixtures::writeFile(path + ".partial0", fixtures::toBytes("someone's")));
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        // partial0 is taken, so create moves on to the next number and must leave the file it
        // found alone.
        EXPECT_EQ(std::string(file.temporary()), path + ".partial1");
        ASSERT_TRUE(file.put("half", 4));
    }
    // The block ended without commit, so the destructor has already removed the temporary.
    EXPECT_EQ(fixtures::readFile(path), fixtures::toBytes("old"));
    EXPECT_EQ(fixtures::readFile(path + ".partial0"), fixtures::toBytes("someone's"));
    EXPECT_FALSE(fs::exists(path + ".partial1"));
}

TEST_F(ReplacingFileTest, EveryTemporaryNameTaken) {
    std::string path = dir / "target";
    // The numbers run from 0 to 99, so 100 files leave create no free name. It fails with EEXIST
    // and still reports the last name it tried.
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(fixtures::writeFile(path + ".partial" + std::to_string(i), {}));
    }
    {
        ReplacingFile file;
        EXPECT_FALSE(file.create(path.c_str()));
        EXPECT_EQ(file.step(), ReplacingFile::Step::CREATE);
        EXPECT_EQ(file.error(), EEXIST);
        EXPECT_TRUE(file.namesTaken());
        EXPECT_EQ(std::string(file.temporary()), path + ".partial99");
    }
    EXPECT_TRUE(fs::exists(path + ".partial99"));  // not ours to remove
}

}  // namespace
}  // namespace archive_test
