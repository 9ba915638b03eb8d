// ReplacingFile, through which the writer and the join write: the old file stays until the
// new one is complete, nothing half written is left behind, and an interrupted run can
// remove what it was writing (removeTemporaries, as tvx's signal handler calls it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "disk/replace_file.h"
#include "disk/temporaries.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;

using ReplacingFileTest = ArchiveCase;

// "PATH.PID-" begins every temporary name of this process for PATH.
std::string temporaryPrefix(const std::string& path) {
    return path + "." + std::to_string(::getpid()) + "-";
}

TEST_F(ReplacingFileTest, CommitPutsTheFileInPlaceWithTheExecuteBitsOfAnother) {
    std::string path = dir / "target";
    std::string program = dir / "program";
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
    ASSERT_TRUE(fixtures::writeFile(program, fixtures::toBytes("#!")));
    ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
    std::string temporary;
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        temporary = file.temporary();
        EXPECT_EQ(temporary.rfind(temporaryPrefix(path), 0), 0u) << temporary;
        EXPECT_EQ(temporary.substr(temporary.size() - 8), ".partial");
        ASSERT_TRUE(file.put("new", 3));
        ASSERT_TRUE(file.putZeros(5000));
        EXPECT_EQ(fixtures::readFile(path), fixtures::toBytes("old"));  // not yet
        ASSERT_TRUE(file.commit(program.c_str()));
    }
    Bytes expected = fixtures::toBytes("new");
    expected.resize(5003, 0);
    EXPECT_EQ(fixtures::readFile(path), expected);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_FALSE(fs::exists(temporary));

    // Without another file a new file's mode is its own (by the umask), and a replaced one
    // keeps the mode of the file it replaces.
    std::string fresh = dir / "fresh";
    for (const std::string& target : {fresh, path}) {
        ReplacingFile file;
        ASSERT_TRUE(file.create(target.c_str()));
        ASSERT_TRUE(file.commit(nullptr));
    }
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    // A private file stays private; a program's execute bits go only where it can be read.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        ASSERT_TRUE(file.commit(program.c_str()));
    }
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// What stands at the path and is not a regular file is never replaced: a device or FIFO is
// written into, anything else refused with nothing created.
TEST_F(ReplacingFileTest, WhatIsNotARegularFileIsWrittenIntoOrRefused) {
    std::string target = dir / "target";
    ASSERT_TRUE(fixtures::writeFile(target, fixtures::toBytes("keep")));
    std::string link = dir / "link";
    fs::create_symlink(target, link);
    std::string directory = dir / "directory";
    fs::create_directory(directory);
    for (const auto& [path, what] : std::vector<std::pair<std::string, std::string>>{
             {link, "a symbolic link"}, {directory, "a directory"}}) {
        ReplacingFile file;
        EXPECT_FALSE(file.create(path.c_str())) << path;
        EXPECT_EQ(file.step(), ReplacingFile::Step::REFUSED);
        EXPECT_EQ(file.standing(), what);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fixtures::readFile(target), fixtures::toBytes("keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

    // /dev/null stays the device; /dev/full says it is full.
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create("/dev/null"));
        EXPECT_TRUE(file.stream());
        ASSERT_TRUE(file.put("bytes", 5));
        ASSERT_TRUE(file.seek(0, SEEK_SET));  // written at the end: it may be positioned
        ASSERT_TRUE(file.commit(nullptr));
    }
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (::access("/dev/full", W_OK) == 0) {
        ReplacingFile file;
        ASSERT_TRUE(file.create("/dev/full"));
        ASSERT_TRUE(file.putZeros(10000));
        EXPECT_FALSE(file.commit(nullptr));
        EXPECT_EQ(file.step(), ReplacingFile::Step::WRITE);
        EXPECT_EQ(file.error(), ENOSPC);
        EXPECT_STREQ(file.temporary(), "/dev/full");
    }

    // A FIFO gets the bytes in order, through a link to it too.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string fifoLink = dir / "fifo-link";
    fs::create_symlink(fifo, fifoLink);
    std::thread reader([&] {
        std::string got;
        int in = ::open(fifo.c_str(), O_RDONLY);
        char buffer[64];
        for (ssize_t n; in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<size_t>(n));
        }
        ::close(in);
        EXPECT_EQ(got, "in order");
    });
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(fifoLink.c_str()));
        ASSERT_TRUE(file.put("in ", 3));
        ASSERT_TRUE(file.put("order", 5));
        EXPECT_TRUE(file.commit(nullptr));
    }
    reader.join();
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ReplacingFileTest, WithoutCommitTheOldFileStaysAndTheTemporaryGoes) {
    std::string path = dir / "target";
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
    ASSERT_TRUE(fixtures::writeFile(path + ".partial0", fixtures::toBytes("someone's")));
    std::string temporary;
    {
        ReplacingFile file;
        ASSERT_TRUE(file.create(path.c_str()));
        temporary = file.temporary();
        ASSERT_TRUE(file.put("half", 4));
        EXPECT_TRUE(fs::exists(temporary));
    }
    EXPECT_EQ(fixtures::readFile(path), fixtures::toBytes("old"));
    EXPECT_EQ(fixtures::readFile(path + ".partial0"), fixtures::toBytes("someone's"));
    EXPECT_FALSE(fs::exists(temporary));
}

