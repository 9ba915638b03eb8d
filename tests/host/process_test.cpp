// Environment, own module, threads, the extended library path and memory.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/os2.h"
#include "host/posix/paths.h"
#include "host/posix/process.h"
#include "tests/host/files_fixture.h"

namespace {

class Process : public host_test::HostWorld {};

TEST_F(Process, ExtendedLibraryPathIsKeptPerKind) {
    char buffer[1024];
    ASSERT_EQ(DosSetExtLIBPATH("C:\\TMP\\", BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosSetExtLIBPATH("D:\\LIB", END_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "C:\\TMP\\");
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, END_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "D:\\LIB");
    // The current value can be extended in place.
    ASSERT_EQ(DosSetExtLIBPATH("E:\\X;%beginlibpath%", BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "E:\\X;C:\\TMP\\");
    EXPECT_EQ(DosSetExtLIBPATH(std::string(1024, 'x').c_str(), BEGIN_LIBPATH), ERROR_BAD_LENGTH);
    EXPECT_EQ(DosSetExtLIBPATH("x", 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryExtLIBPATH(buffer, 0), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(DosSetExtLIBPATH(nullptr, BEGIN_LIBPATH), NO_ERROR);
    ASSERT_EQ(DosQueryExtLIBPATH(buffer, BEGIN_LIBPATH), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(DosSetExtLIBPATH("", END_LIBPATH), NO_ERROR);
}

TEST_F(Process, MemoryBlocksGoBackWhereTheyCameFrom) {
    PVOID block = nullptr;
    ASSERT_EQ(DosAllocMem(&block, 4, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "\0\0\0\0", 4), 0);
    std::memcpy(block, "abcd", 4);
    EXPECT_EQ(DosFreeMem(block), NO_ERROR);
    EXPECT_EQ(DosFreeMem(block), 487U);  // no longer ours: nothing freed twice
    int local = 0;
    EXPECT_EQ(DosFreeMem(&local), 487U);
    EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&block, 0, PAG_COMMIT | PAG_READ), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&block, 16, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(nullptr, 16, PAG_COMMIT | PAG_WRITE), ERROR_INVALID_PARAMETER);
}

}  // namespace
