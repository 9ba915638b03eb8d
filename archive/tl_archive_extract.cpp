// TLArchive: extraction of one pack, streaming each member through fixed buffers.
#include <cerrno>
#include <cstdlib>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "archive/member_source.h"
#include "archive/tl_archive.h"
#include "bzip2/bzip2_decompress.h"
#include "host/crt.h"
#include "host/os2.h"

namespace {

// Writes all `count` bytes; false when fewer were written, with errno saying why.
bool writeAll(int handle, const void* data, unsigned int count) {
    if (count == 0) {
        return true;
    }
    errno = 0;
    int done = crt::write(handle, data, count);
    if (done == static_cast<int>(count)) {
        return true;
    }
    // A short count carries the error of the write that stopped it (EFBIG at a file-size
    // limit, say); none means the disk is full.
    if (errno == 0) {
        errno = ENOSPC;
    }
    return false;
}

bool stopped(ExtractObserver* observer) {
    return observer != nullptr && !observer->keepGoing();
}

// The file being extracted, written through the output buffer. How much a stream gives is
// its own affair: a record's unpackedSize is not read, so nothing is cut at it (a disk that
// fills, or a file-size limit, ends the copy as a failed write).
class OutputSink final : public Bzip2Sink {
  public:
    enum class Fault { NONE, WRITE, STOPPED };

    OutputSink(int handle, char* buffer, ExtractObserver* observer)
        : handle_(handle), buffer_(buffer), observer_(observer) {}
    void room(char** data, unsigned int* size) override {
        *data = buffer_;
        *size = TLArchive::CHUNK_SIZE;
    }
    bool took(unsigned int size) override {
        if (stopped(observer_)) {
            fault_ = Fault::STOPPED;
            return false;
        }
        if (!writeAll(handle_, buffer_, size)) {
            fault_ = Fault::WRITE;
            error_ = errno;
            return false;
        }
        written_ += size;
        return true;
    }
    Fault fault() const { return fault_; }
    int error() const { return error_; }
    uint64_t written() const { return written_; }

  private:
    int handle_;
    char* buffer_;
    ExtractObserver* observer_;
    uint64_t written_ = 0;
    Fault fault_ = Fault::NONE;
    int error_ = 0;
};

}  // namespace

const PackHeader* TLArchive::findPack(int16_t number) {
    for (auto it = packs.begin(); it != packs.end(); ++it) {
        if ((*it)->record != nullptr && (*it)->record->number == number) {
            return (*it)->record;
        }
    }
    return nullptr;
}

uint32_t TLArchive::extractPack(int16_t number, ExtractObserver* observer) {
    const PackHeader* pack = findPack(number);
    if (pack == nullptr) {
        return ARCERR_NO_PACK;
    }
    if (file_ == nullptr) {
        return ARCERR_SEEK;  // closed: no position to go to
    }
    PackChain chain(*file_, *pack);
    if (chain.seek() != 0) {
        return ARCERR_SEEK;
    }
    while (chain.more()) {
        FileHeader file;
        if (chain.read(file) <= 0) {
            return ARCERR_READ;
        }
        if (file.magic != FILE_MAGIC) {
            return ARCERR_CORRUPT;
        }
        if (file.method != METHOD_STORED && file.method != METHOD_BZIP2) {
            return ARCERR_BAD_METHOD;
        }
        if (file.packedSize < 0) {
            return ARCERR_CORRUPT;  // refused by the catalogue as well
        }
        long dataStart = file_->tell();
        if (dataStart < 0) {
            return ARCERR_SEEK;
        }
        chain.dataAt(dataStart);

        char target[TARGET_PATH_MAX + 1];
        MemberReport report = {&file, nullptr, MemberEnd::NAME_REFUSED, 0, 0};
        if (stopped(observer)) {
            report.end = MemberEnd::STOPPED;
        } else if (buildTargetPath(header, file, target)) {
            report.target = target;
            errno = 0;
            bool refused = observer != nullptr && !observer->creating(target);
            if (!refused) {
                errno = 0;
                outputFile = crt::sopen(target, crt::RDWR | crt::BINARY | crt::CREAT | crt::TRUNC,
                                        crt::DENYWR, crt::IREAD | crt::IWRITE);
            }
            if (outputFile >= 0) {
                if (file.method == METHOD_STORED) {
                    copyStored(file, observer, report);
                } else {
                    copyCompressed(file, observer, report);
                }
                // A delayed write error (a full disk on some file systems) shows at the close.
                errno = 0;
                if (crt::close(outputFile) != 0 && report.end == MemberEnd::WHOLE) {
                    report.end = MemberEnd::WRITE_FAILED;
                    report.error = errno != 0 ? errno : ENOSPC;
                }
            } else {
                report.end = MemberEnd::NOT_CREATED;
                report.error = errno != 0 ? errno : EACCES;
            }
            outputFile = -1;
        }
        if (observer != nullptr) {
            observer->member(report);
        }
        if (report.end == MemberEnd::STOPPED) {
            return ERROR_INTERRUPT;
        }

        // Always continue at the end of the member: a bzip2 stream that ends before its
        // packed size (trailing bytes, a second stream) leaves the file short of the next
        // header, and the files behind it would be lost. In a sound archive the copy has
        // ended exactly there already.
        if (chain.seek() != 0) {
            return ARCERR_SEEK;
        }
    }
    return 0;
}

