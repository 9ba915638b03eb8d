/*
 * Builds a complete archive from settings, packs and files gathered beforehand. The setters and
 * add methods check and copy their input, while source and stub paths are opened only when write()
 * runs. It checks the collection, compresses the script and lets writeTo() lay down stub, front
 * header, script, extended data, pack table, files and trailing header in that order. Sizes,
 * checksums and positions are known only after the data, so file records and the pack table start
 * as zeros and are filled in by seeking back. Errors go through fail(), which keeps the message
 * and returns the code.
 */
#include "archive/archive_writer.h"

#include <bzlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "archive/archive_layout.h"
#include "host/native.h"
#include "host/os2.h"

namespace {

// Streaming buffer size for sources and compressed output.
constexpr size_t IO_CHUNK = 65536;

// The host's mapping of errno, with the caller's code where it knows nothing better.
APIRET errorFromErrno(int error, APIRET fallback) {
    // An errno of 0 means the failing call left no reason, so it is treated like an unmapped one
    // and ends in `fallback`.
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
    // With a size of 0 the source is not touched, so `data` may then be null.
    if (copy != nullptr && size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

// The text must be shorter than `size`: its terminator is not copied but comes from the zero fill,
// which also keeps stale bytes out of the encoded record.
void setField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
}

// Ends a bzip2 compression at every exit.
struct CompressorEnd {
    // Stays null until compression has been started, so an exit before that ends nothing.
    bz_stream* stream = nullptr;
    ~CompressorEnd() {
        if (stream != nullptr) {
            BZ2_bzCompressEnd(stream);
        }
    }
};

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

}  // namespace

// One file waiting to be written. A non-null sourcePath decides that the contents come from disk;
// otherwise `data` and `size` hold them. The plain fields have no initial values, so whoever
// creates a File must set each of them.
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
};

// The whole header starts as zeros, so fields that are never set are written as zeros. Revision,
// counts and sizes are left alone here, because writeTo() fills them into its own copy.
ArchiveWriter::ArchiveWriter()
    : header_(),
      scriptSize_(0),
      extDataSize_(0),
      stubSize_(0),
      blockSize_(9),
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

// Defined behind File and Pack, where both are complete types.
ArchiveWriter::~ArchiveWriter() = default;

// Returns `code` unchanged so that a caller can record the message and leave in one statement. A
// message too long for the buffer is cut off, and a later failure overwrites an earlier one.
uint32_t ArchiveWriter::fail(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
    return code;
}

// One byte of the field is kept for the terminator: the 64-byte creator text takes at most 63
// bytes. On failure the field keeps its former value.
uint32_t ArchiveWriter::setText(char* field, size_t size, const char* text, const char* what) {
    if (text == nullptr || std::strlen(text) >= size) {
        return fail(ERROR_INVALID_PARAMETER, "%s must have at most %zu bytes", what, size - 1);
    }
    setField(field, size, text);
    return 0;
}

uint32_t ArchiveWriter::setPathPrefix(const char* prefix) {
    // A null prefix skips the path check and is refused by setText(); an empty one is allowed and
    // means no prefix.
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
    // A size of 0 leaves this null, which removes a script set earlier.
    HeapBlock<uint8_t> copy;
    if (size != 0) {
        copy = copyBytes(text, size);
        if (copy == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the script");
        }
    }
    // Replaced only after the copy has succeeded, so a failed call leaves the former script in
    // place.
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

// Only the path is kept here. The file is opened when the archive is written, so it must still
// exist then, and a missing stub is reported only at that point.
uint32_t ArchiveWriter::setStub(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no stub path given");
    }
    HeapBlock<char> copy = copyText(path);
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the stub path");
    }
    stubPath_ = std::move(copy);
    // Path and data exclude each other and the later call wins; writeStub() takes the path
    // whenever one is set.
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

// Duplicate numbers are accepted. After adding packs 1, 2 and 1 again, the archive has three
// packs, and files added to number 1 go to the third, because findPack() returns the last match.
uint32_t ArchiveWriter::addPack(int16_t number, const char* name) {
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
    setField(pack->name, sizeof pack->name, name);
    // Until the list has taken the pack it belongs to this method, which must delete it when
    // appending fails.
    if (packs_.append(pack) == nullptr) {
        delete pack;
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    return 0;
}

// Run before a name is copied into its 256-byte field: the limit of 255 bytes leaves room for the
// terminator. The length is tested first, so the later messages never quote an overlong name.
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
    // Measured against the prefix set so far: with 200 bytes of prefix, a name of 55 bytes fits
    // and one of 56 does not. write() repeats the test for a prefix set later.
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    if (!targetPathFits(prefix, std::strlen(name))) {
        return fail(ERROR_FILENAME_EXCED_RANGE,
                    "path prefix and file name \"%s\" have more than 255 bytes together", name);
    }
    return 0;
}