// A file of megabytes is flushed to the disk while it is written: what it holds at the
// commit is what was put last, bytes rewritten after a flush and a cut included; and one
// given up midway leaves nothing, the old file as it was.
TEST_F(ReplacingFileTest, AFileFlushedWhileWrittenHoldsWhatWasPutLast) {
    for (bool commit : {true, false}) {
        std::string path = dir / "large";
        ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
        Bytes expected;
        std::string temporary;
        {
            ReplacingFile file;
            ASSERT_TRUE(file.create(path.c_str()));
            temporary = file.temporary();
            Bytes chunk(300000);
            for (int i = 0; i < 40; i++) {
                for (size_t j = 0; j < chunk.size(); j++) {
                    chunk[j] = static_cast<uint8_t>(i * 7 + j * 13);
                }
                ASSERT_TRUE(file.put(chunk.data(), chunk.size()));
                expected.insert(expected.end(), chunk.begin(), chunk.end());
            }
            // A record rewritten at the front, as the writer fills in a member's sizes.
            ASSERT_TRUE(file.seek(10, SEEK_SET));
            ASSERT_TRUE(file.put("front", 5));
            std::copy_n("front", 5, expected.begin() + 10);
            ASSERT_TRUE(file.truncate(static_cast<long>(expected.size() - 1000)));
            expected.resize(expected.size() - 1000);
            ASSERT_TRUE(file.put("end", 3));
            expected.insert(expected.end(), {'e', 'n', 'd'});
            if (commit) {
                ASSERT_TRUE(file.commit(nullptr));
            }
        }
        EXPECT_EQ(fixtures::readFile(path), commit ? expected : fixtures::toBytes("old"));
        EXPECT_FALSE(fs::exists(temporary));
    }
}

TEST_F(ReplacingFileTest, NamesThatExistAreNotTakenOver) {
    std::string path = dir / "target";
    // The names the next hundred attempts will try, all there already.
    char next[512];
    ASSERT_TRUE(uniqueTemporaryName(path.c_str(), next, sizeof next));
    std::string first = next;
    unsigned n = static_cast<unsigned>(std::stoul(first.substr(temporaryPrefix(path).size())));
    std::vector<std::string> taken;
    for (unsigned i = 1; i <= 100; i++) {
        taken.push_back(temporaryPrefix(path) + std::to_string(n + i) + ".partial");
        ASSERT_TRUE(fixtures::writeFile(taken.back(), fixtures::toBytes("stale")));
    }
    {
        ReplacingFile file;
        EXPECT_FALSE(file.create(path.c_str()));
        EXPECT_EQ(file.step(), ReplacingFile::Step::CREATE);
        EXPECT_EQ(file.error(), EEXIST);
        EXPECT_TRUE(file.namesTaken());
        removeTemporaries();  // nothing of these is claimed
    }
    for (const std::string& name : taken) {
        EXPECT_EQ(fixtures::readFile(name), fixtures::toBytes("stale")) << name;
    }
}

TEST_F(ReplacingFileTest, RemoveTemporariesTakesWhatIsBeingWrittenAndNothingElse) {
    std::string path = dir / "target";
    std::string other = dir / "other";
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes("old")));
    ReplacingFile open;
    ASSERT_TRUE(open.create(path.c_str()));
    ASSERT_TRUE(open.put("half", 4));
    {
        ReplacingFile done;
        ASSERT_TRUE(done.create(other.c_str()));
        ASSERT_TRUE(done.commit(nullptr));
    }
    // A file of another directory, by a name relative to it.
    int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    const char* relative = "member.partial";
    int slot = claimTemporary(directory, relative);
    ASSERT_GE(slot, 0);
    int handle = ::openat(directory, relative, O_CREAT | O_EXCL | O_WRONLY, 0600);
    temporaryCreated(slot, handle >= 0);
    ASSERT_GE(handle, 0);
    ::close(handle);

    removeTemporaries();
    EXPECT_FALSE(fs::exists(open.temporary()));
    EXPECT_FALSE(fs::exists(dir / relative));
    EXPECT_EQ(fixtures::readFile(path), fixtures::toBytes("old"));
    EXPECT_TRUE(fs::exists(other));
    releaseTemporary(slot);
    ::close(directory);
}

TEST_F(ReplacingFileTest, RemoveTemporariesWaitsForACreationInAnotherThread) {
    // The other thread claims a name, and creates the file only after the removal started:
    // the removal waits for it and takes the file as well.
    std::string name = dir / "late.partial";
    std::atomic<int> step{0};
    std::thread writer([&]() {
        int slot = claimTemporary(AT_FDCWD, name.c_str());
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int handle = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        temporaryCreated(slot, handle >= 0);
        ::close(handle);
        while (step != 4) {
            std::this_thread::yield();
        }
        releaseTemporary(slot);
    });
    while (step != 1) {
        std::this_thread::yield();
    }
    step = 2;
    removeTemporaries();
    EXPECT_FALSE(fs::exists(name));
    step = 4;
    writer.join();
}

// Once the handler of a signal has removed what there was, threads still at work create
// nothing more: no name can be claimed. In a child, as it closes the registry for good.
TEST_F(ReplacingFileTest, AfterCloseTemporariesNothingNewIsCreated) {
    std::string name = dir / "after.partial";
    std::string path = dir / "out.bin";
    EXPECT_EXIT(
        {
            closeTemporaries();
            ReplacingFile file;
            bool created = file.create(path.c_str());
            std::_Exit(claimTemporary(AT_FDCWD, name.c_str()) == -1 && !created ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace archive_test
