// Where the parts of a Tolvex archive lie in its file, how far its fields reach, and which
// names it may carry. The reader, the writer, the join and the tools all take these from
// here; the records themselves are in archive_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_file.h"
#include "archive/archive_format.h"

// Sizes and positions are signed 32-bit: an archive file stays below 2 GB.
constexpr long ARCHIVE_SIZE_MAX = 0x7FFFFFFF;
// packCount and fileCount are signed 16-bit.
constexpr long PACK_COUNT_MAX = 0x7FFF;
constexpr long PACK_FILES_MAX = 0x7FFF;
// scriptSize and scriptPackedSize are unsigned 16-bit.
constexpr size_t SCRIPT_SIZE_MAX = 0xFFFF;
// Longest target path (path prefix and file name together), without the terminator; the
// longest file name, too.
constexpr size_t TARGET_PATH_MAX = 255;

// Offset of the trailing copy in a file of `length` bytes: L - 572 rounded down to a multiple
// of 512, so that up to 511 bytes of other data behind the copy still lead to it. -1 when the
// file is too short to hold one (or its length is unknown, -1).
long trailingCopyOffset(long length);

// The zero bytes behind the last pack that bring `end` up to the next multiple of
// ARCHIVE_ALIGNMENT, where the trailing copy starts.
size_t trailerPadding(long end);

// Where the script starts in an archive whose header has revision 4: behind the front copy
// and its extension.
long scriptOffset(const ArchiveExtHeader& ext);

// The chain of one pack's files: `fileCount` FileHeader records from the pack's position
// on, each followed by its `packedSize` bytes of data and the next record directly behind
// those. Nothing in the archive lists where single records lie; they are found by walking.
//
// The walk goes through the open file `file`. Each caller does its
// own checks on the records; the chain only knows where the next one is.
class PackChain {
  public:
    PackChain(ArchiveFile& file, const PackHeader& pack);

    // True while records of the pack are left to read.
    bool more() const { return left_ > 0; }
    // How many records were read.
    int index() const { return index_; }
    // Offset of the next record.
    long next() const { return next_; }

    // Positions the file at the next record: 0, or ARCERR_SEEK when that fails.
    uint32_t seek();
    // Reads the next record from where the file stands into `header` (bytes a short read
    // leaves are zero) and moves on to the one behind its data. Returns what the file's read
    // returned: -1 when the read failed, 0 at the end of the file.
    int read(FileHeader& header);
    // Where the data of the record just read start: directly behind it.
    long dataStart() const { return dataStart_; }
    // For a reader that takes the data start from the file's position after the read: the
    // next record is expected behind the data from there.
    void dataAt(long dataStart);

  private:
    ArchiveFile& file_;
    long next_;
    int left_;
    int index_ = 0;
    long dataStart_ = -1;
    int32_t packedSize_ = 0;
};

// True when `path` (an OS/2 path, `\` or `/` between names) stays below the directory it is
// taken relative to: it neither starts at a root (a leading separator), nor names a drive
// (a letter and a colon), nor has a parent-directory ("..") component anywhere.
bool targetPathStaysInside(const char* path);

// True when the last component of `path` names an entry: it is neither empty (a path that
// ends in a separator, or no path at all) nor "." or "..", which name a directory.
bool targetNamesAnEntry(const char* path);

// True when a path prefix and a file name of these lengths fit one target path.
bool targetPathFits(size_t prefixLength, size_t nameLength);

// The path that extraction writes the file to: the header's path prefix followed directly
// by the file's name (each up to its first zero byte), into `target`. False when the result
// is longer than TARGET_PATH_MAX or would lead out of the directory of extraction, the
// prefix included: a prefix that starts at a root or names a drive would write anywhere;
// and when it names no entry below the directory (an empty name behind "./\", say, names the
// directory itself).
bool buildTargetPath(const ArchiveHeader& header, const FileHeader& file,
                     char target[TARGET_PATH_MAX + 1]);

// What makes a name unfit for an archive that OS/2 file systems are to hold.
enum class NameFault {
    NONE,
    CONTROL_CHARACTER,  // below 0x20, or 0x7F
    REFUSED_CHARACTER,  // " < > | * ? :
    BACKSLASH,          // in one component, where the archive takes it for a separator
};

struct NameCheck {
    NameFault fault;
    unsigned char character;  // the first character at fault
};

// Checks the `length` characters of `name`: one component of a path, or with
// `separatorsAllowed` a path whose components a backslash separates.
NameCheck checkNameCharacters(const char* name, size_t length, bool separatorsAllowed);
