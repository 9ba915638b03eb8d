// How one member of an archive came out: the one vocabulary of the stub's extraction
// (MemberReport, tl_archive.h) and the tools' checks (MemberVerdict, archive_tools/), with
// the one reading of how decoding its bzip2 stream ended.
#pragma once

#include "bzip2/bzip2_decompress.h"

// Only WHOLE is a member that came out whole. Each other value names what stopped it; the
// notes say which side finds it where only one does. The ends that say the data are not what
// the member holds come last, so the stub tells them apart from the rest by one comparison.
enum class MemberEnd {
    WHOLE,         // every byte of its data: a stored member's packedSize bytes, or a bzip2 stream
                   // to its end with its own check values good (the tools' check: and its size and
                   // check value agree with its record), all written
    NAME_REFUSED,  // extraction: the target path is too long or leads out of the directory
    NOT_CREATED,   // extraction: the target file could not be created (`error`: errno;
                   // ENOENT or ENOTDIR when a folder of its name does not exist)
    WRITE_FAILED,  // a write failed or wrote less, on a full disk say (extraction: `error`:
                   // errno; the check: its sink's own error says why)
    NO_MEMORY,     // no buffers for it
    NO_DECOMPRESSOR,  // the decompressor cannot be set up (not enough memory)
    READ_FAILED,      // reading its packed data failed (extraction: `error`: errno; the
                      // check: also a stored member's data that end early)
    ARCHIVE_ENDS,     // extraction: the archive file ends within its packed data
    UNREACHABLE,      // check: its data cannot be positioned to
    STOPPED,          // extraction: the observer asked to stop
    // The data are not what the member holds.
    DAMAGED,           // the decompressor finds the data damaged
    STALLED,           // the stream makes no progress
    STREAM_CUT_SHORT,  // the packed bytes end before the stream does
    TOO_LONG,          // check: the data decompress to more than unpackedSize: stopped there
    SIZE_MISMATCH,     // check: the data decompress to fewer bytes than unpackedSize
    CRC_MISMATCH,      // check: the check value is not the CRC of what they decompress to
    BAD_METHOD,        // check: neither stored nor bzip2
    STORED_SIZE,       // check: stored, and packedSize is not unpackedSize
};

// What a member's end is when decoding its bzip2 stream ended as `status`, before what only
// its reader or its record can add.
constexpr MemberEnd memberEndOf(bzip2::Status status) {
    switch (status) {
        case bzip2::Status::Ok:
            return MemberEnd::WHOLE;
        case bzip2::Status::Damaged:
            return MemberEnd::DAMAGED;
        case bzip2::Status::CutShort:
            return MemberEnd::STREAM_CUT_SHORT;
        case bzip2::Status::TooLarge:
            return MemberEnd::TOO_LONG;
        case bzip2::Status::ReadFailed:
            return MemberEnd::READ_FAILED;
        case bzip2::Status::WriteFailed:
            return MemberEnd::WRITE_FAILED;
        case bzip2::Status::NoMemory:
            return MemberEnd::NO_DECOMPRESSOR;
        case bzip2::Status::Internal:
            break;
    }
    return MemberEnd::STALLED;
}
