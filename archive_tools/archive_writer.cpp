/*
 * Collects packs, files, script and stub in memory and writes them as one archive. The setters and
 * add functions check and copy their input; write() then compresses the script, creates a
 * temporary output and has writeTo() lay down stub, front header, script, extended data, pack
 * table, packs and trailing header. Files pass through Members, which feeds a compressor running
 * on a worker pool and receives the results back in order to write them. Sizes and positions known
 * late are patched in by seeking back. Errors go through fail(), which keeps a message and returns
 * the code that travels up to the caller.
 */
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
#include "bzip2/piece_compressor.h"
#include "host/native.h"
#include "host/os2.h"
#include "workpool/work_pool.h"

namespace {

// Streaming buffer size for sources and compressed output.
constexpr size_t IO_CHUNK = 65536;
// The files are read in steps of this much, as the compressor used to ask for them.
constexpr size_t READ_CHUNK = 1 << 20;

// The host's mapping of errno, with the caller's code where it knows nothing better.
APIRET errorFromErrno(int error, APIRET fallback) {
    // An errno of 0 and one the host cannot map both end up as ERROR_GEN_FAILURE here, and that is
    // replaced by the caller's more telling fallback.
    APIRET rc = error != 0 ? host::errnoToApiret(error) : host::ERROR_GEN_FAILURE;
    return rc == host::ERROR_GEN_FAILURE ? fallback : rc;
}

// Returns null when there is no memory; `text` itself must not be null.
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
    // Empty input may come with a null pointer, which memcpy() must not be given even for a length
    // of 0.
    if (copy != nullptr && size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

// Does not check the length: callers make sure beforehand that the text fits. Clearing the whole
// field first keeps old bytes behind a shorter text out of the header, as when a long creator text
// is replaced by a short one.
void setField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
}

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

}  // namespace

// A file waiting to be written, either as a copy of its bytes or as a path that is opened during
// write(). A non-null sourcePath decides for the path; size and time then stay 0 here, as the real
// ones are taken when the file is opened.
struct ArchiveWriter::File {
    char name[256];
    int16_t method;
    HeapBlock<uint8_t> data;  // the contents when given from memory
    size_t size;
    HeapBlock<char> sourcePath;  // the source file otherwise
    uint32_t time;
};

// Owns its File entries through the list but not its feed, which the caller has to keep alive
// until write() is done.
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
    // The creator and platform texts are defaults that setCreatorText() and setPlatformText() may
    // replace; the magic has no setter here.
    std::memcpy(header_.magic, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    setField(header_.creatorText, sizeof header_.creatorText, "Tolvex archive writer 1.0");
    setField(header_.platformText, sizeof header_.platformText, "OS/2");
    header_.reserved1 = 1;
    header_.reserved2 = 1;
}

ArchiveWriter::~ArchiveWriter() = default;

// Formats into message_, cutting a text that is too long, and hands the code back so that a caller
// can report and return in one statement. A later call overwrites the message, so an error already
// reported must be passed up by its code alone.
uint32_t ArchiveWriter::fail(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
    return code;
}

// Refuses a text that would leave no room for a terminating zero: a 32-byte field takes 31 bytes.
// On refusal the field keeps its former value.
uint32_t ArchiveWriter::setText(char* field, size_t size, const char* text, const char* what) {
    if (text == nullptr || std::strlen(text) >= size) {
        return fail(ERROR_INVALID_PARAMETER, "%s must have at most %zu bytes", what, size - 1);
    }
    setField(field, size, text);
    return 0;
}

uint32_t ArchiveWriter::setPathPrefix(const char* prefix) {
    // An empty prefix skips the path check and clears the field. A null one also skips it but is
    // then refused by setText(). Files already added are not measured against the new prefix here;
    // write() does that.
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

// Makes the copy before it touches the members, so that a failure leaves the script set earlier in
// place. Size 0 removes the script. The limit comes from the header, which stores the size in 16
// bits.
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
    // A null text counts as an empty one and so removes the script.
    return setScript(text, text != nullptr ? std::strlen(text) : 0);
}

