// StubJoin: a stub and an archive joined into the file the writer makes with that stub, and
// what it refuses.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "archive_tools/archive_join.h"
#include "archive_tools/archive_writer.h"
#include "disk/replace_file.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;

// Joins stubs to archives and compares the result byte for byte with a reference, or checks which
// fault comes back and what is left on disk. The references come from written(), which gives the
// writer the same stub, or from a RawArchive model built with it. join() opens a fresh reader,
// plans from the stub's size alone and writes only if the plan found no fault. All files lie in
// the test's own directory, where written.tmp and stub.exe are reused by later calls, so
// expectOnly() has to allow for them.
class JoinTest : public ArchiveCase {
  protected:
    // The writer's archive with `stub` in front (none: stand-alone).
    Bytes written(const Bytes* stub) {
        ArchiveWriter writer;
        EXPECT_EQ(writer.setScript("<head><pack number=1></head>"), 0u);
        EXPECT_EQ(writer.setExtData("ext", 3), 0u);
        EXPECT_EQ(writer.setPathPrefix("app\\"), 0u);
        if (stub != nullptr) {
            EXPECT_EQ(writer.setStubData(stub->data(), stub->size()), 0u);
        }
        EXPECT_EQ(writer.addPack(1, "one"), 0u);
        // The seed is fixed, so two calls differ only in the stub, which the byte comparisons rely
        // on.
        Bytes text = fixtures::textData(70000, 1);
        EXPECT_EQ(writer.addFile(1, "a.txt", text.data(), text.size(), METHOD_BZIP2, 1), 0u);
        EXPECT_EQ(writer.addFile(1, "b", "b", 1, METHOD_STORED, 1), 0u);
        EXPECT_EQ(writer.addPack(INSTALLER_PACK), 0u);
        EXPECT_EQ(writer.addFile(INSTALLER_PACK, "TOLVEX.EXE", "MZ", 2, METHOD_STORED, 1), 0u);
        std::string path = dir / "written.tmp";
        EXPECT_EQ(writer.write(path.c_str()), 0u) << writer.message();
        return fixtures::readFile(path);
    }

    // Joins `stub` and the archive at `archive` into `output`; the plan's and the write's
    // results, and the size of the stub replaced.
    struct Joined {
        StubJoin::Result plan;  // its pack is gone with the reader: see packNumber
        StubJoin::Result write;
        long replaced = -1;
        int packNumber = -1;  // of plan.pack
    };
    Joined join(const Bytes& stub, const std::string& archive, const std::string& output) {
        std::string stubPath = dir / "stub.exe";
        // EXPECT and not ASSERT, as gtest's ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(fixtures::writeFile(stubPath, stub));
        Joined joined;
        TLArchive reader;
        EXPECT_EQ(reader.open(archive.c_str()), 0u);
        StubJoin joining(reader);
        joined.plan = joining.plan(stub.size());
        joined.replaced = joining.replacedStub();
        // The number has to be copied while the reader is alive; with no pack in the plan it stays
        // -1.
        if (joined.plan.pack != nullptr) {
            joined.packNumber = joined.plan.pack->number;
        }
        if (joined.plan.fault == StubJoin::Fault::NONE) {
            joined.write = joining.write(stubPath.c_str(), output.c_str());
        }
        return joined;
    }

    // Nothing but these names in the test's directory.
    void expectOnly(std::set<std::string> names) {
        std::set<std::string> there;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            there.insert(entry.path().filename().string());
        }
        // Comparing whole sets fails on a missing name as well as on one too many.
        EXPECT_EQ(there, names);
    }
};

TEST_F(JoinTest, JoinedFileIsTheWritersSelfExtractingFile) {
    std::string plain = dir / "plain.tvx";
    ASSERT_TRUE(fixtures::writeFile(plain, written(nullptr)));
    // Stubs that leave the padding in front of the trailing copy at each of its lengths.
    for (size_t size : {0, 1, 40, 511, 512, 513, 70001}) {
        // The size is also the seed. Size 0 gives an empty stub, which written() still passes to
        // setStubData, unlike a null pointer.
        Bytes stub = fixtures::randomData(size, static_cast<uint32_t>(size));
        std::string joinedPath = dir / "joined.exe";
        Joined joined = join(stub, plain, joinedPath);
        ASSERT_EQ(joined.plan.fault, StubJoin::Fault::NONE) << size;
        ASSERT_EQ(joined.write.fault, StubJoin::Fault::NONE) << size;
        EXPECT_EQ(joined.replaced, 0) << size;
        Bytes expected = written(&stub);
        EXPECT_TRUE(fixtures::readFile(joinedPath) == expected) << size;

        // Another stub, larger or smaller, in place of this one, onto the file itself.
        Bytes other = fixtures::randomData(700 - size % 600, 99);
        // Sizes 0, 1 and 40 are followed by larger stubs of 700, 699 and 660 bytes; 511 by one of
        // 189, and 70001 by one of 299 (70001 % 600 is 401). Input and output are the same path
        // here, and the reader still has the old file open while write() runs.
        joined = join(other, joinedPath, joinedPath);
        ASSERT_EQ(joined.write.fault, StubJoin::Fault::NONE) << size;
        // The stub replaced is the one from the first join, so its size must be reported, not that
        // of the new stub.
        EXPECT_EQ(joined.replaced, static_cast<long>(size)) << size;
        EXPECT_TRUE(fixtures::readFile(joinedPath) == written(&other)) << size;
    }
    // A further name here would be a temporary file left by one of the joins.
    expectOnly({"plain.tvx", "joined.exe", "stub.exe", "written.tmp"});
}

