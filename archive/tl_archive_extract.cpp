// TLArchive: extraction of one pack, streaming each member through fixed buffers.
#include <bzlib.h>

#include <cstdlib>
#include <cstring>

#include "archive/archive_errors.h"
#include "archive/target_path.h"
#include "archive/tl_archive.h"
#include "host/crt.h"

namespace {

// Builds prefix + name into `target` (TARGET_PATH_MAX + 1 bytes). False when the result is
// too long or would lead out of the directory of extraction, the prefix included: a prefix
// that starts at a root or names a drive would otherwise write anywhere.
bool buildTarget(const ArchiveHeader& header, const FileHeader& file, char* target) {
    size_t prefixLength = textFieldLength(header.pathPrefix, sizeof header.pathPrefix);
    size_t nameLength = textFieldLength(file.name, sizeof file.name);
    if (prefixLength + nameLength > TARGET_PATH_MAX) {
        return false;
    }
    std::memcpy(target, header.pathPrefix, prefixLength);
    std::memcpy(target + prefixLength, file.name, nameLength);
    target[prefixLength + nameLength] = '\0';
    return targetPathStaysInside(target);
}

// Writes all `count` bytes; false when fewer were written.
bool writeAll(int handle, const void* data, unsigned int count) {
    return count == 0 || crt::write(handle, data, count) == static_cast<int>(count);
}

}  // namespace

uint32_t TLArchive::extractPack(int16_t number) {
    const PackHeader* pack = nullptr;
    for (auto it = packs.begin(); it != packs.end(); ++it) {
        if ((*it)->record != nullptr && (*it)->record->number == number) {
            pack = (*it)->record;
            break;
        }
    }
    if (pack == nullptr) {
        return ARCERR_NO_PACK;
    }
    if (crt::lseek(archiveFile, pack->position, crt::SEEK_FROM_BEGIN) < 0) {
        return ARCERR_SEEK;
    }
    for (int i = 0; i < pack->fileCount; i++) {
        uint8_t bytes[FILE_HEADER_SIZE] = {};
        if (crt::read(archiveFile, bytes, FILE_HEADER_SIZE) <= 0) {
            return ARCERR_READ;
        }
        FileHeader file;
        decodeFileHeader(bytes, file);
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

        char target[TARGET_PATH_MAX + 1];
        if (buildTarget(header, file, target)) {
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
        if (crt::lseek(archiveFile, dataStart + file.packedSize, crt::SEEK_FROM_BEGIN) < 0) {
            return ARCERR_SEEK;
        }
    }
    return 0;
}

bool TLArchive::copyStored(const FileHeader& file) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(CHUNK_SIZE));
    if (buffer == nullptr) {
        return false;
    }
    bool ok = true;
    uint32_t remaining = static_cast<uint32_t>(file.packedSize);
    while (remaining != 0) {
        unsigned int n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        int got = crt::read(archiveFile, buffer, n);
        // Only the bytes that are there are written: an archive cut short ends the copy.
        if (got <= 0 || !writeAll(outputFile, buffer, static_cast<unsigned int>(got))) {
            ok = false;
            break;
        }
        remaining -= static_cast<uint32_t>(got);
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
    uint32_t remaining = static_cast<uint32_t>(file.packedSize);
    bool ok = true;
    // An empty member has no stream at all: no decompressor is needed.
    if (remaining != 0) {
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);  // the library's default allocation
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            std::free(input);
            std::free(output);
            return false;
        }
        for (;;) {
            if (stream.avail_in == 0 && remaining != 0) {
                unsigned int n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
                int got = crt::read(archiveFile, input, n);
                if (got < 0) {
                    ok = false;
                    break;
                }
                // An archive cut short: as if the packed bytes were used up.
                remaining = got == 0 ? 0 : remaining - static_cast<uint32_t>(got);
                stream.next_in = input;
                stream.avail_in = static_cast<unsigned int>(got);
            }
            unsigned int inBefore = stream.avail_in;
            stream.next_out = output;
            stream.avail_out = CHUNK_SIZE;
            int result = BZ2_bzDecompress(&stream);
            // What the library gave before it found damage is written too, so a damaged
            // file holds all that was decoded, wherever the buffers happened to end.
            unsigned int produced = CHUNK_SIZE - stream.avail_out;
            if (!writeAll(outputFile, output, produced) || result < 0) {
                ok = false;
                break;
            }
            if (result == BZ_STREAM_END) {
                break;
            }
            // BZ_OK with neither input taken nor output given: with the packed bytes used
            // up the stream ends here short of its end, which counts as success with the
            // output so far; with input left it is a stall. Either way calling again would
            // spin.
            if (produced == 0 && stream.avail_in == inBefore) {
                ok = stream.avail_in == 0 && remaining == 0;
                break;
            }
        }
        BZ2_bzDecompressEnd(&stream);
    }
    std::free(input);
    std::free(output);
    return ok;
}