uint32_t ArchiveWriter::setExtData(const void* data, size_t size) {
    // The header stores this size as a signed 32-bit number, and nothing later checks it before
    // the cast in writeTo().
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

// Stub path and stub bytes exclude each other, so setting one drops the other. The file is not
// opened yet, which is why the size is reset to 0: writeStub() counts it while copying.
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

// Here the size is known at once. Dropping the path matters because writeStub() looks at stubPath_
// first and would otherwise copy the file instead of these bytes.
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

// The level serves the script and the files alike, in bzip2's units of 100,000 bytes.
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

// Pack numbers may repeat, since addPack() does not compare them. The walk therefore goes to the
// end of the list, and files are added to the newest pack of that number.
ArchiveWriter::Pack* ArchiveWriter::findPack(int16_t number) {
    Pack* found = nullptr;
    for (Pack* pack : packs_) {
        if (pack->number == number) {
            found = pack;  // the last one started with this number
        }
    }
    return found;
}

// Starts a pack whose files come from later add calls, from `feed` during write(), or from both,
// the added ones first. A pack without a feed that is still empty by then makes write() fail.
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
    // The list takes ownership when the append succeeds; on failure the pack still belongs to this
    // function and is freed here.
    if (packs_.append(pack) == nullptr) {
        delete pack;
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for pack %d", number);
    }
    return 0;
}

// Checks the name alone and then together with the path prefix as set at this moment. Since the
// prefix can still change after a file is added, write() repeats the length test for the added
// files. Names from a feed come here during write(), when the prefix is settled.
uint32_t ArchiveWriter::checkName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "a file needs a name");
    }
    if (!targetPathFits(0, std::strlen(name))) {
        // The message shows the first 40 bytes, as the name itself is known to be overlong.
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
    // packingOf() treats whatever is neither stored nor AUTO as bzip2, so an unknown method has to
    // be caught here.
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
    // On success the list owns the entry and the release below stops the unique_ptr from freeing
    // it too. Every earlier return frees it, so callers must not touch `file` after the call,
    // whatever the result.
    if (pack->files.append(owned.get()) == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for \"%s\"", name);
    }
    owned.release();
    return 0;
}

// Copies the bytes, so the caller may free `data` after the return. The time is taken as given,
// whereas a file added by path gets its time from the file system.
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
    // Either allocation may have failed alone; deleting a null pointer does nothing, so one branch
    // covers both.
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

// Records the path without looking at the file, so a missing source shows up in write() and not
// here. What gets archived is the file's content at that time.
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

// Leaves `packed` null and the size 0 for an empty script, and also after a failure. The result is
// moved out only once all checks have passed.
uint32_t ArchiveWriter::compressScript(HeapBlock<uint8_t>& packed, size_t* packedSize) {
    packed.reset();
    *packedSize = 0;
    if (scriptSize_ == 0) {
        return 0;
    }
    // Room for bzip2's worst case; more than 65,535 bytes will not fit the header anyway.
    size_t room = bzip2::compressedBound(scriptSize_);
    HeapBlock<uint8_t> out = allocateBlock<uint8_t>(room);
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    size_t size = 0;
    bzip2::CompressResult result =
        bzip2::compressBuffer(blockSize_, script_.get(), scriptSize_, out.get(), room, &size);
    if (result.status == bzip2::Status::NoMemory) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress the script");
    }
    if (result.status != bzip2::Status::Ok) {
        return fail(ERROR_INVALID_DATA, "the script does not compress (bzip2 error %d)",
                    result.bzError);
    }
    // setScript() limited the plain size, but bzip2 enlarges data that do not compress. A script
    // just under 65,535 bytes can therefore pass there and still be too big for the header's
    // 16-bit packed size.
    if (size > SCRIPT_SIZE_MAX) {
        return fail(ERROR_INVALID_PARAMETER,
                    "the compressed script has %zu bytes; at most 65535 fit", size);
    }
    packed = std::move(out);
    *packedSize = size;
    return 0;
}

// Puts the stub at the very start of the output and, for a stub file, sets stubSize_ to the bytes
// copied. writeTo() needs that number for the header extension, so this has to run before the
// extension is filled in.
uint32_t ArchiveWriter::writeStub(ReplacingFile& out) {
    auto writeFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write the stub: %s",
                    std::strerror(out.error()));
    };
    if (stubPath_ == nullptr) {
        // With no stub set at all, stubSize_ is 0 and the archive begins at offset 0.
        return out.put(stubData_.get(), stubSize_) ? 0 : writeFailure();
    }
    FileHandle in(std::fopen(stubPath_.get(), "rb"));
    if (in == nullptr) {
        // Kept at once, because the calls that build the message may change errno before it is
        // used.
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
            // fread() gives 0 both at the end and on an error; the end leaves rc at 0 and the loop
            // with it.
            if (std::ferror(in.get()) != 0) {
                rc = fail(ERROR_OPEN_FAILED, "cannot read the stub %s", stubPath_.get());
            }
            break;
        }
        total += n;
        reportProgress(n);
        // Tested on each chunk before it is put, so an oversized or endless source stops near the
        // limit instead of filling the disk.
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

