// Checks of an archive as the tools make them, stricter than the reader's own: a pack's
// chain must lie whole inside the file, and each member's data must decompress to its size
// and check value. They report what they find; the tools say it in their own words.
//
// Everything reads through the reader's open file (TLArchive::file()), moving its
// position. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_format.h"
#include "archive/archive_layout.h"
#include "archive/member_end.h"
#include "archive/member_source.h"
#include "bzip2/bzip2_decompress.h"
#include "bzip2/bzip2_parallel.h"
#include "foundation/heap_block.h"

// Reads exactly `size` bytes at `offset` of the open file; false when it cannot.
bool readAt(ArchiveFile& file, long offset, void* buffer, size_t size);

// Reads the trailing copy (header and extension) into `copy`; false when the file has none:
// too short for one, unreadable there, or no magic where it would start. *offset is where
// it starts.
bool readTrailingCopy(ArchiveFile& file, uint8_t copy[ARCHIVE_TRAILER_SIZE], long* offset);
// Whether the file has a trailing copy, as readTrailingCopy finds it.
bool hasTrailingCopy(ArchiveFile& file);

// How a pack's chain breaks.
enum class ChainFault {
    NONE,
    BEYOND_END,      // a record lies beyond the end of the file
    UNREADABLE,      // a record cannot be read
    NOT_A_RECORD,    // a record lacks the file magic
    NO_TERMINATOR,   // a record's name has no terminator
    NEGATIVE_SIZE,   // a record's packed size is negative
    DATA_CUT_SHORT,  // the file ends before a record's data do
};

struct ChainBreak {
    ChainFault fault = ChainFault::NONE;
    int index = 0;        // of the record, from 0
    int count = 0;        // records in the pack
    long at = 0;          // offset of the record
    long missing = 0;     // DATA_CUT_SHORT: bytes the file lacks
    char name[256] = {};  // NEGATIVE_SIZE, DATA_CUT_SHORT: the record's name
};

// One file of a pack, as its record says.
struct ChainMember {
    FileHeader header;  // its name is terminated
    long at;            // offset of the record
    long dataStart;     // offset of the data
    long dataEnd() const { return dataStart + header.packedSize; }
};

// Walks a pack's chain from its position, record by record.
class CheckedChain {
  public:
    CheckedChain(ArchiveFile& file, const PackHeader& pack);

    // The next member of the chain; false at its end, or where it breaks (broken() says
    // how; the members before it were sound).
    bool next(ChainMember& member);
    const ChainBreak& broken() const { return broken_; }

  private:
    bool fail(ChainFault fault, const FileHeader* header = nullptr);

    long length_;
    PackChain chain_;
    ChainBreak broken_;
};

// Real archives leave no check value in their largest bzip2 members, only one that a reader
// must not check; the line falls at one bzip2 block of the largest size. Above it a mismatch
// is only worth a warning (crcNotCarried), unless the archive is one of ours, whose writer
// puts the register in every member. A stored value of 0 counts as none: other writers
// leave 0 in stored members.
constexpr int32_t CRC_CHECKED_UP_TO = 900000;

// A member's verdict, in the vocabulary of member_end.h: of it the check finds all but what
// only extraction meets (NAME_REFUSED, NOT_CREATED, ARCHIVE_ENDS, STOPPED).
struct MemberVerdict {
    MemberEnd end;
    int bzip2Error;      // DAMAGED: the library's result
    uint64_t produced;   // bytes the data decompressed to (at most unpackedSize + 1)
    uint64_t behind;     // packed bytes behind the end of the stream
    uint32_t crc;        // the CRC of those bytes
    bool crcNotCarried;  // a check value that is not the CRC, in a member above
                         // CRC_CHECKED_UP_TO: not a fault
};

// How decoding a bzip2 member's data ended, in the bzip2 engine's words, and what it gave.
struct DecodeOutcome {
    bzip2::Status status = bzip2::Status::Ok;
    int bzError = 0;        // Damaged: libbz2's result
    uint64_t produced = 0;  // bytes it decoded to, at most unpackedSize (TooLarge: stopped there)
    uint64_t behind = 0;    // Ok: packed bytes behind the end of the stream
    uint32_t crc = ARCHIVE_CRC_START;  // the CRC of the bytes produced
};

// The one verdict on a bzip2 member, from its record and how decoding it ended: the fault of
// the ending, else a size other than its record's, else a check value that is not the
// CRC (judgeCheckValue).
MemberVerdict bzip2MemberVerdict(const FileHeader& file, const DecodeOutcome& outcome);

// Sets CRC_MISMATCH (or crcNotCarried) in `verdict` when the member's check value is not 0
// and is not `verdict.crc`, the register over the bytes it gave.
void judgeCheckValue(const FileHeader& file, MemberVerdict& verdict);

// The library's result for damaged data in words: "data damaged", "not bzip2 data", ...
const char* describeBzip2Error(int error);

// Where a member's bytes go while it is checked: extraction's target file.
class MemberSink {
  public:
    // The next `size` bytes of the member, in order; false when they cannot be taken.
    virtual bool write(const char* data, size_t size) = 0;

  protected:
    ~MemberSink() = default;
};

// Reads each member's data, decompressing bzip2 ones, and checks method, size and check
// value on the way. The one place where tools decode members: `test` checks them into no
// sink, `extract` into the member's temporary file.
class MemberVerifier {
  public:
    // Counts the packed bytes read on `counted`, when given.
    explicit MemberVerifier(ArchiveFile& file, MemberSource::CountFn counted = nullptr,
                            void* context = nullptr);

    // Decodes `member` into `sink` (none: only checked). The sink never gets more than
    // unpackedSize bytes: a stored member whose sizes differ gets none, and decompression
    // stops at unpackedSize (TOO_LONG). What the sink took before a fault stays taken.
    MemberVerdict check(const ChainMember& member, MemberSink* sink = nullptr);

  private:
    ArchiveFile& file_;
    MemberSource::CountFn counted_;
    void* context_;
    HeapBlock<char> input_;
    HeapBlock<char> output_;
};
