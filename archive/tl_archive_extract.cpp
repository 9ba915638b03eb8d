// TLArchive: extraction of one pack, streaming each member through fixed buffers.
#include <cstdlib>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "archive/bzip2_decompress.h"
#include "archive/tl_archive.h"
#include "host/crt.h"

namespace {

// Writes all `count` bytes; false when fewer were written.
bool writeAll(int handle, const void* data, unsigned int count) {
    return count == 0 || crt::write(handle, data, count) == static_cast<int>(count);
}

// The file being extracted, written through the output buffer.
class OutputSink final : public Bzip2Sink {
  public:
    OutputSink(int handle, char* buffer) : handle_(handle), buffer_(buffer) {}
    void room(char** data, unsigned int* size) override {
        *data = buffer_;
        *size = TLArchive::CHUNK_SIZE;
    }
    bool took(unsigned int size) override { return writeAll(handle_, buffer_, size); }

  private:
    int handle_;
    char* buffer_;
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

uint32_t TLArchive::extractPack(int16_t number) {
    const PackHeader* pack = findPack(number);
    if (pack == nullptr) {
        return ARCERR_NO_PACK;
    }
    PackChain chain(archiveFile, *pack);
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
        long dataStart = crt::tell(archiveFile);
        if (dataStart < 0) {
            return ARCERR_SEEK;
        }
        chain.dataAt(dataStart);

        char target[TARGET_PATH_MAX + 1];
        if (buildTargetPath(header, file, target)) {
            outputFile = crt::sopen(target, crt::RDWR | crt::BINARY | crt::CREAT | crt::TRUNC,
                                    crt::DENYWR, crt::IREAD | crt::IWRITE);
            if (outputFile >= 0) {
                if (file.method == METHOD_STORED) {
                    copyStored(file);
                } else {
                    copyCompressed(file);
                }
                crt::close(outputFile);
            }
            outputFile = -1;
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

bool TLArchive::copyStored(const FileHeader& file) {
    auto* buffer = static_cast<char*>(std::malloc(CHUNK_SIZE));
    if (buffer == nullptr) {
        return false;
    }
    bool ok = true;
    MemberSource source(archiveFile, static_cast<uint32_t>(file.packedSize), buffer, CHUNK_SIZE);
    while (source.left() != 0) {
        const char* data = nullptr;
        int got = source.fill(&data);
        // Only the bytes that are there are written: an archive cut short ends the copy.
        if (got <= 0 || !writeAll(outputFile, data, static_cast<unsigned int>(got))) {
            ok = false;
            break;
        }
    }
    std::free(buffer);
    return ok;
}

bool TLArchive::copyCompressed(const FileHeader& file) {
    auto* input = static_cast<char*>(std::malloc(CHUNK_SIZE));
    auto* output = static_cast<char*>(std::malloc(CHUNK_SIZE));
    if (input == nullptr || output == nullptr) {
        std::free(input);
        std::free(output);
        return false;
    }
    bool ok = true;
    // An empty member has no stream at all: no decompressor is needed.
    if (file.packedSize != 0) {
        MemberSource source(archiveFile, static_cast<uint32_t>(file.packedSize), input, CHUNK_SIZE);
        OutputSink sink(outputFile, output);
        // A stream whose packed bytes run out before its end counts as success with the
        // output so far; what the library gave before it found damage stays written.
        Bzip2End end = decompressBzip2(source, sink).end;
        ok = end == Bzip2End::STREAM_END || end == Bzip2End::INPUT_USED_UP;
    }
    std::free(input);
    std::free(output);
    return ok;
}