TEST_F(JoinTest, Revision3ArchiveGetsItsExtensionAndTrailingCopy) {
    RawArchive old;
    old.frontExtension = false;
    old.trailingCopy = false;
    old.setScript("<head></head>");
    old.extData = fixtures::toBytes("x");
    RawPack& pack = old.addPack(5);
    old.addFile(pack, "one", fixtures::textData(3000, 2), METHOD_BZIP2);
    old.addFile(pack, "two", fixtures::toBytes("2"), METHOD_STORED);
    std::string path = putArchive(old);

    // The expected file is the same model with the stub, extension and trailing copy switched on;
    // finalize() runs after that so that what it computes covers them.
    RawArchive expected = old;
    expected.stub = fixtures::randomData(777, 3);
    expected.frontExtension = true;
    expected.trailingCopy = true;
    expected.finalize();
    std::string output = dir / "new.exe";
    Joined joined = join(expected.stub, path, output);
    ASSERT_EQ(joined.write.fault, StubJoin::Fault::NONE);
    EXPECT_TRUE(fixtures::readFile(output) == expected.build());
}

TEST_F(JoinTest, OtherDataInThePaddingAndBehindTheTrailingCopyStay) {
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "one", fixtures::toBytes("1"), METHOD_STORED);
    raw.behind = fixtures::toBytes("SIGNATURE");
    raw.finalize();
    Bytes bytes = raw.build();
    // Pack indexes count from 0, so (1, 0) is where a second pack would start: the end of the only
    // pack and the first byte of padding.
    size_t padding = raw.trailerOffset() - raw.fileHeaderOffset(1, 0);
    // The byte changed next is the second one of the padding, so it needs a padding byte on either
    // side of it.
    ASSERT_GT(padding, 2u);
    bytes[raw.fileHeaderOffset(1, 0) + 1] = 0x55;  // not padding, then
    std::string path = putArchive(bytes);

    Bytes stub = fixtures::randomData(100, 4);
    std::string output = dir / "out.exe";
    ASSERT_EQ(join(stub, path, output).write.fault, StubJoin::Fault::NONE);
    Bytes out = fixtures::readFile(output);
    // The kept bytes move with the archive; new padding follows them.
    size_t kept = stub.size() + raw.fileHeaderOffset(1, 0);
    // The input has no stub, so its offset x becomes 100 + x in the output. This check must come
    // before the reads at kept, which would otherwise run past the end of a short file.
    ASSERT_GT(out.size(), kept + padding);
    EXPECT_EQ(out[kept + 1], 0x55);
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(raw.fileHeaderOffset(1, 0)),
                           bytes.begin() + static_cast<long>(raw.trailerOffset()),
                           out.begin() + static_cast<long>(kept)));
    EXPECT_EQ(std::string(out.end() - 9, out.end()), "SIGNATURE");
    TLArchive reader;
    ASSERT_EQ(reader.open(output.c_str()), 0u);
    // The extension header must give the new stub's size, though the input was built without a
    // stub.
    EXPECT_EQ(reader.extHeader.stubSize, 100);
    enterOutput();
    ASSERT_EQ(reader.extractPack(1), 0u);
    EXPECT_EQ(extracted()["one"], fixtures::toBytes("1"));
}

