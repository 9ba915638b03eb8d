#include "archive_tools/archive_writer.h"

#include <bzlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "archive/archive_layout.h"
#include "bzip2/bzip2_blocks.h"
#include "host/native.h"
#include "host/os2.h"
#include "workpool/work_pool.h"

namespace {

// Streaming buffer size for sources and compressed output.
constexpr size_t IO_CHUNK = 65536;

// The host's mapping of errno, with the caller's code where it knows nothing better.
APIRET errorFromErrno(int error, APIRET fallback) {
    APIRET rc = error != 0 ? host::errnoToApiret(error) : host::ERROR_GEN_FAILURE;
    return rc == host::ERROR_GEN_FAILURE ? fallback : rc;
}

HeapBlock<char> copyText(const char* text) {
    size_t length = std::strlen(text);
    HeapBlock<char> copy = allocateBlock<char>(length + 1);
    if (copy != nullptr) {
        std::memcpy(copy.get(), text, length + 1);
    }
    return copy;
}

HeapBlock<uint8_t> copyBytes(const void* data, size_t size) {
    HeapBlock<uint8_t> copy = allocateBlock<uint8_t>(size);
    if (copy != nullptr && size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

void setField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
}

// Ends a bzip2 compression at every exit.
struct CompressorEnd {
    bz_stream* stream = nullptr;
    ~CompressorEnd() {
        if (stream != nullptr) {
            BZ2_bzCompressEnd(stream);
        }
    }
};

// What BZ2_bzBuffToBuffCompress does, on `stream` (zeroed, its allocator chosen): `size`
// bytes into one stream in `out`, of at most `room` bytes. BZ_STREAM_END with *written,
// BZ_FINISH_OK when the room is too small, or libbz2's error.
int compressInto(bz_stream& stream, int level, const void* data, size_t size, uint8_t* out,
                 size_t room, size_t* written) {
    int rc = BZ2_bzCompressInit(&stream, level, 0, 0);
    if (rc != BZ_OK) {
        return rc;
    }
    CompressorEnd end{&stream};
    stream.next_in = const_cast<char*>(static_cast<const char*>(data));
    stream.avail_in = static_cast<unsigned int>(size);
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = static_cast<unsigned int>(room);
    do {
        rc = BZ2_bzCompress(&stream, BZ_FINISH);
    } while (rc == BZ_FINISH_OK && stream.avail_out != 0);
    *written = room - stream.avail_out;
    return rc;
}

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

}  // namespace

struct ArchiveWriter::File {
    char name[256];
    int16_t method;
    HeapBlock<uint8_t> data;  // the contents when given from memory
    size_t size;
    HeapBlock<char> sourcePath;  // the source file otherwise
    uint32_t time;
};

struct ArchiveWriter::Pack {
    int16_t number;
    char name[32];
    OwningList<File> files{true};
    ArchiveFeed* feed;  // more files after these, or null
};

ArchiveWriter::ArchiveWriter()
    : header_(),
      scriptSize_(0),
      extDataSize_(0),
      stubSize_(0),
      blockSize_(9),
      workers_(0),
      progress_(nullptr),
      progressContext_(nullptr),
      packs_(true),
      message_() {
    std::memcpy(header_.magic, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    setField(header_.creatorText, sizeof header_.creatorText, "Tolvex archive writer 1.0");
    setField(header_.platformText, sizeof header_.platformText, "OS/2");
    header_.reserved1 = 1;
    header_.reserved2 = 1;
}

ArchiveWriter::~ArchiveWriter() = default;

uint32_t ArchiveWriter::fail(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
    return code;
}

uint32_t ArchiveWriter::setText(char* field, size_t size, const char* text, const char* what) {
    if (text == nullptr || std::strlen(text) >= size) {
        return fail(ERROR_INVALID_PARAMETER, "%s must have at most %zu bytes", what, size - 1);
    }
    setField(field, size, text);
    return 0;
}

uint32_t ArchiveWriter::setPathPrefix(const char* prefix) {
    if (prefix != nullptr && prefix[0] != '\0' && !targetPathStaysInside(prefix)) {
        return fail(ERROR_INVALID_PARAMETER,
                    "path prefix \"%s\" leads out of the directory of extraction", prefix);
    }
    return setText(header_.pathPrefix, sizeof header_.pathPrefix, prefix, "the path prefix");
}

uint32_t ArchiveWriter::setCreatorText(const char* text) {
    return setText(header_.creatorText, sizeof header_.creatorText, text, "the creator text");
}

uint32_t ArchiveWriter::setPlatformText(const char* text) {
    return setText(header_.platformText, sizeof header_.platformText, text, "the platform text");
}

uint32_t ArchiveWriter::setInfoAddress(const char* text) {
    return setText(header_.infoAddress, sizeof header_.infoAddress, text, "the info address");
}

uint32_t ArchiveWriter::setScript(const void* text, size_t size) {
    if (size > SCRIPT_SIZE_MAX) {
        return fail(ERROR_INVALID_PARAMETER, "the script has %zu bytes; at most 65535 fit", size);
    }
    HeapBlock<uint8_t> copy;
    if (size != 0) {
        copy = copyBytes(text, size);
        if (copy == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the script");
        }
    }
    script_ = std::move(copy);
    scriptSize_ = size;
    return 0;
}

uint32_t ArchiveWriter::setScript(const char* text) {
    return setScript(text, text != nullptr ? std::strlen(text) : 0);
}

uint32_t ArchiveWriter::setExtData(const void* data, size_t size) {
    if (size > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, "the extended data are too large");
    }
    HeapBlock<uint8_t> copy;
    if (size != 0) {
        copy = copyBytes(data, size);
        if (copy == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the extended data");
        }
    }
    extData_ = std::move(copy);
    extDataSize_ = size;
    return 0;
}

uint32_t ArchiveWriter::setStub(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no stub path given");
    }
    HeapBlock<char> copy = copyText(path);
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the stub path");
    }
    stubPath_ = std::move(copy);
    stubData_.reset();
    stubSize_ = 0;
    return 0;
}

uint32_t ArchiveWriter::setStubData(const void* data, size_t size) {
    if (size > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, "the stub is too large");
    }
    HeapBlock<uint8_t> copy = copyBytes(data, size);
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the stub");
    }
    stubPath_.reset();
    stubData_ = std::move(copy);
    stubSize_ = size;
    return 0;
}

