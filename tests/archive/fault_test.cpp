// The reader when memory runs out or the decompressor cannot be set up. Linked with the heap
// fault wrappers and with BZ2_bzDecompressInit wrapped.
#include <bzlib.h>

#include <atomic>

#include "tests/archive/archive_cases.h"
#include "tests/support/heap_fault.h"

namespace {
std::atomic<int> initFailures{0};  // how many set-ups of the decompressor are to fail
}  // namespace

extern "C" int __real_BZ2_bzDecompressInit(bz_stream* stream, int verbosity, int small);
extern "C" int __wrap_BZ2_bzDecompressInit(bz_stream* stream, int verbosity, int small) {
    if (initFailures > 0) {
        initFailures--;
        return BZ_MEM_ERROR;
    }
    return __real_BZ2_bzDecompressInit(stream, verbosity, small);
}

namespace archive_test {
namespace {

class FaultTest : public ArchiveCase {
  protected:
    void SetUp() override {
        ArchiveCase::SetUp();
        // The host's own allocations are not what these tests aim at.
        files_.recording = false;
        files_.hook = [](testsupport::FileCall& call) {
            heapfault::ScopedPause pause;
            return call.proceed();
        };
        guard_ = new host::ScopedService<host::FileService>(files_);
    }
    void TearDown() override {
        delete guard_;
        initFailures = 0;
    }

    RawArchive soundArchive() {
        RawArchive raw;
        raw.setScript("<head></head>");
        raw.extData = fixtures::toBytes("ext");
        RawPack& first = raw.addPack(1);
        raw.addFile(first, "s1", fixtures::textData(30000, 1), METHOD_STORED);
        raw.addFile(first, "b2", fixtures::textData(30000, 2), METHOD_BZIP2);
        raw.addFile(first, "s3", fixtures::toBytes("three"), METHOD_STORED);
        RawPack& second = raw.addPack(2);
        raw.addFile(second, "other", fixtures::toBytes("o"), METHOD_BZIP2);
        return raw;
    }

    testsupport::RecordingFiles files_{host::fileService()};
    host::ScopedService<host::FileService>* guard_ = nullptr;
};

// Each allocation of open fails in turn: open answers ARCERR_NO_MEMORY, and destruction
// releases every block that was allocated.
TEST_F(FaultTest, EveryAllocationOfOpenCanFail) {
    RawArchive raw = soundArchive();
    std::string path = putArchive(raw);
    int failures = 0;
    for (long skip = 0;; skip++) {
        uint32_t rc;
        {
            heapfault::ScopedFailure fail(skip);
            TLArchive archive;
            rc = archive.open(path.c_str());
        }
        long failed = rc == 0 ? 0 : 1;
        EXPECT_EQ(heapfault::freeCalls(), heapfault::mallocCalls() - failed) << "skip " << skip;
        if (rc == 0) {
            break;
        }
        EXPECT_EQ(rc, ARCERR_NO_MEMORY) << "skip " << skip;
        failures++;
        ASSERT_LT(skip, 100);
    }
    // Script input and block, extended data, 2 packs (record, item, node each), 4 files
    // (entry, name, item, node each).
    EXPECT_EQ(failures, 3 + 2 * 3 + 4 * 4);
}

// A copy buffer that cannot be allocated fails that file's copy only.
TEST_F(FaultTest, CopyBufferWithoutMemoryLeavesThatFileEmpty) {
    RawArchive raw = soundArchive();
    std::string path = putArchive(raw);
    const struct {
        long skip;  // allocations of extractPack before the failing one
        const char* empty;
    } cases[] = {{0, "s1"}, {1, "b2"}, {2, "b2"}, {3, "s3"}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "out");
        enterOutput();
        TLArchive archive;
        ASSERT_EQ(archive.open(path.c_str()), 0u);
        uint32_t rc;
        {
            heapfault::ScopedFailure fail(c.skip);
            rc = archive.extractPack(1);
        }
        EXPECT_EQ(rc, 0u) << c.skip;
        auto got = extracted();
        EXPECT_EQ(got.size(), 3u) << c.skip;
        for (const auto& [name, bytes] : got) {
            EXPECT_EQ(bytes.empty(), name == c.empty) << c.skip << " " << name;
        }
    }
}

TEST_F(FaultTest, DecompressorThatCannotBeSetUp) {
    RawArchive raw = soundArchive();
    std::string path = putArchive(raw);
    {
        initFailures = 1;  // the script's
        TLArchive archive;
        EXPECT_EQ(archive.open(path.c_str()), ARCERR_SCRIPT);
    }
    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(path.c_str()), 0u);
    initFailures = 1;  // b2's
    EXPECT_EQ(archive.extractPack(1), 0u);
    auto got = extracted();
    EXPECT_EQ(got["b2"], Bytes());
    EXPECT_EQ(got["s3"], fixtures::toBytes("three"));
}

}  // namespace
}  // namespace archive_test