bool TLArchive::copyStored(const FileHeader& file, ExtractObserver* observer,
                           MemberReport& report) {
    auto* buffer = static_cast<char*>(std::malloc(CHUNK_SIZE));
    if (buffer == nullptr) {
        report.end = MemberEnd::NO_MEMORY;
        return false;
    }
    bool ok = true;
    report.end = MemberEnd::WHOLE;
    MemberSource source(*file_, static_cast<uint32_t>(file.packedSize), buffer, CHUNK_SIZE);
    while (source.left() != 0) {
        if (stopped(observer)) {
            report.end = MemberEnd::STOPPED;
            ok = false;
            break;
        }
        const char* data = nullptr;
        errno = 0;
        int got = source.fill(&data);
        // Only the bytes that are there are written: an archive cut short ends the copy.
        if (got < 0) {
            report.end = MemberEnd::READ_FAILED;
            report.error = errno;
            ok = false;
            break;
        }
        if (got == 0) {
            report.end = MemberEnd::ARCHIVE_ENDS;
            ok = false;
            break;
        }
        if (!writeAll(outputFile, data, static_cast<unsigned int>(got))) {
            report.end = MemberEnd::WRITE_FAILED;
            report.error = errno;
            ok = false;
            break;
        }
        report.written += static_cast<uint64_t>(got);
    }
    std::free(buffer);
    return ok;
}

bool TLArchive::copyCompressed(const FileHeader& file, ExtractObserver* observer,
                               MemberReport& report) {
    // An empty member has no stream at all: no decompressor is needed.
    if (file.packedSize == 0) {
        report.end = MemberEnd::WHOLE;
        return true;
    }
    auto* input = static_cast<char*>(std::malloc(CHUNK_SIZE));
    auto* output = static_cast<char*>(std::malloc(CHUNK_SIZE));
    if (input == nullptr || output == nullptr) {
        std::free(input);
        std::free(output);
        report.end = MemberEnd::NO_MEMORY;
        return false;
    }
    MemberSource source(*file_, static_cast<uint32_t>(file.packedSize), input, CHUNK_SIZE);
    OutputSink sink(outputFile, output, observer);
    errno = 0;
    Bzip2Result result = decompressBzip2(source, sink);
    report.written = sink.written();
    // A stream whose packed bytes run out before its end counts as a successful copy with
    // the output so far, as does one the library finds damaged after giving some output;
    // neither member is whole.
    bool ok = result.status == bzip2::Status::Ok || result.status == bzip2::Status::CutShort;
    // Ok: the stream's own check values held.
    report.end = memberEndOf(result.status);
    if (result.status == bzip2::Status::CutShort && source.fileEnded()) {
        report.end = MemberEnd::ARCHIVE_ENDS;
    } else if (result.status == bzip2::Status::ReadFailed) {
        report.error = errno;
    } else if (result.status == bzip2::Status::WriteFailed) {
        if (sink.fault() == OutputSink::Fault::STOPPED) {
            report.end = MemberEnd::STOPPED;
        } else {
            report.error = sink.error();
        }
    }
    std::free(input);
    std::free(output);
    return ok;
}