uint32_t ArchiveWriter::setBlockSize(int blockSize100k) {
    if (blockSize100k < 1 || blockSize100k > 9) {
        return fail(ERROR_INVALID_PARAMETER, "the bzip2 block size must be 1 to 9");
    }
    blockSize_ = blockSize100k;
    return 0;
}

void ArchiveWriter::setProgress(ProgressFn progress, void* context) {
    progress_ = progress;
    progressContext_ = context;
}

ArchiveWriter::Pack* ArchiveWriter::findPack(int16_t number) {
    Pack* found = nullptr;
    for (Pack* pack : packs_) {
        if (pack->number == number) {
            found = pack;  // the last one started with this number
        }
    }
    return found;
}

uint32_t ArchiveWriter::addPack(int16_t number, const char* name, ArchiveFeed* feed) {
    if (name == nullptr || std::strlen(name) >= sizeof(Pack::name)) {
        return fail(ERROR_INVALID_PARAMETER, "a pack name has at most 31 bytes");
    }
    if (listCount(&packs_.list) >= PACK_COUNT_MAX) {
        return fail(ERROR_INVALID_PARAMETER, "an archive holds at most 32767 packs");
    }
    auto* pack = new (std::nothrow) Pack;
    if (pack == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    pack->number = number;
    pack->feed = feed;
    setField(pack->name, sizeof pack->name, name);
    if (packs_.append(pack) == nullptr) {
        delete pack;
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    return 0;
}

uint32_t ArchiveWriter::checkName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "a file needs a name");
    }
    if (!targetPathFits(0, std::strlen(name))) {
        return fail(ERROR_FILENAME_EXCED_RANGE, "file name \"%.40s...\" has more than 255 bytes",
                    name);
    }
    if (!targetPathStaysInside(name)) {
        return fail(ERROR_INVALID_NAME, "file name \"%s\" leads out of the directory of extraction",
                    name);
    }
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    if (!targetPathFits(prefix, std::strlen(name))) {
        return fail(ERROR_FILENAME_EXCED_RANGE,
                    "path prefix and file name \"%s\" have more than 255 bytes together", name);
    }
    return 0;
}

uint32_t ArchiveWriter::checkMethod(int16_t method, const char* name) {
    if (method != METHOD_STORED && method != METHOD_BZIP2 && method != METHOD_AUTO) {
        return fail(ERROR_INVALID_PARAMETER, "unknown method %d for \"%s\"", method, name);
    }
    return 0;
}

uint32_t ArchiveWriter::addFileEntry(int16_t packNumber, const char* name, int16_t method,
                                     File* file) {
    // Owned here until the pack takes it.
    std::unique_ptr<File> owned(file);
    Pack* pack = findPack(packNumber);
    if (pack == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, "no pack %d to add \"%s\" to", packNumber, name);
    }
    uint32_t rc = checkMethod(method, name);
    if (rc != 0) {
        return rc;
    }
    if (listCount(&pack->files.list) >= PACK_FILES_MAX) {
        return fail(ERROR_INVALID_PARAMETER, "pack %d already holds 32767 files", packNumber);
    }
    if (pack->files.append(owned.get()) == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    owned.release();
    return 0;
}

uint32_t ArchiveWriter::addFile(int16_t pack, const char* name, const void* data, size_t size,
                                int16_t method, uint32_t time) {
    uint32_t rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    if (size > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", name);
    }
    auto* file = new (std::nothrow) File;
    HeapBlock<uint8_t> copy = copyBytes(data, size);
    if (file == nullptr || copy == nullptr) {
        delete file;
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    setField(file->name, sizeof file->name, name);
    file->method = method;
    file->data = std::move(copy);
    file->size = size;
    file->time = time;
    return addFileEntry(pack, name, method, file);
}

uint32_t ArchiveWriter::addFileFromPath(int16_t pack, const char* name, const char* sourcePath,
                                        int16_t method) {
    uint32_t rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    if (sourcePath == nullptr || sourcePath[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no source path for \"%s\"", name);
    }
    auto* file = new (std::nothrow) File;
    HeapBlock<char> path = copyText(sourcePath);
    if (file == nullptr || path == nullptr) {
        delete file;
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    setField(file->name, sizeof file->name, name);
    file->method = method;
    file->size = 0;
    file->sourcePath = std::move(path);
    file->time = 0;
    return addFileEntry(pack, name, method, file);
}

uint32_t ArchiveWriter::compressScript(HeapBlock<uint8_t>& packed, size_t* packedSize) {
    packed.reset();
    *packedSize = 0;
    if (scriptSize_ == 0) {
        return 0;
    }
    // Room for bzip2's worst case; more than 65,535 bytes will not fit the header anyway.
    size_t room = scriptSize_ + scriptSize_ / 100 + 600;
    HeapBlock<uint8_t> out = allocateBlock<uint8_t>(room);
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    size_t size = 0;
    int result =
        compressInto(stream, blockSize_, script_.get(), scriptSize_, out.get(), room, &size);
    if (result == BZ_MEM_ERROR) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    if (result != BZ_STREAM_END) {
        return fail(ERROR_INVALID_DATA, "the script does not compress (bzip2 error %d)", result);
    }
    if (size > SCRIPT_SIZE_MAX) {
        return fail(ERROR_INVALID_PARAMETER,
                    "the compressed script has %zu bytes; at most 65535 fit", size);
    }
    packed = std::move(out);
    *packedSize = size;
    return 0;
}

uint32_t ArchiveWriter::writeStub(ReplacingFile& out) {
    auto writeFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write the stub: %s",
                    std::strerror(out.error()));
    };
    if (stubPath_ == nullptr) {
        return out.put(stubData_.get(), stubSize_) ? 0 : writeFailure();
    }
    FileHandle in(std::fopen(stubPath_.get(), "rb"));
    if (in == nullptr) {
        int error = errno;
        return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open the stub %s: %s",
                    stubPath_.get(), std::strerror(error));
    }
    HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
    uint32_t rc = 0;
    size_t total = 0;
    if (buffer == nullptr) {
        rc = fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to copy the stub");
    }
    while (rc == 0) {
        size_t n = std::fread(buffer.get(), 1, IO_CHUNK, in.get());
        if (n == 0) {
            if (std::ferror(in.get()) != 0) {
                rc = fail(ERROR_OPEN_FAILED, "cannot read the stub %s", stubPath_.get());
            }
            break;
        }
        total += n;
        reportProgress(n);
        if (total > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
            rc = fail(ERROR_INVALID_PARAMETER, "the stub %s is too large", stubPath_.get());
        } else if (!out.put(buffer.get(), n)) {
            rc = writeFailure();
        }
    }
    stubSize_ = total;
    return rc;
}

