// The writer and its pool when memory runs out, and what it holds per file: linked with the
// heap fault wrappers, which count and fail the allocations of our code (the workers' too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/tl_archive.h"
#include "archive_tools/archive_writer.h"
#include "archive_tools/pack_decoder.h"
#include "disk/tree_feed.h"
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

// The live blocks while a stretch of work goes on: the most in the first stretch after a
// warm-up and the most in the last, which stay alike when nothing is held per item.
struct LiveBlocks {
    LiveBlocks(long items, long stretch) : items_(items), stretch_(stretch) {}
    void at(long item) {
        long live = heapfault::mallocCalls() - heapfault::freeCalls();
        if (item >= stretch_ && item < 2 * stretch_) {
            early = std::max(early, live);
        }
        if (item >= items_ - stretch_) {
            late = std::max(late, live);
        }
    }
    long early = 0;
    long late = 0;

  private:
    long items_;
    long stretch_;
};

// A tree walked as the writer writes: the walk holds its way down, not the files behind it.
class MeasuredTree : public ArchiveFeed {
  public:
    MeasuredTree(const std::string& root, LiveBlocks& live)
        : tree_(root.c_str(), METHOD_AUTO, 0, nullptr, nullptr), live_(live) {}
    uint32_t next(Item& item, bool& more) override {
        live_.at(files_++);
        return tree_.next(item, more);
    }
    const char* message() const override { return tree_.message(); }

  private:
    TreeFeed tree_;
    LiveBlocks& live_;
    long files_ = 0;
};

// Counts the live blocks as each member's turn comes.
class MeasuredMembers : public MemberHandler {
  public:
    explicit MeasuredMembers(LiveBlocks& live) : live_(live) {}
    bool begin(const ChainMember&) override {
        live_.at(members++);
        return true;
    }
    bool write(const uint8_t*, size_t) override { return true; }
    bool end(const ChainMember&, const MemberVerdict& verdict) override {
        sound += verdict.end == MemberEnd::WHOLE ? 1 : 0;
        return true;
    }
    long members = 0;
    long sound = 0;

  private:
    LiveBlocks& live_;
};

// tvx create's walk of a tree into the writer, and tvx test's decoding of the pack it made:
// neither holds anything per file, however many there are (the same shape of directory
// again and again, so only what is kept behind shows).
TEST(WriterFault, ATreeWrittenAndDecodedCostsNothingPerFile) {
    fixtures::TempDir dir;
    const int directories = 60;
    const int perDirectory = 50;
    for (int d = 0; d < directories; d++) {
        char name[32];
        std::snprintf(name, sizeof name, "tree/d%02d", d);
        std::filesystem::create_directories(dir / name);
        for (int f = 0; f < perDirectory; f++) {
            char file[48];
            std::snprintf(file, sizeof file, "%s/f%02d", name, f);
            ASSERT_TRUE(fixtures::writeFile(dir / file, fixtures::toBytes(file)));
        }
    }
    const long files = directories * perDirectory;
    std::string out = dir / "archive.tvx";
    {
        LiveBlocks live(files, 5 * perDirectory);
        MeasuredTree feed(dir / "tree", live);
        ArchiveWriter writer;
        writer.setWorkers(2);
        ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
        heapfault::resetCounts();
        ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();
        EXPECT_LT(live.late - live.early, 64) << live.early;
    }
    TLArchive archive;
    ASSERT_EQ(archive.open(out.c_str()), 0u);
    for (unsigned workers : {1u, 3u}) {
        WorkPool pool;
        ASSERT_TRUE(pool.start(workers));
        CheckedChain chain(*archive.file(), *archive.findPack(1));
        LiveBlocks live(files, 5 * perDirectory);
        MeasuredMembers handler(live);
        heapfault::resetCounts();
        ASSERT_EQ(decodeMembers(*archive.file(), chain, pool, handler), DecodeEnd::DONE);
        EXPECT_EQ(handler.sound, files);
        EXPECT_LT(live.late - live.early, 64) << workers << ": " << live.early;
    }
}

}  // namespace