// Takes over `file` from the moment of the call, on failure too, so a caller must not use or
// delete it afterwards.
uint32_t ArchiveWriter::addFileEntry(int16_t packNumber, const char* name, int16_t method,
                                     File* file) {
    // Owned here until the pack takes it.
    std::unique_ptr<File> owned(file);
    Pack* pack = findPack(packNumber);
    if (pack == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, "no pack %d to add \"%s\" to", packNumber, name);
    }
    if (method != METHOD_STORED && method != METHOD_BZIP2 && method != METHOD_AUTO) {
        return fail(ERROR_INVALID_PARAMETER, "unknown method %d for \"%s\"", method, name);
    }
    if (listCount(&pack->files.list) >= PACK_FILES_MAX) {
        return fail(ERROR_INVALID_PARAMETER, "pack %d already holds 32767 files", packNumber);
    }
    if (pack->files.append(owned.get()) == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    // The pack holds the pointer now; without the release the entry would be deleted at return
    // while still listed.
    owned.release();
    return 0;
}

// The contents are copied, so the caller's buffer may go away once this returns.
uint32_t ArchiveWriter::addFile(int16_t pack, const char* name, const void* data, size_t size,
                                int16_t method, uint32_t time) {
    uint32_t rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    if (size > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", name);
    }
    // Both allocations are made before either is tested, so the failure branch has to cope with
    // just one having succeeded; deleting a null pointer does nothing.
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

// Nothing is read here: contents, size and modification time are taken when the archive is
// written, so the source must stay available until then.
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
    // Used only if the modification time cannot be obtained in writeFile().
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
    // The largest script, 65535 bytes, gets 65535 + 655 + 600 = 66790 bytes. A result can thus be
    // complete and still exceed the header's 16-bit size, which is why the size is tested again
    // below.
    HeapBlock<uint8_t> out = allocateBlock<uint8_t>(room);
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    bz_stream stream;
    // Null allocator fields make bzip2 use its own default memory functions.
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzCompressInit(&stream, blockSize_, 0, 0) != BZ_OK) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    CompressorEnd end{&stream};
    stream.next_in = reinterpret_cast<char*>(script_.get());
    stream.avail_in = static_cast<unsigned int>(scriptSize_);
    stream.next_out = reinterpret_cast<char*>(out.get());
    stream.avail_out = static_cast<unsigned int>(room);
    int result;
    do {
        // All input is supplied at once, so BZ_FINISH is simply repeated until the stream ends. If
        // the room runs out first, the loop stops with BZ_FINISH_OK, which the test below treats
        // as a failure.
        result = BZ2_bzCompress(&stream, BZ_FINISH);
    } while (result == BZ_FINISH_OK && stream.avail_out != 0);
    size_t size = room - stream.avail_out;
    if (result != BZ_STREAM_END) {
        return fail(ERROR_INVALID_DATA, "the script does not compress (bzip2 error %d)", result);
    }
    if (size > SCRIPT_SIZE_MAX) {
        return fail(ERROR_INVALID_PARAMETER,
                    "the compressed script has %zu bytes; at most 65535 fit", size);
    }
    // Handed over only on success; on each failing path `packed` stays empty and its size 0.
    packed = std::move(out);
    *packedSize = size;
    return 0;
}