namespace {

// Bytes of a file taken from its source at a time.
constexpr size_t READ_CHUNK = 1 << 20;
// Input of one piece at most: runs of equal bytes shrink so much in bzip2's first stage that
// one block could take tens of megabytes.
constexpr size_t MAX_PIECE = 2u << 20;

// The window: many tasks, for files are mostly small and one slow block must not leave the
// other workers idle, but no more bytes than a fixed amount per worker (besides libbz2's own
// 7.6 MB per running compression at level 9).
constexpr size_t TASKS_PER_WORKER = 64;
constexpr size_t BYTES_PER_WORKER = 3u << 20;

// Pieces whose buffers are taken from the writer's kept ones.
constexpr size_t KEPT_FROM = 256u << 10;

// bzip2's bound for what it makes of `size` bytes.
size_t compressedBound(size_t size) {
    return size + size / 100 + 600;
}

// Buffers of one size that the writing thread hands out and takes back, so that they are
// allocated once.
class KeptBuffers {
  public:
    explicit KeptBuffers(size_t size) : size_(size) {}
    HeapBlock<uint8_t> take() {
        if (free_.empty()) {
            return allocateBlock<uint8_t>(size_);
        }
        HeapBlock<uint8_t> block = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    void give(HeapBlock<uint8_t> block) {
        if (block == nullptr) {
            return;
        }
        try {
            free_.push_back(std::move(block));
        } catch (const std::exception&) {
            // Not kept: freed with `block`.
        }
    }

  private:
    size_t size_;
    std::vector<HeapBlock<uint8_t>> free_;
};

// What write() knows of a file until its last piece is written.
struct MemberInfo {
    char name[256];
    int16_t method;  // as asked for
    uint32_t time;
    HeapBlock<char> sourcePath;           // read again when AUTO falls back to stored
    const uint8_t* memoryData = nullptr;  // ... or the bytes given from memory
};

// libbz2's working memory (about 7.6 MB at level 9), kept by each worker thread from one
// compression to the next: allocating and touching it afresh for every small file costs
// more than compressing the file, and the page faults of many threads contend in the kernel.
class KeptBlocks {
  public:
    ~KeptBlocks() {
        for (Block& block : blocks_) {
            std::free(block.data);
        }
    }
    void* take(size_t size) {
        for (Block& block : blocks_) {
            if (!block.used && block.data != nullptr && block.size == size) {
                block.used = true;
                return block.data;
            }
        }
        void* data = std::malloc(size);
        if (data == nullptr) {
            return nullptr;
        }
        for (Block& block : blocks_) {
            if (block.data == nullptr) {
                block = Block{data, size, true};
                return data;
            }
        }
        // No room to keep it: one of another size goes.
        for (Block& block : blocks_) {
            if (!block.used) {
                std::free(block.data);
                block = Block{data, size, true};
                return data;
            }
        }
        return data;  // freed when given back
    }
    void give(void* data) {
        for (Block& block : blocks_) {
            if (block.data == data) {
                block.used = false;
                return;
            }
        }
        std::free(data);
    }

  private:
    struct Block {
        void* data = nullptr;
        size_t size = 0;
        bool used = false;
    };
    Block blocks_[6];
};

thread_local KeptBlocks keptBlocks;

void* takeKept(void*, int count, int size) {
    return keptBlocks.take(static_cast<size_t>(count) * static_cast<size_t>(size));
}
void giveKept(void*, void* data) {
    keptBlocks.give(data);
}

// Sets up `stream` (zeroed) to compress with the calling thread's kept memory.
void startCompressor(bz_stream& stream) {
    stream.bzalloc = takeKept;
    stream.bzfree = giveKept;
}

// A file's bytes, from a stdio file or from memory.
struct MemberSource {
    FILE* file = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t taken = 0;

    // Up to `capacity` bytes: their count, 0 at the end, -1 when reading fails.
    long read(uint8_t* buffer, size_t capacity) {
        if (file == nullptr) {
            size_t n = size - taken < capacity ? size - taken : capacity;
            if (n != 0) {
                std::memcpy(buffer, data + taken, n);
            }
            taken += n;
            return static_cast<long>(n);
        }
        size_t n = std::fread(buffer, 1, capacity, file);
        if (n == 0 && std::ferror(file) != 0) {
            return -1;
        }
        return static_cast<long>(n);
    }

    bool seek(uint64_t offset) {
        if (file == nullptr) {
            taken = static_cast<size_t>(offset);
            return true;
        }
        return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
    }
};

// One piece of work: a whole file, a piece of a larger one, or bytes stored as they are.
struct PieceTask : WorkTask {
    enum class Kind {
        WHOLE,   // the whole file: one stream as libbz2 makes it
        BLOCK,   // one block of a larger file, as a stream of its own for the join
        COPY,    // stored bytes; no work
        STREAM,  // the whole file as one block, read by the worker (runs too long to hold)
    };
    Kind kind = Kind::COPY;
    int level = 9;
    bool mayStore = false;  // WHOLE under METHOD_AUTO
    HeapBlock<uint8_t> input;
    size_t inputSize = 0;
    HeapBlock<uint8_t> output;  // given with the task when it is a kept buffer
    size_t outputCapacity = 0;
    size_t outputSize = 0;
    bool keptBuffers = false;  // input and output come from the writer's kept buffers
    bool stored = false;       // the input is written as it is
    size_t weight = 0;         // the memory it holds in flight, as the window counts it
    uint64_t progress = 0;     // source bytes it stands for, reported once it is written
    int bzError = BZ_OK;
    // The file's first and last pieces carry what the writing side needs of it.
    std::unique_ptr<MemberInfo> info;  // first piece
    bool last = false;
    uint64_t unpacked = 0;  // last piece: the file's size and check value
    uint32_t crc = ARCHIVE_CRC_START;
    // STREAM: what the worker read.
    uint64_t streamRead = 0;
    uint32_t streamCrc = ARCHIVE_CRC_START;

