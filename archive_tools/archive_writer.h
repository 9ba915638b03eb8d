// Builds Tolvex archives: stand-alone ones, or self-extracting files with an executable in
// front. Used by the archive tool, the tests, the demo and the benchmarks.
//
// Collect the parts, then call write(). The layout is the one the reader expects: the
// executable (if any), the front copy of the header (revision 3) and its extension, the
// bzip2-compressed script, the extended data, the pack table, the packs (each file a
// FileHeader and its stored or bzip2 data), zero padding up to a multiple of 512 and the
// trailing copy (revision 4) with its extension.
//
// Every operation returns 0 or an OS/2 error number (host/os2.h) and never throws; after a
// failure message() says what went wrong. Sources and output are native paths.
//
// write() compresses on a pool of worker threads: each file of up to one bzip2 block is one
// task, a larger file is cut into pieces of one block each whose blocks are joined into one
// standard stream, and the results are written in archive order through a bounded window.
// So memory is a fixed amount per worker, whatever the size of the files, and files given
// through an ArchiveFeed cost nothing per file (data given from memory is copied when it is
// added). Pieces end where libbz2 ends its blocks, so a bzip2 member is exactly the stream
// libbz2 makes of the file at the block size. The one exception is a file of several blocks
// one of which takes more than 2 MiB of it (long runs of equal bytes): pieces end there too,
// so that a piece's memory stays bounded. The writer itself is not thread-safe; one writer
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_format.h"
#include "archive/archive_layout.h"
#include "disk/replace_file.h"
#include "foundation/heap_block.h"
#include "foundation/owning_list.h"

class WorkPool;

// A method for the writer, beside the archive's own METHOD_STORED and METHOD_BZIP2: bzip2,
// unless that makes the file bigger; then stored.
constexpr int16_t METHOD_AUTO = -1;

// The files of one pack, handed to write() one at a time in archive order, so that the
// writer holds nothing per file however many there are.
class ArchiveFeed {
  public:
    virtual ~ArchiveFeed() = default;
    struct Item {
        const char* name = nullptr;        // as for ArchiveWriter::addFileFromPath
        const char* sourcePath = nullptr;  // a native path, read at once
        int16_t method = METHOD_AUTO;
        // Its size when it was found, if known: a small file is opened and read by a worker
        // instead, as its turn comes; errors opening it are said then.
        uint64_t size = UINT64_MAX;
    };
    // The next file into `item`; its texts stay valid until the next call. Returns 0, with
    // `more` false once there are no more files, or an error number to stop the write;
    // message() then says why.
    virtual uint32_t next(Item& item, bool& more) = 0;
    virtual const char* message() const { return ""; }
};

class ArchiveWriter {
  public:
    ArchiveWriter();
    ~ArchiveWriter();  // out of line: Pack is complete only there
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Put in front of every file name on extraction, with no separator added; it must stay
    // below the directory of extraction (no leading `\`, drive or `..`). Default empty.
    uint32_t setPathPrefix(const char* prefix);
    // Texts of the header that readers carry but do not use; at most 63, 63 and 127 bytes.
    uint32_t setCreatorText(const char* text);
    uint32_t setPlatformText(const char* text);
    uint32_t setInfoAddress(const char* text);
    // The installation script, stored bzip2-compressed; at most 65,535 bytes, and so must its
    // compressed form be. Empty (the default) means no script.
    uint32_t setScript(const void* text, size_t size);
    uint32_t setScript(const char* text);
    // Extended data, carried as it is. Default none.
    uint32_t setExtData(const void* data, size_t size);
    // The executable in front of the archive: a file read at write(), or bytes copied now.
    // Without one the archive is stand-alone (stubSize 0).
    uint32_t setStub(const char* path);
    uint32_t setStubData(const void* data, size_t size);
    // bzip2 block size in units of 100,000 bytes, 1 to 9; default 9.
    uint32_t setBlockSize(int blockSize100k);
    // Called during write() with the number of source bytes (stub and files) just written
    // (compressed or stored), so a caller can show progress. Null (the default) reports
    // nothing.
    using ProgressFn = void (*)(void* context, uint64_t bytes);
    void setProgress(ProgressFn progress, void* context);

