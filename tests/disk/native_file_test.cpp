// NativeFile, through which tvx reads archives: its read-ahead buffer gives the bytes and
// the counts one unbuffered descriptor gives, at every position and size, and a pipe is
// read as it comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disk/native_file.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

using NativeFileTest = ArchiveCase;

constexpr size_t AHEAD = NativeFile::READ_AHEAD;

Bytes patterned(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    return bytes;
}

TEST_F(NativeFileTest, ReadsGiveTheBytesAtEachPositionWhateverTheBuffer) {
    const Bytes content = patterned(3 * AHEAD + 123);
    std::string path = dir / "file";
    ASSERT_TRUE(fixtures::writeFile(path, content));
    NativeFile file;
    ASSERT_EQ(file.open(path), 0);
    EXPECT_EQ(file.length(), static_cast<long>(content.size()));
    struct Step {
        long at;  // -1: on from where the last read ended
        size_t size;
    };
    const long end = static_cast<long>(content.size());
    const Step steps[] = {
        {0, 48},                                        // fills the buffer
        {-1, 300},                                      // from it
        {static_cast<long>(AHEAD) - 10, 48},            // across its end
        {5, 40},                                        // back into an older part
        {static_cast<long>(AHEAD) + 1, AHEAD},          // as large as the buffer: direct
        {-1, 2 * AHEAD},                                // larger, up to past the end
        {end - 20, 48},                                 // short at the end
        {end, 10},                                      // at the end: nothing
        {end + 100, 10},                                // beyond it: nothing
        {0, static_cast<size_t>(content.size()) + 50},  // the whole file at once
    };
    long position = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at) + ", " + std::to_string(step.size));
        if (step.at >= 0) {
            ASSERT_EQ(file.seek(step.at), step.at);
            position = step.at;
        }
        EXPECT_EQ(file.tell(), position);
        std::vector<uint8_t> got(step.size);
        int n = file.read(got.data(), static_cast<unsigned int>(step.size));
        long expected = position >= end ? 0 : std::min<long>(end - position, step.size);
        ASSERT_EQ(n, expected);
        EXPECT_EQ(std::memcmp(got.data(), content.data() + std::min(position, end),
                              static_cast<size_t>(n)),
                  0);
        position += n;
        EXPECT_EQ(file.tell(), position);
    }
    EXPECT_EQ(file.seek(-1), -1);
}

TEST_F(NativeFileTest, APipeIsReadAsItComesAndCannotBePositioned) {
    std::string path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const Bytes content = patterned(AHEAD + 77);
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            ::close(fd);
        }
    });
    NativeFile file;
    ASSERT_EQ(file.open(path), 0);
    EXPECT_EQ(file.seek(0), -1);
    EXPECT_EQ(file.tell(), -1);
    Bytes got;
    uint8_t chunk[1000];
    int n;
    while ((n = file.read(chunk, sizeof chunk)) > 0) {
        got.insert(got.end(), chunk, chunk + n);
    }
    writer.join();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, content);
}

TEST_F(NativeFileTest, ReopeningForgetsTheOldFile) {
    std::string first = dir / "first";
    std::string second = dir / "second";
    ASSERT_TRUE(fixtures::writeFile(first, patterned(5000)));
    Bytes other(100, 0xAB);
    ASSERT_TRUE(fixtures::writeFile(second, other));
    NativeFile file;
    ASSERT_EQ(file.open(first), 0);
    uint8_t byte;
    ASSERT_EQ(file.read(&byte, 1), 1);
    ASSERT_EQ(file.open(second), 0);
    EXPECT_EQ(file.length(), 100);
    EXPECT_EQ(file.tell(), 0);
    Bytes got(200);
    ASSERT_EQ(file.read(got.data(), 200), 100);
    got.resize(100);
    EXPECT_EQ(got, other);
}

}  // namespace
}  // namespace archive_test