    void run() override {
        if (kind == Kind::COPY) {
            return;
        }
        if (kind == Kind::STREAM) {
            compressStream();
            return;
        }
        if (inputSize == 0) {
            return;  // an empty file has no stream, whatever the method
        }
        // Under AUTO, output that ends past the input size is not worth having.
        size_t room = mayStore ? inputSize : compressedBound(inputSize);
        if (output == nullptr) {
            output = allocateBlock<uint8_t>(room);
        } else if (room > outputCapacity) {
            room = outputCapacity;  // a kept buffer: compressedBound of the largest piece
        }
        if (output == nullptr) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        // With the worker's kept memory.
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        startCompressor(stream);
        int rc =
            compressInto(stream, level, input.get(), inputSize, output.get(), room, &outputSize);
        if (rc == BZ_FINISH_OK && mayStore) {
            output.reset();  // the output buffer is full: bigger than the input
            stored = true;
            return;
        }
        if (rc != BZ_STREAM_END) {
            bzError = rc < 0 ? rc : BZ_OUTBUFF_FULL;
            outputSize = 0;
        }
    }

    // Streams the file (or its bytes in memory) through libbz2 into `output`, which grows.
    void compressStream() {
        MemberSource source;
        FileHandle in;
        if (info->sourcePath != nullptr) {
            in.reset(std::fopen(info->sourcePath.get(), "rb"));
            if (in == nullptr) {
                bzError = BZ_IO_ERROR;
                return;
            }
            source.file = in.get();
        } else {
            source.data = info->memoryData;
            source.size = static_cast<size_t>(unpacked);
        }
        HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
        size_t room = compressedBound(100000 * static_cast<size_t>(level));
        output = allocateBlock<uint8_t>(room);
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        startCompressor(stream);
        if (buffer == nullptr || output == nullptr ||
            BZ2_bzCompressInit(&stream, level, 0, 0) != BZ_OK) {
            bzError = BZ_MEM_ERROR;
            return;
        }
        CompressorEnd end{&stream};
        for (bool atEnd = false; !atEnd;) {
            long got = source.read(buffer.get(), IO_CHUNK);
            if (got < 0) {
                bzError = BZ_IO_ERROR;
                return;
            }
            atEnd = got == 0;
            streamRead += static_cast<uint64_t>(got);
            streamCrc = archiveCrcUpdate(streamCrc, buffer.get(), static_cast<size_t>(got));
            stream.next_in = reinterpret_cast<char*>(buffer.get());
            stream.avail_in = static_cast<unsigned int>(got);
            for (;;) {
                if (outputSize == room) {
                    auto* grown = static_cast<uint8_t*>(std::realloc(output.get(), 2 * room));
                    if (grown == nullptr) {
                        bzError = BZ_MEM_ERROR;
                        return;
                    }
                    output.release();
                    output.reset(grown);
                    room *= 2;
                }
                stream.next_out = reinterpret_cast<char*>(output.get() + outputSize);
                stream.avail_out = static_cast<unsigned int>(room - outputSize);
                int rc = BZ2_bzCompress(&stream, atEnd ? BZ_FINISH : BZ_RUN);
                outputSize = room - stream.avail_out;
                if (rc < 0) {
                    bzError = rc;
                    return;
                }
                if (rc == BZ_STREAM_END || (!atEnd && stream.avail_in == 0)) {
                    break;
                }
            }
        }
    }
};

}  // namespace

// The files of the packs on their way through the pool: read and cut into pieces on the
// calling thread, compressed by the workers, written back in order by the calling thread.
class ArchiveWriter::Members {
  public:
    Members(ArchiveWriter& writer, ReplacingFile& out, WorkPool& pool)
        : writer_(writer),
          out_(out),
          queue_(pool, TASKS_PER_WORKER * pool.workers(), BYTES_PER_WORKER * pool.workers()),
          joiner_(writer.blockSize_) {}

    bool start() {
        staging_ = allocateBlock<uint8_t>(READ_CHUNK);
        record_ = allocateBlock<uint8_t>(FILE_HEADER_SIZE);
        return staging_ != nullptr && record_ != nullptr;
    }

    // Starts the totals of a pack; the files added next belong to it.
    void beginPack(int16_t number) {
        packNumber_ = number;
        files_ = 0;
        unpackedTotal_ = 0;
        packedTotal_ = 0;
    }
    size_t files() const { return files_; }
    int64_t unpackedTotal() const { return unpackedTotal_; }
    int64_t packedTotal() const { return packedTotal_; }

    uint32_t add(const File& file) {
        if (file.sourcePath != nullptr) {
            return addPath(file.name, file.sourcePath.get(), file.method);
        }
        auto info = std::unique_ptr<MemberInfo>(new (std::nothrow) MemberInfo);
        if (info == nullptr) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", file.name);
        }
        std::memcpy(info->name, file.name, sizeof info->name);
        info->method = file.method;
        info->time = file.time;
        info->memoryData = file.data.get();
        MemberSource source;
        source.data = file.data.get();
        source.size = file.size;
        return read(std::move(info), source, file.size);
    }