    // The size the archive may reach: the format's limit (the default), or less. write()
    // stops as soon as the archive would pass it.
    void setSizeLimit(uint64_t bytes) {
        sizeLimit_ = bytes < static_cast<uint64_t>(ARCHIVE_SIZE_MAX) ? bytes : ARCHIVE_SIZE_MAX;
    }

    // Time stamps later than `seconds` are written as `seconds` (SOURCE_DATE_EPOCH, as
    // reproducible builds set it); 0 (the default) leaves them as they are.
    void setTimeClamp(uint32_t seconds) { timeClamp_ = seconds; }

    // Worker threads of write(); 0 (the default) means the processors this process may use.
    void setWorkers(unsigned workers) { workers_ = workers; }
    // Members compressed by our own bzip2 compressor instead of libbz2 (default off): standard
    // streams, smaller and made in less time, but not libbz2's bytes.
    void setOwnEncoder(bool own) { ownEncoder_ = own; }

    // Starts a pack. Files added for `number` go into the pack last started with it, so two
    // packs may share a number. `name` has at most 31 bytes. With a `feed`, which must live
    // until write() returns, the pack's files added here come first, then the feed's.
    uint32_t addPack(int16_t number, const char* name = "", ArchiveFeed* feed = nullptr);
    // Adds a file to pack `pack`: `name` is its path below the directory of extraction, with
    // `\` between directory names (1 to 255 bytes, no leading `\`, drive or `..`); `method`
    // is METHOD_STORED, METHOD_BZIP2 or METHOD_AUTO; `time` goes into both time stamps (seconds
    // since 1970). addFile copies the data now; addFileFromPath reads `sourcePath` at write() and
    // takes its modification time.
    uint32_t addFile(int16_t pack, const char* name, const void* data, size_t size, int16_t method,
                     uint32_t time = 0);
    uint32_t addFileFromPath(int16_t pack, const char* name, const char* sourcePath,
                             int16_t method);

    // Writes the archive to `outputPath`: into a new file beside it, renamed over it once
    // complete. On failure nothing is left behind and a file already at `outputPath` stays
    // as it was. A self-extracting file takes the executable bits of its stub file.
    uint32_t write(const char* outputPath);

    // What the last failure was; "" when there was none.
    const char* message() const { return message_; }
    // During write() (to a feed, say), the temporary file the archive is written into;
    // null otherwise.
    const char* outputTemporary() const {
        return output_ != nullptr ? output_->temporary() : nullptr;
    }

  private:
    struct Pack;
    struct File;
    class Members;

    void reportProgress(size_t bytes) {
        if (progress_ != nullptr && bytes != 0) {
            progress_(progressContext_, bytes);
        }
    }
    uint32_t fail(uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    uint32_t setText(char* field, size_t size, const char* text, const char* what);
    uint32_t checkName(const char* name);
    uint32_t checkMethod(int16_t method, const char* name);
    uint32_t addFileEntry(int16_t pack, const char* name, int16_t method, File* file);
    Pack* findPack(int16_t number);
    uint32_t compressScript(HeapBlock<uint8_t>& packed, size_t* packedSize);
    uint32_t writeTo(ReplacingFile& out, WorkPool& pool, const uint8_t* packedScript,
                     size_t packedScriptSize);
    uint32_t writeStub(ReplacingFile& out);
    uint32_t writePacks(ReplacingFile& out, WorkPool& pool, uint8_t* table);
    uint32_t writePacksOnPool(ReplacingFile& out, WorkPool& pool, uint8_t* table);

    ArchiveHeader header_;
    HeapBlock<uint8_t> script_;
    size_t scriptSize_;
    HeapBlock<uint8_t> extData_;
    size_t extDataSize_;
    HeapBlock<char> stubPath_;
    HeapBlock<uint8_t> stubData_;
    size_t stubSize_;
    int blockSize_;
    bool ownEncoder_ = false;
    unsigned workers_;
    uint64_t sizeLimit_ = ARCHIVE_SIZE_MAX;
    uint32_t timeClamp_ = 0;
    ProgressFn progress_;
    void* progressContext_;
    OwningList<Pack> packs_;
    const ReplacingFile* output_ = nullptr;
    char message_[512];
};
