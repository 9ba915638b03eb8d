#include "archive/archive_writer.h"

#include <bzlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/archive_layout.h"
#include "host/native.h"
#include "host/os2.h"

namespace {

// Streaming buffer size for sources and compressed output.
constexpr size_t IO_CHUNK = 65536;
constexpr long LIMIT_32 = 0x7FFFFFFF;  // sizes and positions are signed 32-bit

// The host's mapping of errno, with the caller's code where it knows nothing better.
APIRET errorFromErrno(int error, APIRET fallback) {
    APIRET rc = error != 0 ? host::errnoToApiret(error) : host::ERROR_GEN_FAILURE;
    return rc == host::ERROR_GEN_FAILURE ? fallback : rc;
}

char* copyText(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

uint8_t* copyBytes(const void* data, size_t size) {
    auto* copy = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
    if (copy != nullptr && size != 0) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

void setField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
}

}  // namespace

struct ArchiveWriter::File {
    char name[256];
    int16_t method;
    uint8_t* data;  // the contents when given from memory
    size_t size;
    char* sourcePath;  // the source file otherwise
    uint32_t time;
};

struct ArchiveWriter::Pack {
    int16_t number;
    char name[32];
    LinkedList files;  // of File
};

// The file being written, under its temporary name.
struct ArchiveWriter::Output {
    FILE* file = nullptr;
    const char* path = nullptr;  // the temporary name
    int error = 0;               // errno of the first failed call

    bool put(const void* data, size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file) != size) {
            error = errno;
            return false;
        }
        return true;
    }
    bool putZeros(size_t size) {
        static const uint8_t zeros[ARCHIVE_ALIGNMENT] = {};
        while (size > 0) {
            size_t n = size < sizeof zeros ? size : sizeof zeros;
            if (!put(zeros, n)) {
                return false;
            }
            size -= n;
        }
        return true;
    }
    long tell() {
        long at = std::ftell(file);
        if (at < 0) {
            error = errno;
        }
        return at;
    }
    bool seek(long offset, int origin) {
        if (std::fseek(file, offset, origin) != 0) {
            error = errno;
            return false;
        }
        return true;
    }
};

ArchiveWriter::ArchiveWriter()
    : header_(),
      script_(nullptr),
      scriptSize_(0),
      extData_(nullptr),
      extDataSize_(0),
      stubPath_(nullptr),
      stubData_(nullptr),
      stubSize_(0),
      blockSize_(9),
      progress_(nullptr),
      progressContext_(nullptr),
      message_() {
    std::memcpy(header_.magic, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    setField(header_.creatorText, sizeof header_.creatorText, "Tolvex archive writer 1.0");
    setField(header_.platformText, sizeof header_.platformText, "OS/2");
    header_.reserved1 = 1;
    header_.reserved2 = 1;
    listInit(&packs_, 0);
}

ArchiveWriter::~ArchiveWriter() {
    for (ListNode* p = listFirst(&packs_); p != nullptr; p = p->next) {
        auto* pack = static_cast<Pack*>(p->item);
        for (ListNode* f = listFirst(&pack->files); f != nullptr; f = f->next) {
            auto* file = static_cast<File*>(f->item);
            std::free(file->data);
            std::free(file->sourcePath);
            std::free(file);
        }
        listClear(&pack->files);
        std::free(pack);
    }
    listClear(&packs_);
    std::free(script_);
    std::free(extData_);
    std::free(stubPath_);
    std::free(stubData_);
}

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
    if (size > 0xFFFF) {
        return fail(ERROR_INVALID_PARAMETER, "the script has %zu bytes; at most 65535 fit", size);
    }
    uint8_t* copy = nullptr;
    if (size != 0) {
        copy = copyBytes(text, size);
        if (copy == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the script");
        }
    }
    std::free(script_);
    script_ = copy;
    scriptSize_ = size;
    return 0;
}

uint32_t ArchiveWriter::setScript(const char* text) {
    return setScript(text, text != nullptr ? std::strlen(text) : 0);
}

uint32_t ArchiveWriter::setExtData(const void* data, size_t size) {
    if (size > static_cast<size_t>(LIMIT_32)) {
        return fail(ERROR_INVALID_PARAMETER, "the extended data are too large");
    }
    uint8_t* copy = nullptr;
    if (size != 0) {
        copy = copyBytes(data, size);
        if (copy == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the extended data");
        }
    }
    std::free(extData_);
    extData_ = copy;
    extDataSize_ = size;
    return 0;
}