    uint32_t addPath(const char* name, const char* sourcePath, int16_t method) {
        auto info = std::unique_ptr<MemberInfo>(new (std::nothrow) MemberInfo);
        HeapBlock<char> path = copyText(sourcePath);
        if (info == nullptr || path == nullptr) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", name);
        }
        setField(info->name, sizeof info->name, name);
        info->method = method;
        info->time = 0;
        FileHandle in(std::fopen(sourcePath, "rb"));
        if (in == nullptr) {
            int error = errno;
            return writer_.fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open %s: %s",
                                sourcePath, std::strerror(error));
        }
        struct stat status;
        uint64_t expected = 0;
        if (::fstat(::fileno(in.get()), &status) == 0) {
            if (status.st_mtim.tv_sec > 0) {
                info->time = static_cast<uint32_t>(status.st_mtim.tv_sec);
            }
            expected = static_cast<uint64_t>(status.st_size);
        }
        info->sourcePath = std::move(path);
        MemberSource source;
        source.file = in.get();
        return read(std::move(info), source, expected);
    }

    // Writes every piece still in flight.
    uint32_t drain() {
        while (!queue_.empty()) {
            uint32_t rc = writeNext();
            if (rc != 0) {
                return rc;
            }
        }
        return 0;
    }

  private:
    uint32_t writeFailure() {
        return writer_.fail(errorFromErrno(out_.error(), ERROR_DISK_FULL), "cannot write: %s",
                            std::strerror(out_.error()));
    }
    uint32_t tooLarge(const char* name) {
        return writer_.fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", name);
    }

    // Refills the staging buffer once it is used up; false when reading fails.
    bool stage(MemberSource& source) {
        if (next_ < staged_ || ended_) {
            return true;
        }
        long got = source.read(staging_.get(), READ_CHUNK);
        if (got < 0) {
            return false;
        }
        next_ = 0;
        staged_ = static_cast<size_t>(got);
        ended_ = got == 0;
        return true;
    }

    // Cuts the file into pieces and hands them to the pool, writing finished ones whenever
    // the window is full. `expected` (the size the file had when opened) only sizes buffers.
    uint32_t read(std::unique_ptr<MemberInfo> info, MemberSource& source, uint64_t expected) {
        const char* name = info->name;
        const bool compress = info->method != METHOD_STORED;
        char nameCopy[256];
        std::memcpy(nameCopy, name, sizeof nameCopy);  // info goes with the first piece
        bzip2::BlockFill fill(writer_.blockSize_);
        carried_ = 0;
        next_ = staged_ = 0;
        ended_ = false;
        uint64_t total = 0;
        uint32_t crc = ARCHIVE_CRC_START;
        for (bool first = true;; first = false) {
            auto task = std::unique_ptr<PieceTask>(new (std::nothrow) PieceTask);
            if (task == nullptr) {
                return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", nameCopy);
            }
            size_t limit = compress ? MAX_PIECE : READ_CHUNK;
            uint64_t left = expected > total ? expected - total : 0;
            size_t capacity = left + 1 < limit ? static_cast<size_t>(left + 1) : limit;
            if (capacity >= KEPT_FROM) {
                // Buffers of large pieces go round: allocated and freed by different threads
                // they would fragment the heap, and the resident set would grow with the file.
                capacity = MAX_PIECE;
                task->input = keptInputs_.take();
                task->keptBuffers = true;
                if (compress) {
                    task->output = keptOutputs_.take();
                    task->outputCapacity = compressedBound(MAX_PIECE);
                    if (task->output == nullptr) {
                        task->input.reset();
                    }
                }
            } else {
                task->input = allocateBlock<uint8_t>(capacity);
            }
            if (task->input == nullptr) {
                return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", nameCopy);
            }
            size_t size = 0;
            if (carried_ != 0) {
                if (capacity < carried_) {
                    capacity = carried_;  // the file shrank since it was opened
                    task->input.reset(static_cast<uint8_t*>(std::malloc(capacity)));
                    if (task->input == nullptr) {
                        return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"",
                                            nameCopy);
                    }
                }
                std::memcpy(task->input.get(), carry_, carried_);
                size = carried_;
                carried_ = 0;
            }
            while (size < limit && !(compress && fill.full())) {
                if (!stage(source)) {
                    return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s",
                                        info != nullptr ? info->sourcePath.get() : nameCopy);
                }
                if (ended_) {
                    break;
                }
                size_t offer = staged_ - next_ < limit - size ? staged_ - next_ : limit - size;
                if (compress) {
                    offer = fill.take(staging_.get() + next_, offer);
                }
                if (size + offer > capacity) {
                    // The file grew since it was opened.
                    capacity = size + offer < limit / 2 ? 2 * (size + offer) : limit;
                    auto* grown = static_cast<uint8_t*>(std::realloc(task->input.get(), capacity));
                    if (grown == nullptr) {
                        return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"",
                                            nameCopy);
                    }
                    task->input.release();
                    task->input.reset(grown);
                }
                std::memcpy(task->input.get() + size, staging_.get() + next_, offer);
                size += offer;
                next_ += offer;
            }
            // Whether the file ends here: look ahead when the piece ended full.
            if (!stage(source)) {
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s", nameCopy);
            }
            bool last = ended_;
            const bool full = compress && fill.full();
            if (full && !last) {
                // As libbz2 does when a block fills, the pending run goes into the next
                // block: so the joined stream is the one libbz2 makes of the whole file.
                carried_ = fill.pendingRun();
                size -= carried_;
                std::memcpy(carry_, task->input.get() + size, carried_);
                fill.nextBlock();
            }
            total += size;
            if (total > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
                return tooLarge(nameCopy);
            }
            crc = archiveCrcUpdate(crc, task->input.get(), size);
            task->inputSize = size;
            task->level = writer_.blockSize_;
            bool oneBlock = false;
            if (first && compress && !last && !full) {
                // Cut short by runs: the file may still be one block, which must stay the
                // stream libbz2 makes of it.
                uint32_t rc = scanOneBlock(source, fill, total, crc, oneBlock, nameCopy);
                if (rc != 0) {
                    return rc;
                }
                last = oneBlock;
            }
            if (!full) {
                fill.reset();  // cut short by runs: the next piece is a stream of its own
            }
            task->progress = oneBlock ? total : size;
            if (oneBlock) {
                task->kind = PieceTask::Kind::STREAM;
                task->input.reset();
                task->inputSize = 0;
            } else if (!compress) {
                task->kind = PieceTask::Kind::COPY;
            } else if (first && last) {
                task->kind = PieceTask::Kind::WHOLE;
                task->mayStore = info->method == METHOD_AUTO;
            } else {
                task->kind = PieceTask::Kind::BLOCK;
            }
            if (first) {
                task->info = std::move(info);
            }
            task->last = last;
            task->unpacked = total;
            task->crc = crc;
            uint32_t rc = submit(std::move(task), nameCopy);
            if (rc != 0 || last) {
                return rc;
            }
        }
    }

    // Reads on through the first block of a file whose first piece was cut short, counting
    // the size and check value. When the file ends within the block, `oneBlock` is set and
    // the totals are the file's; otherwise the source goes back to where the piece ended and
    // the totals stay as they were.
    uint32_t scanOneBlock(MemberSource& source, bzip2::BlockFill& fill, uint64_t& total,
                          uint32_t& crc, bool& oneBlock, const char* name) {
        const uint64_t pieceEnd = total;
        uint64_t scanned = total;
        uint32_t scannedCrc = crc;
        oneBlock = false;
        for (;;) {
            if (!stage(source)) {
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read \"%s\"", name);
            }
            if (ended_) {
                oneBlock = true;
                break;
            }
            if (fill.full()) {
                break;
            }
            size_t taken = fill.take(staging_.get() + next_, staged_ - next_);
            scannedCrc = archiveCrcUpdate(scannedCrc, staging_.get() + next_, taken);
            scanned += taken;
            next_ += taken;
            if (scanned > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
                return tooLarge(name);
            }
        }
        if (oneBlock) {
            total = scanned;
            crc = scannedCrc;
            return 0;
        }
        if (!source.seek(pieceEnd)) {
            return writer_.fail(ERROR_OPEN_FAILED, "cannot read \"%s\" again", name);
        }
        next_ = staged_ = 0;
        ended_ = false;
        return 0;
    }

    uint32_t submit(std::unique_ptr<PieceTask> task, const char* name) {
        task->weight = task->kind == PieceTask::Kind::STREAM
                           ? compressedBound(100000 * static_cast<size_t>(task->level))
                       : task->kind == PieceTask::Kind::COPY ? task->inputSize
                                                             : 2 * task->inputSize;
        while (!queue_.roomFor(task->weight)) {
            uint32_t rc = writeNext();
            if (rc != 0) {
                return rc;
            }
        }
        size_t weight = task->weight;
        if (!queue_.submit(std::move(task), weight)) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", name);
        }
        return 0;
    }

    uint32_t put(const uint8_t* data, size_t size) {
        // Stopped where the archive, with the trailing copy it still needs, would pass the
        // format's limit: not after compressing the rest for nothing.
        uint64_t end = static_cast<uint64_t>(headerAt_) + FILE_HEADER_SIZE + packed_ + size;
        if (end > writer_.sizeLimit_ ||
            end + trailerPadding(static_cast<long>(end)) + ARCHIVE_TRAILER_SIZE >
                writer_.sizeLimit_) {
            return writer_.fail(
                ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB with %s",
                current_->sourcePath != nullptr ? current_->sourcePath.get() : current_->name);
        }
        packed_ += size;
        return out_.put(data, size) ? 0 : writeFailure();
    }

    // Writes the oldest piece in flight once it is done.
    uint32_t writeNext() {
        std::unique_ptr<WorkTask> next = queue_.takeNext();
        auto& task = static_cast<PieceTask&>(*next);
        struct GiveBack {
            Members& members;
            PieceTask& task;
            ~GiveBack() {
                if (task.keptBuffers) {
                    members.keptInputs_.give(std::move(task.input));
                    members.keptOutputs_.give(std::move(task.output));
                }
            }
        } giveBack{*this, task};
        if (task.info != nullptr) {
            current_ = std::move(task.info);
            packed_ = 0;
            method_ = current_->method;
            headerAt_ = out_.tell();
            if (headerAt_ < 0) {
                return writeFailure();
            }
            if (task.kind != PieceTask::Kind::WHOLE) {
                // The record is filled in once the sizes are known.
                std::memset(record_.get(), 0, FILE_HEADER_SIZE);
                if (!out_.put(record_.get(), FILE_HEADER_SIZE)) {
                    return writeFailure();
                }
            }
            if (task.kind == PieceTask::Kind::BLOCK) {
                joiner_ = bzip2::StreamJoiner(writer_.blockSize_);
            }
        }
        if (task.bzError == BZ_IO_ERROR) {
            return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s again",
                                current_->sourcePath.get());
        }
        if (task.bzError != BZ_OK) {
            if (task.bzError == BZ_MEM_ERROR) {
                return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress \"%s\"",
                                    current_->name);
            }
            return writer_.fail(ERROR_INVALID_DATA, "bzip2 fails on \"%s\" (error %d)",
                                current_->name, task.bzError);
        }
        uint32_t rc = 0;
        switch (task.kind) {
            case PieceTask::Kind::WHOLE:
                // One piece: the record goes first, complete.
                method_ = task.stored ? METHOD_STORED : METHOD_BZIP2;
                writeRecord(task.unpacked, task.stored ? task.inputSize : task.outputSize,
                            task.crc);
                if (!out_.put(record_.get(), FILE_HEADER_SIZE)) {
                    return writeFailure();
                }
                rc = task.stored ? put(task.input.get(), task.inputSize)
                                 : put(task.output.get(), task.outputSize);
                break;
            case PieceTask::Kind::COPY:
                rc = put(task.input.get(), task.inputSize);
                break;
            case PieceTask::Kind::BLOCK:
                rc = join(task);
                break;
            case PieceTask::Kind::STREAM:
                if (task.streamRead != task.unpacked || task.streamCrc != task.crc) {
                    return writer_.fail(ERROR_INVALID_DATA, "%s changed while it was read",
                                        current_->sourcePath.get());
                }
                rc = put(task.output.get(), task.outputSize);
                break;
        }
        if (rc == 0) {
            writer_.reportProgress(static_cast<size_t>(task.progress));
        }
        if (rc != 0 || !task.last) {
            return rc;
        }
        if (task.kind != PieceTask::Kind::WHOLE) {
            rc = finishMember(task);
            if (rc != 0) {
                return rc;
            }
        }
        files_++;
        unpackedTotal_ += static_cast<int64_t>(task.unpacked);
        packedTotal_ += static_cast<int64_t>(packed_);
        current_.reset();
        return 0;
    }

    uint32_t join(const PieceTask& task) {
        try {
            if (!joiner_.add(task.output.get(), task.outputSize, 1)) {
                return writer_.fail(ERROR_INVALID_DATA,
                                    "bzip2 did not make one block of a piece of \"%s\"",
                                    current_->name);
            }
            if (task.last) {
                joiner_.finish();
            }
            joiner_.takeOutput(joined_);
        } catch (const std::exception&) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"",
                                current_->name);
        }
        return put(joined_.data(), joined_.size());
    }

    // The record of a file written in pieces; under AUTO, a joined stream that came out
    // bigger than the file is replaced by the file's bytes.
    uint32_t finishMember(const PieceTask& task) {
        if (method_ == METHOD_AUTO) {
            method_ = METHOD_BZIP2;
            if (packed_ > task.unpacked) {
                uint32_t rc = rewriteStored(task.unpacked);
                if (rc != 0) {
                    return rc;
                }
            }
        }
        if (packed_ > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
            return tooLarge(current_->name);
        }
        writeRecord(task.unpacked, packed_, task.crc);
        if (!out_.seek(headerAt_, SEEK_SET) || !out_.put(record_.get(), FILE_HEADER_SIZE) ||
            !out_.seek(0, SEEK_END)) {
            return writeFailure();
        }
        return 0;
    }

    uint32_t rewriteStored(uint64_t unpacked) {
        const long dataAt = headerAt_ + static_cast<long>(FILE_HEADER_SIZE);
        MemberSource source;
        FileHandle in;
        if (current_->sourcePath != nullptr) {
            in.reset(std::fopen(current_->sourcePath.get(), "rb"));
            if (in == nullptr) {
                int error = errno;
                return writer_.fail(errorFromErrno(error, ERROR_OPEN_FAILED),
                                    "cannot open %s again: %s", current_->sourcePath.get(),
                                    std::strerror(error));
            }
            source.file = in.get();
        } else {
            source.data = current_->memoryData;
            source.size = static_cast<size_t>(unpacked);
        }
        // Not the staging buffer: the file being read may still have bytes in it.
        HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
        if (buffer == nullptr) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"",
                                current_->name);
        }
        if (!out_.seek(dataAt, SEEK_SET)) {
            return writeFailure();
        }
        packed_ = 0;
        for (;;) {
            long got = source.read(buffer.get(), IO_CHUNK);
            if (got < 0) {
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s",
                                    current_->sourcePath.get());
            }
            if (got == 0) {
                break;
            }
            if (packed_ + static_cast<uint64_t>(got) > unpacked) {
                break;
            }
            uint32_t rc = put(buffer.get(), static_cast<size_t>(got));
            if (rc != 0) {
                return rc;
            }
        }
        if (packed_ != unpacked) {
            return writer_.fail(ERROR_INVALID_DATA, "%s changed while it was read",
                                current_->sourcePath.get());
        }
        method_ = METHOD_STORED;
        return out_.truncate(dataAt + static_cast<long>(unpacked)) ? 0 : writeFailure();
    }

    void writeRecord(uint64_t unpacked, uint64_t packed, uint32_t crc) {
        FileHeader header;
        std::memset(&header, 0, sizeof header);
        header.magic = FILE_MAGIC;
        header.method = method_;
        header.packNumber = packNumber_;
        std::memcpy(header.name, current_->name, sizeof header.name);
        uint32_t time = current_->time;
        if (writer_.timeClamp_ != 0 && time > writer_.timeClamp_) {
            time = writer_.timeClamp_;  // nothing newer than the build's own time
        }
        header.time1 = header.time2 = time;
        header.unpackedSize = static_cast<int32_t>(unpacked);
        header.packedSize = static_cast<int32_t>(packed);
        // Stored members carry the register too, so that a reader can check every member.
        header.crc = crc;
        encodeFileHeader(header, record_.get());
    }

    ArchiveWriter& writer_;
    ReplacingFile& out_;
    KeptBuffers keptInputs_{MAX_PIECE};
    KeptBuffers keptOutputs_{compressedBound(MAX_PIECE)};
    OrderedQueue queue_;
    HeapBlock<uint8_t> staging_;
    uint8_t carry_[255];  // the run held back from a full block, for the next piece
    size_t carried_ = 0;
    size_t next_ = 0;
    size_t staged_ = 0;
    bool ended_ = false;
    HeapBlock<uint8_t> record_;
    // The pack being written.
    int16_t packNumber_ = 0;
    size_t files_ = 0;
    int64_t unpackedTotal_ = 0;
    int64_t packedTotal_ = 0;
    // The file being written.
    std::unique_ptr<MemberInfo> current_;
    int16_t method_ = METHOD_BZIP2;
    long headerAt_ = 0;
    uint64_t packed_ = 0;
    bzip2::StreamJoiner joiner_;
    std::vector<uint8_t> joined_;
};