// A file's bytes from a stdio file, through the caller's buffer.
class FileReader final : public bzip2::PieceReader {
  public:
    // Borrows file and buffer, which must outlive the reader. Each fill() overwrites the buffer,
    // so the bytes of one call are valid until the next.
    FileReader(FILE* file, uint8_t* buffer, size_t capacity)
        : file_(file), buffer_(buffer), capacity_(capacity) {}
    int fill(const char** data) override {
        // Returns the number of bytes, 0 at the end and -1 on an error. A short read is passed on
        // as it is; the end is noted only when a read brings nothing.
        size_t n = std::fread(buffer_, 1, capacity_, file_);
        if (n == 0 && std::ferror(file_) != 0) {
            return -1;
        }
        ended_ = n == 0;
        *data = reinterpret_cast<const char*>(buffer_);
        return static_cast<int>(n);
    }
    // Its length is not known: something is left until a read finds the end.
    uint64_t left() const override { return ended_ ? 0 : 1; }
    bool seek(uint64_t offset) override {
        // Reading can go on after a rewind, so left() has to report data again.
        ended_ = false;
        return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
    }

  private:
    FILE* file_;
    uint8_t* buffer_;
    size_t capacity_;
    bool ended_ = false;
};

// The same, owning its file and its buffer.
class OwnedFileReader final : public bzip2::OwnedSource {
  public:
    OwnedFileReader(FileHandle file, HeapBlock<uint8_t> buffer)
        : file_(std::move(file)),
          buffer_(std::move(buffer)),
          reader_(file_.get(), buffer_.get(), IO_CHUNK) {}
    int fill(const char** data) override { return reader_.fill(data); }
    uint64_t left() const override { return reader_.left(); }

  private:
    FileHandle file_;
    HeapBlock<uint8_t> buffer_;
    // Declared last on purpose: members are initialised in this order, and the reader takes its
    // raw pointers from file_ and buffer_ after they have received their values.
    FileReader reader_;
};

// What write() knows of a file until it is written: the compressor holds it meanwhile.
struct MemberInfo final : bzip2::PieceMember {
    char name[256];
    int16_t method;  // as asked for
    uint32_t time;
    HeapBlock<char> sourcePath;           // read again when AUTO falls back to stored
    const uint8_t* memoryData = nullptr;  // ... or the bytes given from memory
    size_t memorySize = 0;

    // Gives a fresh source from the first byte, for a second reading. Null means failure, with
    // errno telling why for a file: fopen() sets it when the open fails, and a missing buffer sets
    // ENOMEM. rewriteStored() relies on that difference.
    std::unique_ptr<bzip2::OwnedSource> again() const override {
        if (sourcePath == nullptr) {
            return bzip2::MemoryMember(memoryData, memorySize).again();
        }
        FileHandle in(std::fopen(sourcePath.get(), "rb"));
        if (in == nullptr) {
            return nullptr;
        }
        HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
        if (buffer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        return std::unique_ptr<bzip2::OwnedSource>(
            new (std::nothrow) OwnedFileReader(std::move(in), std::move(buffer)));
    }
    // On a worker: the file opened as addPath opens it, and its time taken.
    std::unique_ptr<bzip2::OwnedSource> open(int& error) override {
        FileHandle in(std::fopen(sourcePath.get(), "rb"));
        if (in == nullptr) {
            error = errno;
            return nullptr;
        }
        // Taken from the open descriptor and not from the path, so that time and content belong to
        // the same file even if the path is replaced meanwhile.
        takeTime(::fileno(in.get()));
        // From here on a null result comes with error 0, which sets lack of memory apart from a
        // file that did not open.
        error = 0;
        HeapBlock<uint8_t> buffer = allocateBlock<uint8_t>(IO_CHUNK);
        if (buffer == nullptr) {
            return nullptr;
        }
        return std::unique_ptr<bzip2::OwnedSource>(
            new (std::nothrow) OwnedFileReader(std::move(in), std::move(buffer)));
    }
    // The file's modification time from its descriptor; its size, or 0 when unknown.
    uint64_t takeTime(int descriptor) {
        struct stat status;
        if (::fstat(descriptor, &status) != 0) {
            return 0;
        }
        // A time at or before the start of 1970 does not go into the unsigned field; the member
        // then keeps the 0 it was given at first.
        if (status.st_mtim.tv_sec > 0) {
            time = static_cast<uint32_t>(status.st_mtim.tv_sec);
        }
        return static_cast<uint64_t>(status.st_size);
    }
};

bzip2::Packing packingOf(int16_t method) {
    return method == METHOD_STORED ? bzip2::Packing::STORED
           : method == METHOD_AUTO ? bzip2::Packing::AUTO
                                   : bzip2::Packing::BZIP2;
}

uint32_t updateArchiveCrc(uint32_t crc, const void* data, size_t size) {
    return archiveCrcUpdate(crc, data, size);
}

}  // namespace