// Must run before the headers are built, because copying from a path is what determines stubSize_,
// and writeTo() stores that value in the extension.
uint32_t ArchiveWriter::writeStub(ReplacingFile& out) {
    auto writeFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write the stub: %s",
                    std::strerror(out.error()));
    };
    if (stubPath_ == nullptr) {
        // With no stub set at all, this writes zero bytes and the archive begins with its front
        // header.
        return out.put(stubData_.get(), stubSize_) ? 0 : writeFailure();
    }
    FileHandle in(std::fopen(stubPath_.get(), "rb"));
    if (in == nullptr) {
        // Saved at once, since later calls may change errno before the message is built.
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
            // A count of 0 means either the end of the file or a read error; only the stream's
            // error flag tells them apart.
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

// Writes one record and its data at the end of the output. The record goes out as zeros, the data
// are streamed behind it, and then the real record is written over the zeros. For METHOD_AUTO the
// bzip2 result is kept unless it is larger than the source, in which case rewriteStored() replaces
// it. `header` returns the final sizes for the pack totals.
uint32_t ArchiveWriter::writeFile(ReplacingFile& out, const Pack& pack, File& file,
                                  FileHeader& header) {
    std::memset(&header, 0, sizeof header);
    header.magic = FILE_MAGIC;
    // Chosen per file: bzip2 first, stored instead when bzip2 makes the file bigger.
    int16_t method = file.method == METHOD_AUTO ? METHOD_BZIP2 : file.method;
    header.method = method;
    header.packNumber = pack.number;
    // The whole field can be copied because setField() zeroed the bytes behind the name.
    std::memcpy(header.name, file.name, sizeof header.name);
    header.time1 = header.time2 = file.time;
    auto writeFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write: %s",
                    std::strerror(out.error()));
    };

    FileHandle in;
    if (file.sourcePath != nullptr) {
        in.reset(std::fopen(file.sourcePath.get(), "rb"));
        if (in == nullptr) {
            int error = errno;
            return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open %s: %s",
                        file.sourcePath.get(), std::strerror(error));
        }
        // A time that cannot be read is no reason to fail; the record then keeps file.time.
        std::error_code ignored;
        auto modified = std::filesystem::last_write_time(file.sourcePath.get(), ignored);
        if (!ignored) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(modified).time_since_epoch());
            // The value counts seconds from 1970, and the record's fields are unsigned, so times
            // at or before that point are passed over.
            if (seconds.count() > 0) {
                header.time1 = header.time2 = static_cast<uint32_t>(seconds.count());
            }
        }
    }

    long headerAt = out.tell();
    uint8_t record[FILE_HEADER_SIZE] = {};
    HeapBlock<uint8_t> input = allocateBlock<uint8_t>(IO_CHUNK);
    HeapBlock<uint8_t> output = allocateBlock<uint8_t>(IO_CHUNK);
    if (input == nullptr || output == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", file.name);
    }
    // Holds the record's 285 bytes free so that the data land at their final place.
    if (headerAt < 0 || !out.put(record, sizeof record)) {
        return writeFailure();
    }

    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    CompressorEnd end;
    uint32_t crc = ARCHIVE_CRC_START;
    size_t unpacked = 0;
    size_t packed = 0;
    size_t taken = 0;  // of file.data
    // Runs one extra round with zero bytes, which is what finishes the bzip2 stream. A file of
    // 100000 bytes in memory passes through as 65536, 34464 and 0 bytes.
    for (bool atEnd = false; !atEnd;) {
        const uint8_t* chunk;
        size_t n;
        if (in == nullptr) {
            chunk = file.data.get() + taken;
            n = file.size - taken < IO_CHUNK ? file.size - taken : IO_CHUNK;
            taken += n;
        } else {
            chunk = input.get();
            n = std::fread(input.get(), 1, IO_CHUNK, in.get());
            if (n == 0 && std::ferror(in.get()) != 0) {
                return fail(ERROR_OPEN_FAILED, "cannot read %s", file.sourcePath.get());
            }
        }
        // A short chunk does not end the loop, only an empty one does, so a source that delivers
        // less than asked is still read to its end.
        atEnd = n == 0;
        unpacked += n;
        reportProgress(n);
        if (unpacked > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
            return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", file.name);
        }
        if (method == METHOD_STORED) {
            packed += n;
            if (!out.put(chunk, n)) {
                return writeFailure();
            }
            continue;
        }
        // Taken over the uncompressed bytes, before bzip2 sees them; stored files skip this and
        // get 0 in their record.
        crc = archiveCrcUpdate(crc, chunk, n);
        if (n == 0 && end.stream == nullptr) {
            break;  // an empty file: no stream at all
        }
        // Started only with the first real data, so an empty file has a packed size of 0 instead
        // of an empty bzip2 stream.
        if (end.stream == nullptr) {
            int init = BZ2_bzCompressInit(&stream, blockSize_, 0, 0);
            if (init != BZ_OK) {
                return fail(ERROR_NOT_ENOUGH_MEMORY, "cannot start bzip2 (error %d)", init);
            }
            end.stream = &stream;
        }
        // bzip2 declares its input pointer without const but only reads through it.
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk));
        stream.avail_in = static_cast<unsigned int>(n);
        int action = atEnd ? BZ_FINISH : BZ_RUN;
        // One chunk of input may yield no output or more than one buffer full. BZ_RUN is done when
        // the input is used up, whereas BZ_FINISH goes on until BZ_STREAM_END, because bzip2 still
        // holds data after taking the last input.
        for (;;) {
            stream.next_out = reinterpret_cast<char*>(output.get());
            stream.avail_out = IO_CHUNK;
            int result = BZ2_bzCompress(&stream, action);
            // bzip2 reports errors as negative values; its progress states are positive.
            if (result < 0) {
                return fail(ERROR_INVALID_DATA, "bzip2 fails on \"%s\" (error %d)", file.name,
                            result);
            }
            size_t produced = IO_CHUNK - stream.avail_out;
            packed += produced;
            if (!out.put(output.get(), produced)) {
                return writeFailure();
            }
            if (result == BZ_STREAM_END || (action == BZ_RUN && stream.avail_in == 0)) {
                break;
            }
        }
    }
    // Needed besides the test on the unpacked size, since bzip2 can make data larger.
    if (packed > static_cast<size_t>(ARCHIVE_SIZE_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", file.name);
    }
    header.unpackedSize = static_cast<int32_t>(unpacked);
    header.packedSize = static_cast<int32_t>(packed);
    header.crc = method == METHOD_BZIP2 ? crc : 0;
    // Equal sizes stay bzip2. A ten-byte file is stored, as the fixed parts of a bzip2 stream
    // alone take more; an empty file compares 0 with 0 and keeps the bzip2 method, with the start
    // value as its checksum.
    if (file.method == METHOD_AUTO && packed > unpacked) {
        uint32_t rc = rewriteStored(out, file, in.get(), headerAt, unpacked);
        if (rc != 0) {
            return rc;
        }
        header.method = METHOD_STORED;
        header.packedSize = header.unpackedSize;
        header.crc = 0;
    }
    encodeFileHeader(header, record);
    // The final seek matters: the next record or the padding is written where the file stands,
    // which would otherwise be on top of this file's data.
    if (!out.seek(headerAt, SEEK_SET) || !out.put(record, sizeof record) ||
        !out.seek(0, SEEK_END)) {
        return writeFailure();
    }
    return 0;
}