uint32_t ArchiveWriter::writePacks(ReplacingFile& out, uint8_t* table) {
    // The pool's and the window's queues allocate as they are made.
    try {
        return writePacksOnPool(out, table);
    } catch (const std::exception&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the worker threads");
    }
}

uint32_t ArchiveWriter::writePacksOnPool(ReplacingFile& out, uint8_t* table) {
    WorkPool pool;
    if (!pool.start(workers_)) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "cannot start the worker threads");
    }
    Members members(*this, out, pool);
    if (!members.start()) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write the files");
    }
    auto ioFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write %s: %s",
                    out.temporary(), std::strerror(out.error()));
    };
    size_t index = 0;
    for (Pack* pack : packs_) {
        PackHeader record = {};
        record.number = pack->number;
        std::memcpy(record.name, pack->name, sizeof record.name);
        long position = out.tell();
        if (position < 0) {
            return ioFailure();
        }
        if (static_cast<uint64_t>(position) > sizeLimit_) {
            return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
        }
        record.position = static_cast<int32_t>(position);
        members.beginPack(pack->number);
        uint32_t rc = 0;
        size_t count = 0;
        for (File* file : pack->files) {
            count++;
            rc = members.add(*file);
            if (rc != 0) {
                return rc;
            }
        }
        for (bool more = pack->feed != nullptr; more;) {
            ArchiveFeed::Item item;
            rc = pack->feed->next(item, more);
            if (rc != 0) {
                const char* why = pack->feed->message();
                return fail(rc, "the files of pack %d: %s", pack->number,
                            why != nullptr && why[0] != '\0' ? why : "cannot be listed");
            }
            if (!more) {
                break;
            }
            if (++count > static_cast<size_t>(PACK_FILES_MAX)) {
                return fail(ERROR_INVALID_PARAMETER, "pack %d holds more than 32767 files",
                            pack->number);
            }
            rc = checkName(item.name);
            if (rc == 0) {
                rc = checkMethod(item.method, item.name);
            }
            if (rc == 0 && (item.sourcePath == nullptr || item.sourcePath[0] == '\0')) {
                rc = fail(ERROR_INVALID_PARAMETER, "no source path for \"%s\"", item.name);
            }
            if (rc == 0) {
                rc = members.addPath(item.name, item.sourcePath, item.method);
            }
            if (rc != 0) {
                return rc;
            }
        }
        // The pack's position and totals go into the table, so it is written whole first.
        rc = members.drain();
        if (rc != 0) {
            return rc;
        }
        if (members.files() == 0) {
            return fail(ERROR_INVALID_PARAMETER, "pack %d has no files", pack->number);
        }
        record.fileCount = static_cast<int16_t>(members.files());
        // Totals are carried, not read; they saturate rather than wrap.
        int64_t unpackedTotal = members.unpackedTotal();
        int64_t packedTotal = members.packedTotal();
        record.unpackedTotal = static_cast<int32_t>(
            unpackedTotal < ARCHIVE_SIZE_MAX ? unpackedTotal : ARCHIVE_SIZE_MAX);
        record.packedTotal =
            static_cast<int32_t>(packedTotal < ARCHIVE_SIZE_MAX ? packedTotal : ARCHIVE_SIZE_MAX);
        encodePackHeader(record, table + index * PACK_HEADER_SIZE);
        index++;
    }
    return 0;
}