// The files of the packs on their way through the compressor, which hands them back in
// order to be written here, on the calling thread.
class ArchiveWriter::Members final : public bzip2::PieceOutput {
  public:
    // Passes itself to the compressor as its output, so begin(), write() and end() below are
    // called back from there. Block size and encoder choice are read from the writer once, at this
    // point.
    Members(ArchiveWriter& writer, ReplacingFile& out, WorkPool& pool)
        : writer_(writer), out_(out), compressor_(pool, *this, optionsFor(writer)) {}

    // Must succeed before the first add: begin() fills record_ and addPath() reads through
    // readBuffer_ without testing them.
    bool start() {
        record_ = allocateBlock<uint8_t>(FILE_HEADER_SIZE);
        readBuffer_ = allocateBlock<uint8_t>(READ_CHUNK);
        return record_ != nullptr && readBuffer_ != nullptr && compressor_.start();
    }

    // Starts the totals of a pack; the files added next belong to it.
    void beginPack(int16_t number) {
        // end() adds to these totals when a file is written, not when it is queued. The files of
        // the previous pack must therefore be drained before this call, or they would count
        // towards the new pack and carry its number.
        packNumber_ = number;
        files_ = 0;
        unpackedTotal_ = 0;
        packedTotal_ = 0;
    }
    size_t files() const { return files_; }
    int64_t unpackedTotal() const { return unpackedTotal_; }
    int64_t packedTotal() const { return packedTotal_; }

    uint32_t add(const File& file) {
        // A file given by path goes in without a size, so addPath() opens it on this thread.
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
        // Points into the File entry without another copy. The entry stays in its pack's list, so
        // the bytes remain while the compressor holds the member and may ask for them again.
        info->memoryData = file.data.get();
        info->memorySize = file.size;
        bzip2::MemoryReader reader(file.data.get(), file.size);
        return compress(std::move(info), reader, file.size);
    }

