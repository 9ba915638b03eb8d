// Joining an executable (the stub) and an archive into a self-extracting file.
//
// The archive's own bytes are kept; only what depends on where the archive starts changes:
// every pack position, the stub size in both header copies' extension, and the padding in
// front of the trailing copy. A revision-3 archive without extension and trailing copy gets
// both. An archive that is self-extracting already has its stub replaced; other data behind
// its trailing copy stay behind it.
//
// plan() works out the layout from the reader's open archive, write() writes the file
// (through ReplacingFile). Both return NONE or what went wrong, with the details in the
// members of the result; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/tl_archive.h"
#include "archive_tools/archive_check.h"
#include "disk/replace_file.h"
#include "foundation/heap_block.h"

class StubJoin {
  public:
    enum class Fault {
        NONE,
        // plan(), in the archive:
        TRAILER_NOT_REWRITABLE,  // the trailing copy has not revision 4 with a 40-byte extension
        NO_MATCHING_FRONT,       // no front copy at the stub size that matches the trailing one
        NO_TRAILER,              // a header of another revision than 3 without a trailing copy
        HEADER_LOST,             // a revision-3 header cannot be found again
        TABLE_BEYOND,            // the pack table runs beyond the archive
        TABLE_ELSEWHERE,         // the pack table is not where the header puts it
        CHAIN_BROKEN,            // a pack's chain breaks (pack, chain)
        PACK_OUTSIDE,            // a pack lies outside the archive's packs (pack)
        ARCHIVE_UNREADABLE,      // a read of the archive fails
        NO_MEMORY,
        // plan(), for the output:
        TOO_LARGE,  // the self-extracting file would reach 2 GB
        // write():
        STUB_UNOPENABLE,  // the stub cannot be opened (error)
        STUB_CHANGED,     // the stub cannot be read, or its size is not the planned one
        COPY_UNREADABLE,  // the archive cannot be read while it is copied
        OUTPUT_FAILED,    // the output cannot be created, written or renamed (output())
    };

    struct Result {
        Fault fault = Fault::NONE;
        int revision = 0;                  // TRAILER_NOT_REWRITABLE, NO_TRAILER
        int extSize = 0;                   // TRAILER_NOT_REWRITABLE
        long front = 0;                    // NO_MATCHING_FRONT: the stub size the header gives
        const PackHeader* pack = nullptr;  // CHAIN_BROKEN, PACK_OUTSIDE
        ChainBreak chain;                  // CHAIN_BROKEN
        int error = 0;                     // STUB_UNOPENABLE: errno
    };

    // `archive` is open (TLArchive::open returned 0) and stays open while the join is used.
    explicit StubJoin(TLArchive& archive) : archive_(archive) {}

    // Works out the new layout for a stub of `stubSize` bytes.
    Result plan(uint64_t stubSize);
    // The size of the stub that the archive carries already; 0 when it is stand-alone.
    long replacedStub() const { return front_; }
    // After a plan() that found nothing wrong: writes the stub at `stubPath` (native; it must
    // still have the planned size) and the archive to `outputPath` (native; it may be the
    // archive itself). The output takes the stub's execute bits.
    Result write(const char* stubPath, const char* outputPath);
    // The output file, for OUTPUT_FAILED: its step, errno and temporary name.
    const ReplacingFile& output() const { return output_; }

  private:
    bool findLayout(Result& result);
    bool copyRange(long from, long to);

    TLArchive& archive_;
    uint64_t stubSize_ = 0;
    long length_ = 0;
    long front_ = 0;      // the front copy: everything before it is a stub
    long bodyStart_ = 0;  // the script, directly behind the front copy (and its extension)
    long limit_ = 0;      // where the trailing copy starts, or the end of the file
    long behindAt_ = 0;   // other data behind the trailing copy, up to the end of the file
    bool hasExtension_ = false;
    ArchiveHeader header_ = {};  // the copy the output repeats
    ArchiveExtHeader ext_ = {};
    long tableAt_ = 0;
    long tableEnd_ = 0;
    long contentEnd_ = 0;       // behind the last pack, or the padding that is kept
    size_t padding_ = 0;        // in front of the new trailing copy
    HeapBlock<uint8_t> table_;  // with the new positions
    HeapBlock<uint8_t> buffer_;
    ReplacingFile output_;
};
