// The writer and its pool when memory runs out, and what it holds per file: linked with the
// heap fault wrappers, which count and fail the allocations of our code (the workers' too).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "archive/archive_writer.h"
#include "host/os2.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/heap_fault.h"

namespace {

using fixtures::Bytes;

// Files of every kind the writer makes: whole, in joined pieces, stored, AUTO falling back;
// blocks of 100 kB keep it quick.
void addFiles(ArchiveWriter& writer, const std::string& source) {
    static const Bytes text = fixtures::textData(250000, 1);
    static const Bytes noise = fixtures::randomData(150000, 2);
    writer.setBlockSize(1);
    writer.addPack(1);
    writer.addFile(1, "text", text.data(), text.size(), METHOD_BZIP2);
    writer.addFile(1, "noise", noise.data(), noise.size(), METHOD_AUTO);
    writer.addFile(1, "small", text.data(), 5000, METHOD_AUTO);
    writer.addFileFromPath(1, "path", source.c_str(), METHOD_STORED);
    writer.addPack(2);
    writer.addFileFromPath(2, "path", source.c_str(), METHOD_BZIP2);
}

TEST(WriterFault, EveryAllocationThatFailsEndsInNotEnoughMemoryAndLeavesNothing) {
    fixtures::TempDir dir;
    std::string source = dir / "source";
    ASSERT_TRUE(fixtures::writeFile(source, fixtures::textData(70000, 3)));
    std::string out = dir / "archive.tvx";
    // How many allocations a sound write makes.
    long needed;
    {
        ArchiveWriter writer;
        writer.setWorkers(3);
        addFiles(writer, source);
        heapfault::resetCounts();
        ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();
        needed = heapfault::mallocCalls();
        std::filesystem::remove(out);
    }
    ASSERT_GT(needed, 10);
    // Workers allocate in their own order, so the allocation that fails differs from run to
    // run; every one of them must be handled.
    for (long skip = 0; skip < needed + 5; skip++) {
        ArchiveWriter writer;
        writer.setWorkers(3);
        addFiles(writer, source);
        uint32_t rc;
        {
            heapfault::ScopedFailure failure(skip);
            rc = writer.write(out.c_str());
        }
        if (rc != 0) {
            EXPECT_EQ(rc, static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY))
                << skip << ": " << writer.message();
            EXPECT_STRNE(writer.message(), "");
            EXPECT_FALSE(std::filesystem::exists(out)) << skip;
        } else {
            std::filesystem::remove(out);
        }
        size_t left =
            static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                              std::filesystem::directory_iterator()));
        EXPECT_EQ(left, 1u) << skip;  // the source alone
    }
}

// Files fed one at a time, each noting how many blocks the writer holds when asked for it.
class CountingFeed : public ArchiveFeed {
  public:
    CountingFeed(std::string source, int files) : source_(std::move(source)), files_(files) {}

    uint32_t next(Item& item, bool& more) override {
        long live = heapfault::mallocCalls() - heapfault::freeCalls();
        if (at_ == warmUp) {
            atWarmUp = live;
        }
        if (at_ > warmUp) {
            mostAfter = std::max(mostAfter, live);
        }
        more = at_ < files_;
        if (more) {
            name_ = "dir\\file" + std::to_string(at_++);
            item.name = name_.c_str();
            item.sourcePath = source_.c_str();
            item.method = METHOD_AUTO;
        }
        return 0;
    }

    static constexpr int warmUp = 1000;
    long atWarmUp = 0;
    long mostAfter = 0;

  private:
    std::string source_;
    int files_;
    int at_ = 0;
    std::string name_;
};

TEST(WriterFault, AFedPackCostsNothingPerFile) {
    fixtures::TempDir dir;
    std::string source = dir / "tiny";
    ASSERT_TRUE(fixtures::writeFile(source, fixtures::toBytes("abc")));
    CountingFeed feed(source, 20000);
    ArchiveWriter writer;
    writer.setWorkers(2);
    ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
    heapfault::resetCounts();
    ASSERT_EQ(writer.write((dir / "archive.tvx").c_str()), 0u) << writer.message();
    // The blocks held after 1,000 files and after up to 20,000 differ by no more than what
    // the tasks of the window hold (a few each), not by anything per file.
    EXPECT_LT(feed.mostAfter - feed.atWarmUp, 64) << feed.atWarmUp;
}

}  // namespace