    // `size`: what the file had when it was found, if known (UINT64_MAX otherwise).
    uint32_t addPath(const char* name, const char* sourcePath, int16_t method,
                     uint64_t size = UINT64_MAX) {
        auto info = std::unique_ptr<MemberInfo>(new (std::nothrow) MemberInfo);
        HeapBlock<char> path = copyText(sourcePath);
        if (info == nullptr || path == nullptr) {
            return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", name);
        }
        // The name was checked by checkName() before it came here, so it fits the 256-byte field.
        setField(info->name, sizeof info->name, name);
        info->method = method;
        info->time = 0;
        info->sourcePath = std::move(path);
        // A file known to be small costs this thread no system call. The default of UINT64_MAX
        // keeps a file of unknown size out of this branch.
        if (size <= bzip2::unreadMost(writer_.blockSize_)) {
            // Opened, read and compressed by a worker: this thread only queues it.
            return failure(compressor_.addUnread(std::move(info), packingOf(method), size), name,
                           sourcePath);
        }
        FileHandle in(std::fopen(sourcePath, "rb"));
        if (in == nullptr) {
            int error = errno;
            return writer_.fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open %s: %s",
                                sourcePath, std::strerror(error));
        }
        // Sets the member's time as well. The size is what the file system says now, or 0 when
        // fstat() fails.
        uint64_t expected = info->takeTime(::fileno(in.get()));
        // The buffer is shared by all files read on this thread, and both reader and handle end
        // with this function. The compressor has to be finished with the reader when its add()
        // returns.
        FileReader reader(in.get(), readBuffer_.get(), READ_CHUNK);
        return compress(std::move(info), reader, expected);
    }

    // Writes every file still in flight.
    uint32_t drain() { return failure(compressor_.drain(), ""); }

    // The compressor's output: the files in order.
    bool begin(const bzip2::PieceMember& member, const bzip2::MemberSizes* whole) override {
        // The cast holds because add() and addPath() hand in nothing but MemberInfo objects. The
        // pointer is used by write() and end() until the next file begins.
        current_ = &static_cast<const MemberInfo&>(member);
        packed_ = 0;
        whole_ = whole != nullptr;
        // Remembered for end(), which comes back here to fill in a record whose sizes were not
        // known at first.
        headerAt_ = out_.tell();
        if (headerAt_ < 0) {
            return writeFailure();
        }
        if (whole != nullptr) {
            // One piece: the record goes first, complete.
            method_ = whole->packing == bzip2::Packing::STORED ? METHOD_STORED : METHOD_BZIP2;
            writeRecord(whole->unpacked, whole->packed, whole->check);
        } else {
            // The record is filled in once the sizes are known.
            std::memset(record_.get(), 0, FILE_HEADER_SIZE);
        }
        // writeFailure() notes the error and returns false, so the expression is true on success
        // and false with stopped_ set otherwise.
        return out_.put(record_.get(), FILE_HEADER_SIZE) || writeFailure();
    }
    // Takes the next packed bytes of the current file. rewriteStored() calls it as well, so the
    // size limit and the counting in packed_ hold for both ways of writing.
    bool write(const uint8_t* data, size_t size) override {
        // Stopped where the archive, with the trailing copy it still needs, would pass the
        // limit: not after compressing the rest for nothing.
        uint64_t end = static_cast<uint64_t>(headerAt_) + FILE_HEADER_SIZE + packed_ + size;
        // The order of the tests matters: the cast to long happens only after `end` is known to be
        // within the limit.
        if (end > writer_.sizeLimit_ ||
            end + trailerPadding(static_cast<long>(end)) + ARCHIVE_TRAILER_SIZE >
                writer_.sizeLimit_) {
            stopped_ = writer_.fail(
                ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB with %s",
                current_->sourcePath != nullptr ? current_->sourcePath.get() : current_->name);
            return false;
        }
        packed_ += size;
        return out_.put(data, size) || writeFailure();
    }
    void progressed(uint64_t bytes) override { writer_.reportProgress(static_cast<size_t>(bytes)); }
    // Finishes a file. One announced whole had its complete record written by begin(), so just the
    // totals are left to do; otherwise the method, sizes and checksum are settled here and written
    // over the zeroed record.
    bool end(const bzip2::PieceMember&, const bzip2::MemberSizes& sizes,
             bool storeInstead) override {
        if (!whole_) {
            method_ = sizes.packing == bzip2::Packing::STORED ? METHOD_STORED : METHOD_BZIP2;
            // On success this changes method_ and packed_, which is why the record is made after
            // it.
            if (storeInstead && !rewriteStored(sizes.unpacked)) {
                return false;
            }
            // writeRecord() narrows the size to a signed 32-bit field, so a larger one is refused
            // first.
            if (packed_ > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
                stopped_ = tooLarge(current_->name);
                return false;
            }
            writeRecord(sizes.unpacked, packed_, sizes.check);
            // The final seek puts the position back behind the data; without it the next file
            // would overwrite this one.
            if (!out_.seek(headerAt_, SEEK_SET) || !out_.put(record_.get(), FILE_HEADER_SIZE) ||
                !out_.seek(0, SEEK_END)) {
                return writeFailure();
            }
        }
        files_++;
        unpackedTotal_ += static_cast<int64_t>(sizes.unpacked);
        packedTotal_ += static_cast<int64_t>(packed_);
        return true;
    }

  private:
    static bzip2::PieceOptions optionsFor(const ArchiveWriter& writer) {
        bzip2::PieceOptions options;
        options.level = writer.blockSize_;
        options.ownEncoder = writer.ownEncoder_;
        options.maxMemberBytes = static_cast<uint64_t>(ARCHIVE_SIZE_MAX);
        // The combining function lets checksums of separately processed pieces be joined into the
        // one that the file record carries.
        options.checksum = {ARCHIVE_CRC_START, updateArchiveCrc, archiveCrcCombine};
        return options;
    }

    // Records the output's error in stopped_ for failure() to return later. The constant false
    // lets callers write it behind an `||`.
    bool writeFailure() {
        stopped_ = writer_.fail(errorFromErrno(out_.error(), ERROR_DISK_FULL), "cannot write: %s",
                                std::strerror(out_.error()));
        return false;
    }
    uint32_t tooLarge(const char* name) {
        return writer_.fail(ERROR_INVALID_PARAMETER, "\"%s\" is too large for an archive", name);
    }

    uint32_t compress(std::unique_ptr<MemberInfo> info, bzip2::PieceReader& reader,
                      uint64_t expected) {
        char name[256];
        // Name and path are copied because `info` is given away in the add() call and may be gone
        // by the time an error message needs them.
        std::memcpy(name, info->name, sizeof name);
        HeapBlock<char> path;
        if (info->sourcePath != nullptr) {
            path = copyText(info->sourcePath.get());
        }
        bzip2::Packing packing = packingOf(info->method);
        bzip2::PieceResult result = compressor_.add(std::move(info), reader, packing, expected);
        return failure(result, name, path != nullptr ? path.get() : name);
    }

    // The writer's words for what the compressor met. `name` and `reading` name the file
    // being read; a fault on the output side names the file being written.
    uint32_t failure(const bzip2::PieceResult& result, const char* name, const char* reading = "") {
        // With several files in flight, the one that failed may have been queued earlier than the
        // one just added. When the compressor names it, its name replaces those passed in, so the
        // message does not blame the wrong file.
        const auto* member = static_cast<const MemberInfo*>(result.member);
        if (member != nullptr) {
            name = member->name;
            reading = member->sourcePath != nullptr ? member->sourcePath.get() : member->name;
        }
        switch (result.fault) {
            case bzip2::PieceFault::NONE:
                return 0;
            case bzip2::PieceFault::NO_MEMORY:
                return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", name);
            case bzip2::PieceFault::OPEN_FAILED:
                return writer_.fail(errorFromErrno(result.error, ERROR_OPEN_FAILED),
                                    "cannot open %s: %s", reading, std::strerror(result.error));
            case bzip2::PieceFault::READ_FAILED:
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s", reading);
            case bzip2::PieceFault::REREAD_FAILED:
                if (member != nullptr && member->sourcePath == nullptr) {
                    // Bytes in memory are read again but for the memory of a reader.
                    return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", name);
                }
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s again", reading);
            case bzip2::PieceFault::SEEK_FAILED:
                // Reading starts over when a source is rewound, hence the same wording as for a
                // failed second reading.
                return writer_.fail(ERROR_OPEN_FAILED, "cannot read %s again", reading);
            case bzip2::PieceFault::TOO_LARGE:
                return tooLarge(name);
            case bzip2::PieceFault::CHANGED:
                return writer_.fail(ERROR_INVALID_DATA, "%s changed while it was read", reading);
            case bzip2::PieceFault::LIBRARY:
                if (result.bzError == BZ_MEM_ERROR) {
                    return writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to compress \"%s\"",
                                        name);
                }
                return writer_.fail(ERROR_INVALID_DATA, "bzip2 fails on \"%s\" (error %d)", name,
                                    result.bzError);
            case bzip2::PieceFault::NOT_ONE_BLOCK:
                return writer_.fail(ERROR_INVALID_DATA,
                                    "bzip2 did not make one block of a piece of \"%s\"", name);
            case bzip2::PieceFault::STOPPED:
                // The output side has already stored its message and code; calling fail() again
                // would overwrite the real reason.
                return stopped_;
            case bzip2::PieceFault::BAD_LEVEL:
                break;
        }
        return writer_.fail(ERROR_INVALID_PARAMETER, "the bzip2 block size must be 1 to 9");
    }

    // A joined stream that came out bigger than the file: the file's bytes replace it.
    bool rewriteStored(uint64_t unpacked) {
        const long dataAt = headerAt_ + static_cast<long>(FILE_HEADER_SIZE);
        // Cleared so that an ENOMEM left over from some earlier call is not taken for the result
        // of this one.
        errno = 0;
        std::unique_ptr<bzip2::OwnedSource> source = current_->again();
        // Bytes from memory have no file to open, so for them a null source can only mean lack of
        // memory.
        if (source == nullptr && (current_->sourcePath == nullptr || errno == ENOMEM)) {
            stopped_ =
                writer_.fail(ERROR_NOT_ENOUGH_MEMORY, "no memory to write \"%s\"", current_->name);
            return false;
        }
        if (source == nullptr) {
            int error = errno;
            stopped_ =
                writer_.fail(errorFromErrno(error, ERROR_OPEN_FAILED), "cannot open %s again: %s",
                             current_->sourcePath.get(), std::strerror(error));
            return false;
        }
        if (!out_.seek(dataAt, SEEK_SET)) {
            return writeFailure();
        }
        // write() counts from the start of the data again, which also makes its limit check
        // measure the new bytes and not the stream they replace.
        packed_ = 0;
        for (;;) {
            const char* data = nullptr;
            int got = source->left() != 0 ? source->fill(&data) : 0;
            if (got < 0) {
                stopped_ =
                    writer_.fail(ERROR_OPEN_FAILED, "cannot read %s", current_->sourcePath.get());
                return false;
            }
            if (got == 0) {
                break;
            }
            // Stops before anything beyond the size read the first time is written. If 100 bytes
            // were read then and 150 arrive now, nothing is written, packed_ stays 0 and the
            // comparison below reports the change.
            if (packed_ + static_cast<uint64_t>(got) > unpacked) {
                break;
            }
            if (!write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(got))) {
                return false;
            }
        }
        if (packed_ != unpacked) {
            stopped_ = writer_.fail(ERROR_INVALID_DATA, "%s changed while it was read",
                                    current_->sourcePath.get());
            return false;
        }
        method_ = METHOD_STORED;
        // The longer compressed stream still lies in the file. If 1000 bytes had become 1040, the
        // last 40 would remain behind the stored data and stand where the next record belongs, so
        // they are cut off.
        return out_.truncate(dataAt + static_cast<long>(unpacked)) || writeFailure();
    }

    // Builds the encoded record in record_ and writes nothing; begin() and end() put it in its
    // place. It draws on method_, packNumber_ and current_, which must be set before.
    void writeRecord(uint64_t unpacked, uint64_t packed, uint32_t crc) {
        FileHeader header;
        std::memset(&header, 0, sizeof header);
        header.magic = FILE_MAGIC;
        header.method = method_;
        header.packNumber = packNumber_;
        std::memcpy(header.name, current_->name, sizeof header.name);
        uint32_t time = current_->time;
        // A clamp of 0 means none. With a clamp of 1000 a time of 1500 is recorded as 1000, while
        // 800 stays as it is.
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
    bzip2::PieceCompressor compressor_;
    HeapBlock<uint8_t> record_;
    HeapBlock<uint8_t> readBuffer_;  // what the files are read through
    uint32_t stopped_ = 0;           // why the output stopped the compressor
    // The pack being written.
    int16_t packNumber_ = 0;
    size_t files_ = 0;
    int64_t unpackedTotal_ = 0;
    int64_t packedTotal_ = 0;
    // The file being written.
    const MemberInfo* current_ = nullptr;
    int16_t method_ = METHOD_BZIP2;
    // Set when begin() has written a complete record, so that end() does not patch it.
    bool whole_ = false;
    long headerAt_ = 0;
    // Packed bytes of the current file written so far, without its record.
    uint64_t packed_ = 0;
};