TEST_F(JoinTest, ArchivesItCannotRewriteAreRefused) {
    using Fault = StubJoin::Fault;
    // A change made before finalize() gives a consistent archive of a kind that is refused; damage
    // to the built bytes leaves everything else as it was written.
    const struct {
        const char* what;
        std::function<void(RawArchive&)> change;          // before finalize
        std::function<void(RawArchive&, Bytes&)> damage;  // of the built bytes
        Fault fault;
    } cases[] = {
        {"broken chain", [](RawArchive&) {},
         [](RawArchive& r, Bytes& b) { b[r.fileHeaderOffset(0, 1)] ^= 1; }, Fault::CHAIN_BROKEN},
        {"front copy unlike the trailing one", [](RawArchive&) {},
         [](RawArchive& r, Bytes& b) { b[r.frontOffset() + 300] ^= 1; }, Fault::NO_MATCHING_FRONT},
        {"trailing copy of revision 3",
         [](RawArchive& r) {
             r.packs.clear();
             r.trailingRevision = 3;
         },
         [](RawArchive&, Bytes&) {}, Fault::TRAILER_NOT_REWRITABLE},
        {"revision 4 without a trailing copy",
         [](RawArchive& r) {
             r.frontRevision = 4;
             r.trailingCopy = false;
         },
         [](RawArchive&, Bytes&) {}, Fault::NO_TRAILER},
    };
    for (const auto& c : cases) {
        RawArchive raw;
        // The stub's 600 bytes put the front copy at offset 600, the value expected below.
        raw.stub = fixtures::randomData(600, 5);
        RawPack& pack = raw.addPack(1);
        raw.addFile(pack, "one", fixtures::toBytes("1"), METHOD_STORED);
        // A second member lets the chain break after one good record.
        raw.addFile(pack, "two", fixtures::toBytes("2"), METHOD_STORED);
        // pack must not be used after this call, as a change may clear the packs it refers to.
        c.change(raw);
        raw.finalize();
        Bytes bytes = raw.build();
        c.damage(raw, bytes);
        std::string path = putArchive(bytes);
        Joined joined = join(fixtures::toBytes("MZ"), path, dir / "out.exe");
        EXPECT_EQ(joined.plan.fault, c.fault) << c.what;
        if (c.fault == Fault::CHAIN_BROKEN) {
            // This is the pack's number, while the index below counts records from 0: the damaged
            // record is the second, so 1.
            EXPECT_EQ(joined.packNumber, 1);
            EXPECT_EQ(joined.plan.chain.fault, ChainFault::NOT_A_RECORD);
            EXPECT_EQ(joined.plan.chain.index, 1);
        }
        if (c.fault == Fault::NO_MATCHING_FRONT) {
            EXPECT_EQ(joined.plan.front, 600);
        }
        if (c.fault == Fault::TRAILER_NOT_REWRITABLE) {
            EXPECT_EQ(joined.plan.revision, 3);
            EXPECT_EQ(joined.plan.extSize, 0);
        }
        if (c.fault == Fault::NO_TRAILER) {
            EXPECT_EQ(joined.plan.revision, 4);
        }
        EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.what;
    }
}

TEST_F(JoinTest, FailuresLeaveNoOutputBehind) {
    std::string plain = dir / "plain.tvx";
    ASSERT_TRUE(fixtures::writeFile(plain, written(nullptr)));
    std::string stubPath = dir / "stub.exe";
    ASSERT_TRUE(fixtures::writeFile(stubPath, fixtures::toBytes("MZ stub")));
    TLArchive reader;
    ASSERT_EQ(reader.open(plain.c_str()), 0u);

    // A stub so large that the file would reach 2 GB: refused before anything is read.
    EXPECT_EQ(StubJoin(reader).plan(0x7FFFFFFF).fault, StubJoin::Fault::TOO_LARGE);

    const struct {
        const char* what;
        // The stub on disk, "MZ stub", has 7 bytes. Planning with 7 matches it, and planning with
        // 6 makes the file look changed by the time it is written.
        uint64_t plannedSize;
        std::string stub;
        std::string output;
        StubJoin::Fault fault;
    } cases[] = {
        {"no stub", 7, dir / "none.exe", dir / "out.exe", StubJoin::Fault::STUB_UNOPENABLE},
        {"stub changed", 6, stubPath, dir / "out.exe", StubJoin::Fault::STUB_CHANGED},
        {"no directory", 7, stubPath, dir / "none/out.exe", StubJoin::Fault::OUTPUT_FAILED},
    };
    for (const auto& c : cases) {
        {
            // The joining object ends with this block, so the directory is listed after its
            // destructor has run. The reader is shared, so a failed join must leave it fit for the
            // next plan.
            StubJoin joining(reader);
            // The plan sees only a size, so even the missing stub passes here and the fault comes
            // from write().
            ASSERT_EQ(joining.plan(c.plannedSize).fault, StubJoin::Fault::NONE) << c.what;
            StubJoin::Result result = joining.write(c.stub.c_str(), c.output.c_str());
            EXPECT_EQ(result.fault, c.fault) << c.what;
            if (c.fault == StubJoin::Fault::STUB_UNOPENABLE) {
                EXPECT_EQ(result.error, ENOENT);
            }
            if (c.fault == StubJoin::Fault::OUTPUT_FAILED) {
                EXPECT_EQ(joining.output().step(), ReplacingFile::Step::CREATE);
                EXPECT_EQ(joining.output().error(), ENOENT);
                std::string temporary = joining.output().temporary();
                // rfind with position 0 returns 0 only if the name starts with the prefix: for
                // process 1234 that is the output path followed by ".1234-".
                EXPECT_EQ(temporary.rfind(c.output + "." + std::to_string(::getpid()) + "-", 0), 0u)
                    << temporary;
            }
        }
        expectOnly({"plain.tvx", "stub.exe", "written.tmp"});
    }
}

}  // namespace
}  // namespace archive_test