uint32_t ArchiveWriter::writeTo(ReplacingFile& out, const uint8_t* packedScript,
                                size_t packedScriptSize) {
    auto ioFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write %s: %s",
                    out.temporary(), std::strerror(out.error()));
    };
    uint32_t rc = writeStub(out);
    if (rc != 0) {
        return rc;
    }
    ArchiveHeader header = header_;
    header.packCount = static_cast<int16_t>(listCount(&packs_.list));
    header.scriptSize = static_cast<uint16_t>(scriptSize_);
    header.scriptPackedSize = static_cast<uint16_t>(packedScriptSize);
    header.extDataSize = static_cast<int32_t>(extDataSize_);
    ArchiveExtHeader ext = {};
    ext.extSize = static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE);
    ext.stubSize = static_cast<int32_t>(stubSize_);

    uint8_t trailer[ARCHIVE_TRAILER_SIZE];
    header.revision = REVISION_FRONT;  // the front copy reads 3 although an extension follows
    encodeArchiveHeader(header, trailer);
    encodeArchiveExtHeader(ext, trailer + ARCHIVE_HEADER_SIZE);
    if (!out.put(trailer, sizeof trailer) || !out.put(packedScript, packedScriptSize) ||
        !out.put(extData_.get(), extDataSize_)) {
        return ioFailure();
    }

    // The pack table is filled in once the packs' positions and totals are known.
    size_t tableSize = PACK_HEADER_SIZE * static_cast<size_t>(header.packCount);
    long tableAt = out.tell();
    if (tableAt < 0 || !out.putZeros(tableSize)) {
        return ioFailure();
    }
    HeapBlock<uint8_t> table = allocateBlock<uint8_t>(tableSize);
    if (table == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the pack table");
    }
    rc = writePacks(out, table.get());
    if (rc != 0) {
        return rc;
    }
    if (!out.seek(tableAt, SEEK_SET) || !out.put(table.get(), tableSize) ||
        !out.seek(0, SEEK_END)) {
        return ioFailure();
    }

    long end = out.tell();
    if (end < 0) {
        return ioFailure();
    }
    size_t padding = trailerPadding(end);
    if (static_cast<uint64_t>(end) + padding + ARCHIVE_TRAILER_SIZE > sizeLimit_) {
        return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
    }
    header.revision = REVISION_TRAILING;
    encodeArchiveHeader(header, trailer);
    if (!out.putZeros(padding) || !out.put(trailer, sizeof trailer)) {
        return ioFailure();
    }
    return 0;
}