uint32_t ArchiveWriter::writePacks(ReplacingFile& out, WorkPool& pool, uint8_t* table) {
    // The pool's and the window's queues allocate as they are made.
    try {
        // Exceptions end here and become an error code, so the functions above can keep to return
        // values. Leaving by an exception also destroys Members and with it the compressor.
        return writePacksOnPool(out, pool, table);
    } catch (const std::exception&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the worker threads");
    }
}

// Writes the packs one after another and encodes each one's table record into `table`, which must
// have room for a record per pack. The table itself is put into the file by writeTo() afterwards.
uint32_t ArchiveWriter::writePacksOnPool(ReplacingFile& out, WorkPool& pool, uint8_t* table) {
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
        // The pack begins where its first file record goes. That is the current end of the output
        // because the previous pack was drained before the loop came round.
        long position = out.tell();
        if (position < 0) {
            return ioFailure();
        }
        // Tested before the position is narrowed to 32 bits for the record.
        if (static_cast<uint64_t>(position) > sizeLimit_) {
            return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
        }
        record.position = static_cast<int32_t>(position);
        members.beginPack(pack->number);
        uint32_t rc = 0;
        // Counts added and fed files together, so the limit per pack holds for their sum.
        size_t count = 0;
        for (File* file : pack->files) {
            count++;
            rc = members.add(*file);
            if (rc != 0) {
                return rc;
            }
        }
        // The feed clears `more` when it has no further file, and the item of that call is
        // ignored. Without a feed the loop is not entered.
        for (bool more = pack->feed != nullptr; more;) {
            ArchiveFeed::Item item;
            rc = pack->feed->next(item, more);
            if (rc != 0) {
                // The feed's own words are put into the message if it has any, with a general
                // phrase in place of a null or empty text.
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
            // Files from a feed skip addFileFromPath(), so its checks of name, method and path are
            // made here, each only if the one before passed.
            rc = checkName(item.name);
            if (rc == 0) {
                rc = checkMethod(item.method, item.name);
            }
            if (rc == 0 && (item.sourcePath == nullptr || item.sourcePath[0] == '\0')) {
                rc = fail(ERROR_INVALID_PARAMETER, "no source path for \"%s\"", item.name);
            }
            if (rc == 0) {
                // Unlike for files added by path, the size the feed reports is passed along, which
                // lets small files be opened and read by a worker.
                rc = members.addPath(item.name, item.sourcePath, item.method, item.size);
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
        // write() could rule out empty packs only where there is no feed; a feed that yields
        // nothing is noticed here.
        if (members.files() == 0) {
            return fail(ERROR_INVALID_PARAMETER, "pack %d has no files", pack->number);
        }
        record.fileCount = static_cast<int16_t>(members.files());
        // Totals are carried, not read; they saturate rather than wrap.
        int64_t unpackedTotal = members.unpackedTotal();
        int64_t packedTotal = members.packedTotal();
        // A pack of 3,000,000,000 unpacked bytes, for instance, is entered with ARCHIVE_SIZE_MAX,
        // as the plain cast would make it negative.
        record.unpackedTotal = static_cast<int32_t>(
            unpackedTotal < ARCHIVE_SIZE_MAX ? unpackedTotal : ARCHIVE_SIZE_MAX);
        record.packedTotal =
            static_cast<int32_t>(packedTotal < ARCHIVE_SIZE_MAX ? packedTotal : ARCHIVE_SIZE_MAX);
        encodePackHeader(record, table + index * PACK_HEADER_SIZE);
        index++;
    }
    return 0;
}

// Writes the whole archive in file order, going back once for the pack table. It does not commit
// the output: write() does so if this returns 0.
uint32_t ArchiveWriter::writeTo(ReplacingFile& out, WorkPool& pool, const uint8_t* packedScript,
                                size_t packedScriptSize) {
    auto ioFailure = [&]() {
        return fail(errorFromErrno(out.error(), ERROR_DISK_FULL), "cannot write %s: %s",
                    out.temporary(), std::strerror(out.error()));
    };
    uint32_t rc = writeStub(out);
    if (rc != 0) {
        return rc;
    }
    // Works on a copy, so the counts, sizes and revisions set here do not alter the writer's own
    // header and write() can be called again.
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
    // Zeros hold the table's place so that the packs start behind it and their positions are final
    // from the beginning.
    if (tableAt < 0 || !out.putZeros(tableSize)) {
        return ioFailure();
    }
    HeapBlock<uint8_t> table = allocateBlock<uint8_t>(tableSize);
    if (table == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for the pack table");
    }
    rc = writePacks(out, pool, table.get());
    if (rc != 0) {
        return rc;
    }
    // Returns to the end afterwards, because the padding and the trailing copy are appended from
    // the current position.
    if (!out.seek(tableAt, SEEK_SET) || !out.put(table.get(), tableSize) ||
        !out.seek(0, SEEK_END)) {
        return ioFailure();
    }

    long end = out.tell();
    if (end < 0) {
        return ioFailure();
    }
    size_t padding = trailerPadding(end);
    // Members::write() checked the limit for file data. This check covers the finished archive,
    // including padding and trailer, before either is written.
    if (static_cast<uint64_t>(end) + padding + ARCHIVE_TRAILER_SIZE > sizeLimit_) {
        return fail(ERROR_INVALID_PARAMETER, "the archive grows beyond 2 GB");
    }
    header.revision = REVISION_TRAILING;
    // The extension encoded for the front copy is still in the second part of the buffer, so both
    // copies carry the same stub size.
    encodeArchiveHeader(header, trailer);
    if (!out.putZeros(padding) || !out.put(trailer, sizeof trailer)) {
        return ioFailure();
    }
    return 0;
}

// Checks what can be checked without output, then writes to a temporary file and renames it. The
// collected packs are kept, and a failure before the rename leaves an existing output as it was.
uint32_t ArchiveWriter::write(const char* outputPath) {
    message_[0] = '\0';
    if (outputPath == nullptr || outputPath[0] == '\0') {
        return fail(ERROR_INVALID_PARAMETER, "no output path given");
    }
    size_t prefix = textFieldLength(header_.pathPrefix, sizeof header_.pathPrefix);
    for (Pack* pack : packs_) {
        // A pack with a feed passes for now; whether it brings any files is known only once the
        // feed is read.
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
    // Done before the output is created, so a script that does not fit fails without a temporary
    // file having been made.
    uint32_t rc = compressScript(packedScript, &packedScriptSize);
    if (rc != 0) {
        return rc;
    }

    // A new file beside the output, so that a failure leaves nothing half written and the
    // rename replaces the old file in one step.
    ReplacingFile out;
    if (!out.create(outputPath)) {
        // Without a temporary name the path itself could not be built, which is reported as lack
        // of memory and must be tested first, since the last message below prints that name.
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
    // Points to a local object, so it is set just for the time of writeTo() and cleared before any
    // return.
    output_ = &out;
    // Declared after `out` and so destroyed before it: on an early return the workers end while
    // the output object still exists.
    WorkPool pool;
    rc = writeTo(out, pool, packedScript.get(), packedScriptSize);
    output_ = nullptr;
    if (rc != 0) {
        return rc;
    }
    // The workers end (freeing what each kept) while the archive goes to the disk.
    pool.letGo();
    // A self-extracting file takes the execute bits of its stub file.
    if (!out.commit(stubPath_.get())) {
        // Saved before the messages are built. A failed rename is told apart from a failed write
        // because it concerns both names, and because its fallback code is that of an open and not
        // of a full disk.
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