uint32_t ArchiveWriter::setStub(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no stub path given");
    }
    char* copy = copyText(path);
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the stub path");
    }
    std::free(stubPath_);
    std::free(stubData_);
    stubPath_ = copy;
    stubData_ = nullptr;
    stubSize_ = 0;
    return 0;
}

uint32_t ArchiveWriter::setStubData(const void* data, size_t size) {
    if (size > static_cast<size_t>(LIMIT_32)) {
        return fail(ERROR_INVALID_PARAMETER, "the stub is too large");
    }
    uint8_t* copy = copyBytes(data, size);
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the stub");
    }
    std::free(stubPath_);
    std::free(stubData_);
    stubPath_ = nullptr;
    stubData_ = copy;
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
    for (ListNode* node = listFirst(&packs_); node != nullptr; node = node->next) {
        auto* pack = static_cast<Pack*>(node->item);
        if (pack->number == number) {
            found = pack;  // the last one started with this number
        }
    }
    return found;
}

uint32_t ArchiveWriter::addPack(int16_t number, const char* name) {
    if (name == nullptr || std::strlen(name) >= sizeof(Pack::name)) {
        return fail(ERROR_INVALID_PARAMETER, "a pack name has at most 31 bytes");
    }
    if (listCount(&packs_) >= 0x7FFF) {
        return fail(ERROR_INVALID_PARAMETER, "an archive holds at most 32767 packs");
    }
    auto* pack = static_cast<Pack*>(std::malloc(sizeof(Pack)));
    if (pack == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    pack->number = number;
    setField(pack->name, sizeof pack->name, name);
    listInit(&pack->files, 0);
    if (listAppend(&packs_, pack) == nullptr) {
        std::free(pack);
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    return 0;
}

uint32_t ArchiveWriter::checkName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "a file needs a name");
    }
    if (std::strlen(name) > TARGET_PATH_MAX) {
        return fail(ERROR_FILENAME_EXCED_RANGE, "file name \"%.40s...\" has more than 255 bytes",
                    name);
    }
    if (!targetPathStaysInside(name)) {
        return fail(ERROR_INVALID_NAME, "file name \"%s\" leads out of the directory of extraction",
                    name);
    }
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    if (prefix + std::strlen(name) > TARGET_PATH_MAX) {
        return fail(ERROR_FILENAME_EXCED_RANGE,
                    "path prefix and file name \"%s\" have more than 255 bytes together", name);
    }
    return 0;
}