uint32_t ArchiveWriter::write(const char* outputPath) {
    message_[0] = '\0';
    if (outputPath == nullptr || outputPath[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no output path given");
    }
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    for (Pack* pack : packs_) {
        if (listCount(&pack->files.list) == 0 && pack->feed == nullptr) {
            return fail(ERROR_INVALID_PARAMETER, "pack %d has no files", pack->number);
        }
        // The prefix may have been set after the files were added.
        for (File* file : pack->files) {
            if (!targetPathFits(prefix, std::strlen(file->name))) {
                return fail(ERROR_FILENAME_EXCED_RANGE,
                            "path prefix and file name \"%s\" have more than 255 bytes together",
                            file->name);
            }
        }
    }
    HeapBlock<uint8_t> packedScript;
    size_t packedScriptSize = 0;
    uint32_t rc = compressScript(packedScript, &packedScriptSize);
    if (rc != 0) {
        return rc;
    }

    // A new file beside the output, so that a failure leaves nothing half written and the
    // rename replaces the old file in one step.
    ReplacingFile out;
    if (!out.create(outputPath)) {
        if (out.temporary() == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the output path");
        }
        if (out.step() == ReplacingFile::Step::REFUSED) {
            return fail(ERROR_ACCESS_DENIED, "%s is %s: only a regular file is replaced",
                        outputPath, out.standing());
        }
        return fail(errorFromErrno(out.error(), ERROR_OPEN_FAILED), "cannot create %s: %s",
                    out.temporary(), std::strerror(out.error()));
    }
    output_ = &out;
    rc = writeTo(out, packedScript.get(), packedScriptSize);
    output_ = nullptr;
    if (rc != 0) {
        return rc;
    }
    // A self-extracting file takes the execute bits of its stub file.
    if (!out.commit(stubPath_.get())) {
        int error = out.error();
        if (out.step() == ReplacingFile::Step::RENAME) {
            return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot rename %s to %s: %s",
                        out.temporary(), outputPath, std::strerror(error));
        }
        return fail(errorFromErrno(error, ERROR_DISK_FULL), "cannot write %s: %s", out.temporary(),
                    std::strerror(error));
    }
    return 0;
}