// Replaces the compressed data just written behind the record at `headerAt` by the plain contents.
// It reports no progress, since writeFile() has already counted these bytes, and leaves the record
// itself to writeFile().
uint32_t ArchiveWriter::rewriteStored(ReplacingFile& out, File& file, FILE* in, long headerAt,
                                      size_t unpacked) {
    auto writeFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write: %s",
                    std::strerror(out.error()));
    };
    long dataAt = headerAt + static_cast<long>(FILE_HEADER_SIZE);
    if (!out.seek(dataAt, SEEK_SET)) {
        return writeFailure();
    }
    size_t copied = 0;
    if (in == nullptr) {
        if (!out.put(file.data.get(), file.size)) {
            return writeFailure();
        }
        copied = file.size;
    } else {
        HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
        if (buffer == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", file.name);
        }
        // The first pass left the source at its end; this also clears the end-of-file flag.
        std::rewind(in);
        for (;;) {
            size_t n = std::fread(buffer.get(), 1, IO_CHUNK, in);
            if (n == 0) {
                if (std::ferror(in) != 0) {
                    return fail(ERROR_OPEN_FAILED, "cannot read %s", file.sourcePath.get());
                }
                break;
            }
            copied += n;
            if (copied > unpacked || !out.put(buffer.get(), n)) {
                break;
            }
        }
    }
    // The record's unpacked size comes from the first pass, so a source that has since grown or
    // shrunk would no longer match it.
    if (copied != unpacked) {
        return fail(ERROR_OPEN_FAILED, "%s changed while it was read", file.sourcePath.get());
    }
    // The plain data are shorter than what they overwrite. With 10 bytes over 50, the last 40
    // would remain, and the next record would not lie directly behind the data, where PackChain
    // looks for it.
    if (!out.truncate(dataAt + static_cast<long>(unpacked))) {
        return writeFailure();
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
    // Works on a copy, so the writer's own settings stay as they were set.
    ArchiveHeader header = header_;
    // The narrowing casts hold because the limits were enforced earlier: 32767 packs in addPack(),
    // 65535 bytes for the script and its packed form, and ARCHIVE_SIZE_MAX for the extended data.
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
    // The script must directly follow the extension, as scriptOffset() computes its place from the
    // sizes: with a stub of 1000 bytes it starts at 1000 + 40 + 532 = 1572.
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
    size_t index = 0;
    for (Pack* pack : packs_) {
        PackHeader record = {};
        record.number = pack->number;
        record.fileCount = static_cast<int16_t>(listCount(&pack->files.list));
        std::memcpy(record.name, pack->name, sizeof record.name);
        // Taken before the first file is written, so it is the offset of the pack's first record,
        // from which PackChain starts.
        long position = out.tell();
        if (position < 0) {
            return ioFailure();
        }
        if (position > ARCHIVE_SIZE_MAX) {
            return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
        }
        record.position = static_cast<int32_t>(position);
        // Summed in 64 bits, because a single pack may hold many files of nearly 2 GB each by
        // their unpacked size.
        int64_t unpackedTotal = 0;
        int64_t packedTotal = 0;
        for (File* file : pack->files) {
            FileHeader written;
            rc = writeFile(out, *pack, *file, written);
            if (rc != 0) {
                return rc;
            }
            unpackedTotal += written.unpackedSize;
            packedTotal += written.packedSize;
        }
        // Totals are carried, not read; they saturate rather than wrap.
        record.unpackedTotal = static_cast<int32_t>(
            unpackedTotal < ARCHIVE_SIZE_MAX ? unpackedTotal : ARCHIVE_SIZE_MAX);
        record.packedTotal =
            static_cast<int32_t>(packedTotal < ARCHIVE_SIZE_MAX ? packedTotal : ARCHIVE_SIZE_MAX);
        // Rows follow the order of the pack list, which is also the order of the packs' data in
        // the file.
        encodePackHeader(record, table.get() + index * PACK_HEADER_SIZE);
        index++;
    }
    if (!out.seek(tableAt, SEEK_SET) || !out.put(table.get(), tableSize) ||
        !out.seek(0, SEEK_END)) {
        return ioFailure();
    }

    long end = out.tell();
    if (end < 0) {
        return ioFailure();
    }
    // An end at 70000 gets 144 zero bytes, so the trailer starts at 70144 and the file has 70716
    // bytes; trailingCopyOffset() leads from that length back to 70144.
    size_t padding = trailerPadding(end);
    // Tested with padding and trailer included and before either is written, so the finished
    // length stays within signed 32 bits.
    if (end + static_cast<long>(padding + ARCHIVE_TRAILER_SIZE) > ARCHIVE_SIZE_MAX) {
        return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
    }
    header.revision = REVISION_TRAILING;
    // Encodes the whole header anew into the same buffer; the extension behind it is still valid
    // from the front copy.
    encodeArchiveHeader(header, trailer);
    if (!out.putZeros(padding) || !out.put(trailer, sizeof trailer)) {
        return ioFailure();
    }
    return 0;
}