uint32_t ArchiveWriter::addFileEntry(int16_t packNumber, const char* name, int16_t method,
                                     File* file) {
    Pack* pack = findPack(packNumber);
    uint32_t rc = 0;
    if (pack == nullptr) {
        rc = fail(ERROR_INVALID_PARAMETER, "no pack %d to add \"%s\" to", packNumber, name);
    } else if (method != METHOD_STORED && method != METHOD_BZIP2) {
        rc = fail(ERROR_INVALID_PARAMETER, "unknown method %d for \"%s\"", method, name);
    } else if (listCount(&pack->files) >= 0x7FFF) {
        rc = fail(ERROR_INVALID_PARAMETER, "pack %d already holds 32767 files", packNumber);
    } else if (listAppend(&pack->files, file) == nullptr) {
        rc = fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    if (rc != 0) {
        std::free(file->data);
        std::free(file->sourcePath);
        std::free(file);
    }
    return rc;
}

uint32_t ArchiveWriter::addFile(int16_t pack, const char* name, const void* data, size_t size,
                                int16_t method, uint32_t time) {
    uint32_t rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    if (size > static_cast<size_t>(LIMIT_32)) {
        return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", name);
    }
    auto* file = static_cast<File*>(std::malloc(sizeof(File)));
    uint8_t* copy = copyBytes(data, size);
    if (file == nullptr || copy == nullptr) {
        std::free(file);
        std::free(copy);
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    setField(file->name, sizeof file->name, name);
    file->method = method;
    file->data = copy;
    file->size = size;
    file->sourcePath = nullptr;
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
    auto* file = static_cast<File*>(std::malloc(sizeof(File)));
    char* path = copyText(sourcePath);
    if (file == nullptr || path == nullptr) {
        std::free(file);
        std::free(path);
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    setField(file->name, sizeof file->name, name);
    file->method = method;
    file->data = nullptr;
    file->size = 0;
    file->sourcePath = path;
    file->time = 0;
    return addFileEntry(pack, name, method, file);
}

uint32_t ArchiveWriter::compressScript(uint8_t** packed, size_t* packedSize) {
    *packed = nullptr;
    *packedSize = 0;
    if (scriptSize_ == 0) {
        return 0;
    }
    // Room for bzip2's worst case; more than 65,535 bytes will not fit the header anyway.
    size_t room = scriptSize_ + scriptSize_ / 100 + 600;
    auto* out = static_cast<uint8_t*>(std::malloc(room));
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzCompressInit(&stream, blockSize_, 0, 0) != BZ_OK) {
        std::free(out);
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    stream.next_in = reinterpret_cast<char*>(script_);
    stream.avail_in = static_cast<unsigned int>(scriptSize_);
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = static_cast<unsigned int>(room);
    int result;
    do {
        result = BZ2_bzCompress(&stream, BZ_FINISH);
    } while (result == BZ_FINISH_OK && stream.avail_out != 0);
    size_t size = room - stream.avail_out;
    BZ2_bzCompressEnd(&stream);
    if (result != BZ_STREAM_END) {
        std::free(out);
        return fail(ERROR_INVALID_DATA, "the script does not compress (bzip2 error %d)", result);
    }
    if (size > 0xFFFF) {
        std::free(out);
        return fail(ERROR_INVALID_PARAMETER,
                    "the compressed script has %zu bytes; at most 65535 fit", size);
    }
    *packed = out;
    *packedSize = size;
    return 0;
}

uint32_t ArchiveWriter::writeStub(Output& out) {
    if (stubPath_ == nullptr) {
        if (!out.put(stubData_, stubSize_)) {
            return fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write the stub: %s",
                        std::strerror(out.error));
        }
        return 0;
    }
    FILE* in = std::fopen(stubPath_, "rb");
    if (in == nullptr) {
        int error = errno;
        return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open the stub %s: %s",
                    stubPath_, std::strerror(error));
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(IO_CHUNK));
    uint32_t rc = 0;
    size_t total = 0;
    if (buffer == nullptr) {
        rc = fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to copy the stub");
    }
    while (rc == 0) {
        size_t n = std::fread(buffer, 1, IO_CHUNK, in);
        if (n == 0) {
            if (std::ferror(in) != 0) {
                rc = fail(ERROR_OPEN_FAILED, "cannot read the stub %s", stubPath_);
            }
            break;
        }
        total += n;
        reportProgress(n);
        if (total > static_cast<size_t>(LIMIT_32)) {
            rc = fail(ERROR_INVALID_PARAMETER, "the stub %s is too large", stubPath_);
        } else if (!out.put(buffer, n)) {
            rc = fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write the stub: %s",
                      std::strerror(out.error));
        }
    }
    std::free(buffer);
    std::fclose(in);
    stubSize_ = total;
    return rc;
}

uint32_t ArchiveWriter::writeFile(Output& out, const Pack& pack, File& file, FileHeader& header) {
    std::memset(&header, 0, sizeof header);
    header.magic = FILE_MAGIC;
    header.method = file.method;
    header.packNumber = pack.number;
    std::memcpy(header.name, file.name, sizeof header.name);
    header.time1 = header.time2 = file.time;

    FILE* in = nullptr;
    if (file.sourcePath != nullptr) {
        in = std::fopen(file.sourcePath, "rb");
        if (in == nullptr) {
            int error = errno;
            return fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open %s: %s",
                        file.sourcePath, std::strerror(error));
        }
        std::error_code ignored;
        auto modified = std::filesystem::last_write_time(file.sourcePath, ignored);
        if (!ignored) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(modified).time_since_epoch());
            if (seconds.count() > 0) {
                header.time1 = header.time2 = static_cast<uint32_t>(seconds.count());
            }
        }
    }

    long headerAt = out.tell();
    uint8_t record[FILE_HEADER_SIZE] = {};
    auto* input = static_cast<uint8_t*>(std::malloc(IO_CHUNK));
    auto* output = static_cast<uint8_t*>(std::malloc(IO_CHUNK));
    uint32_t rc = 0;
    if (input == nullptr || output == nullptr) {
        rc = fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", file.name);
    } else if (headerAt < 0 || !out.put(record, sizeof record)) {
        rc = fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write: %s",
                  std::strerror(out.error));
    }

    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    bool compressing = false;
    uint32_t crc = ARCHIVE_CRC_START;
    size_t unpacked = 0;
    size_t packed = 0;
    size_t taken = 0;  // of file.data
    bool atEnd = false;
    auto writeOutput = [&](size_t n) {
        packed += n;
        if (!out.put(output, n)) {
            rc = fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write: %s",
                      std::strerror(out.error));
        }
    };
    while (rc == 0 && !atEnd) {
        const uint8_t* chunk;
        size_t n;
        if (in == nullptr) {
            chunk = file.data + taken;
            n = file.size - taken < IO_CHUNK ? file.size - taken : IO_CHUNK;
            taken += n;
        } else {
            chunk = input;
            n = std::fread(input, 1, IO_CHUNK, in);
            if (n == 0 && std::ferror(in) != 0) {
                rc = fail(ERROR_OPEN_FAILED, "cannot read %s", file.sourcePath);
                break;
            }
        }
        atEnd = n == 0;
        unpacked += n;
        reportProgress(n);
        if (unpacked > static_cast<size_t>(LIMIT_32)) {
            rc = fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", file.name);
            break;
        }
        if (file.method == METHOD_STORED) {
            packed += n;
            if (!out.put(chunk, n)) {
                rc = fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write: %s",
                          std::strerror(out.error));
            }
            continue;
        }
        crc = archiveCrcUpdate(crc, chunk, n);
        if (n == 0 && !compressing) {
            break;  // an empty file: no stream at all
        }
        if (!compressing) {
            int init = BZ2_bzCompressInit(&stream, blockSize_, 0, 0);
            if (init != BZ_OK) {
                rc = fail(ERROR_NOT_ENOUGH_MEMORY, "cannot start bzip2 (error %d)", init);
                break;
            }
            compressing = true;
        }
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk));
        stream.avail_in = static_cast<unsigned int>(n);
        int action = atEnd ? BZ_FINISH : BZ_RUN;
        for (;;) {
            stream.next_out = reinterpret_cast<char*>(output);
            stream.avail_out = IO_CHUNK;
            int result = BZ2_bzCompress(&stream, action);
            if (result < 0) {
                rc =
                    fail(ERROR_INVALID_DATA, "bzip2 fails on \"%s\" (error %d)", file.name, result);
                break;
            }
            writeOutput(IO_CHUNK - stream.avail_out);
            if (rc != 0 || result == BZ_STREAM_END || (action == BZ_RUN && stream.avail_in == 0)) {
                break;
            }
        }
    }
    if (compressing) {
        BZ2_bzCompressEnd(&stream);
    }
    std::free(input);
    std::free(output);
    if (in != nullptr) {
        std::fclose(in);
    }
    if (rc != 0) {
        return rc;
    }
    if (packed > static_cast<size_t>(LIMIT_32)) {
        return fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", file.name);
    }
    header.unpackedSize = static_cast<int32_t>(unpacked);
    header.packedSize = static_cast<int32_t>(packed);
    header.crc = file.method == METHOD_BZIP2 ? crc : 0;
    encodeFileHeader(header, record);
    if (!out.seek(headerAt, SEEK_SET) || !out.put(record, sizeof record) ||
        !out.seek(0, SEEK_END)) {
        return fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write: %s",
                    std::strerror(out.error));
    }
    return 0;
}