// Checks what can be checked and compresses the script before any file is created, so mistakes in
// the collected data are reported without touching the disk.
uint32_t ArchiveWriter::write(const char* outputPath) {
    message_[0] = '\0';
    if (outputPath == nullptr || outputPath[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no output path given");
    }
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    for (Pack* pack : packs_) {
        if (listCount(&pack->files.list) == 0) {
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
        // No temporary name means that the failure came before a file was tried, so there is no
        // errno worth reporting.
        if (out.temporary() == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the output path");
        }
        return fail(errorFromErrno(out.error(), ERROR_OPEN_FAILED), "cannot create %s: %s",
                    out.temporary(), std::strerror(out.error()));
    }
    rc = writeTo(out, packedScript.get(), packedScriptSize);
    if (rc != 0) {
        return rc;
    }
    // A self-extracting file takes the execute bits of its stub file.
    if (!out.commit(stubPath_.get())) {
        int error = out.error();
        // A failed rename concerns both paths and is reported with both; at another step the new
        // file could not be completed, and a full disk is the fallback.
        if (out.step() == ReplacingFile::Step::RENAME) {
            return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot rename %s to %s: %s",
                        out.temporary(), outputPath, std::strerror(error));
        }
        return fail(errorFromErrno(error, ERROR_DISK_FULL), "cannot write %s: %s", out.temporary(),
                    std::strerror(error));
    }
    return 0;
}