uint32_t ArchiveWriter::writeTo(Output& out, uint8_t* packedScript, size_t packedScriptSize) {
    auto ioFailure = [&]() {
        return fail(errorFromErrno(out.error, ERROR_DISK_FULL), "cannot write %s: %s", out.path,
                    std::strerror(out.error));
    };
    uint32_t rc = writeStub(out);
    if (rc != 0) {
        return rc;
    }
    ArchiveHeader header = header_;
    header.packCount = static_cast<int16_t>(listCount(&packs_));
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
        !out.put(extData_, extDataSize_)) {
        return ioFailure();
    }

    // The pack table is filled in once the packs' positions and totals are known.
    long tableAt = out.tell();
    if (tableAt < 0 || !out.putZeros(PACK_HEADER_SIZE * static_cast<size_t>(header.packCount))) {
        return ioFailure();
    }
    size_t tableSize = PACK_HEADER_SIZE * static_cast<size_t>(header.packCount);
    auto* table = static_cast<uint8_t*>(std::malloc(tableSize != 0 ? tableSize : 1));
    if (table == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the pack table");
    }
    size_t index = 0;
    for (ListNode* p = listFirst(&packs_); p != nullptr && rc == 0; p = p->next, index++) {
        Pack& pack = *static_cast<Pack*>(p->item);
        PackHeader record = {};
        record.number = pack.number;
        record.fileCount = static_cast<int16_t>(listCount(&pack.files));
        std::memcpy(record.name, pack.name, sizeof record.name);
        long position = out.tell();
        if (position < 0) {
            rc = ioFailure();
            break;
        }
        if (position > LIMIT_32) {
            rc = fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
            break;
        }
        record.position = static_cast<int32_t>(position);
        int64_t unpackedTotal = 0;
        int64_t packedTotal = 0;
        for (ListNode* f = pack.files.first; f != nullptr && rc == 0; f = f->next) {
            FileHeader written;
            rc = writeFile(out, pack, *static_cast<File*>(f->item), written);
            unpackedTotal += written.unpackedSize;
            packedTotal += written.packedSize;
        }
        // Totals are carried, not read; they saturate rather than wrap.
        record.unpackedTotal =
            static_cast<int32_t>(unpackedTotal < LIMIT_32 ? unpackedTotal : LIMIT_32);
        record.packedTotal = static_cast<int32_t>(packedTotal < LIMIT_32 ? packedTotal : LIMIT_32);
        encodePackHeader(record, table + index * PACK_HEADER_SIZE);
    }
    if (rc == 0 &&
        (!out.seek(tableAt, SEEK_SET) || !out.put(table, tableSize) || !out.seek(0, SEEK_END))) {
        rc = ioFailure();
    }
    std::free(table);
    if (rc != 0) {
        return rc;
    }

    long end = out.tell();
    if (end < 0) {
        return ioFailure();
    }
    size_t padding =
        (ARCHIVE_ALIGNMENT - static_cast<size_t>(end) % ARCHIVE_ALIGNMENT) % ARCHIVE_ALIGNMENT;
    if (end + static_cast<long>(padding + ARCHIVE_TRAILER_SIZE) > LIMIT_32) {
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
    for (ListNode* p = listFirst(&packs_); p != nullptr; p = p->next) {
        auto* pack = static_cast<Pack*>(p->item);
        if (listCount(&pack->files) == 0) {
            return fail(ERROR_INVALID_PARAMETER, "pack %d has no files", pack->number);
        }
        // The prefix may have been set after the files were added.
        for (ListNode* f = listFirst(&pack->files); f != nullptr; f = f->next) {
            const char* name = static_cast<File*>(f->item)->name;
            if (prefix + std::strlen(name) > TARGET_PATH_MAX) {
                return fail(ERROR_FILENAME_EXCED_RANGE,
                            "path prefix and file name \"%s\" have more than 255 bytes together",
                            name);
            }
        }
    }
    uint8_t* packedScript = nullptr;
    size_t packedScriptSize = 0;
    uint32_t rc = compressScript(&packedScript, &packedScriptSize);
    if (rc != 0) {
        return rc;
    }

    // A new file beside the output, so that a failure leaves nothing half written and the
    // rename replaces the old file in one step.
    size_t length = std::strlen(outputPath);
    auto* temporary = static_cast<char*>(std::malloc(length + 32));
    if (temporary == nullptr) {
        std::free(packedScript);
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the output path");
    }
    Output out;
    int openError = 0;
    for (int attempt = 0; attempt < 100 && out.file == nullptr; attempt++) {
        std::snprintf(temporary, length + 32, "%s.partial%d", outputPath, attempt);
        out.file = std::fopen(temporary, "wbx");
        openError = errno;
        if (out.file == nullptr && openError != EEXIST) {
            break;
        }
    }
    if (out.file == nullptr) {
        rc = fail(errorFromErrno(openError, ERROR_OPEN_FAILED), "cannot create %s: %s", temporary,
                  std::strerror(openError));
        std::free(temporary);
        std::free(packedScript);
        return rc;
    }
    out.path = temporary;

    rc = writeTo(out, packedScript, packedScriptSize);
    std::free(packedScript);
    if (rc == 0 && std::fflush(out.file) != 0) {
        int error = errno;
        rc = fail(errorFromErrno(error, ERROR_DISK_FULL), "cannot write %s: %s", temporary,
                  std::strerror(error));
    }
    if (std::fclose(out.file) != 0 && rc == 0) {
        int error = errno;
        rc = fail(errorFromErrno(error, ERROR_DISK_FULL), "cannot write %s: %s", temporary,
                  std::strerror(error));
    }
    if (rc == 0 && stubPath_ != nullptr) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::perms exec = fs::status(stubPath_, error).permissions() &
                         (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        if (!error && exec != fs::perms::none) {
            fs::permissions(temporary, exec, fs::perm_options::add, error);
        }
    }
    if (rc == 0 && std::rename(temporary, outputPath) != 0) {
        int error = errno;
        rc = fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot rename %s to %s: %s", temporary,
                  outputPath, std::strerror(error));
    }
    if (rc != 0) {
        std::remove(temporary);
    }
    std::free(temporary);
    return rc;
}
