#include "tools/tvx/member_check.h"

#include <bzlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/crt.h"

namespace tvx {
namespace {

constexpr unsigned int CHUNK = 65536;

}  // namespace

MemberCheck::MemberCheck(const std::string& path, int handle, Progress* progress)
    : path_(path), handle_(handle), progress_(progress), input_(CHUNK), output_(CHUNK) {}

bool MemberCheck::run(const PackHeader& pack, const Member& member) {
    subject_ = packLabel(pack) + ": " + member.name;
    const FileHeader& file = member.header;
    if (file.method != METHOD_STORED && file.method != METHOD_BZIP2) {
        return fail("unknown compression method %d", file.method);
    }
    if (crt::lseek(handle_, member.dataStart, crt::SEEK_FROM_BEGIN) != member.dataStart) {
        return fail("its data cannot be reached");
    }
    remaining_ = static_cast<uint32_t>(file.packedSize);
    if (file.method == METHOD_STORED) {
        return checkStored(file);
    }
    return checkCompressed(file);
}

bool MemberCheck::fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report(path_, "%s: %s", subject_.c_str(), text);
    return false;
}

// The next chunk of packed data; 0 at its end, -1 when the read fails.
int MemberCheck::readChunk() {
    unsigned int n = remaining_ < CHUNK ? remaining_ : CHUNK;
    if (n == 0) {
        return 0;
    }
    int got = crt::read(handle_, input_.data(), n);
    if (got > 0) {
        remaining_ -= static_cast<uint32_t>(got);
        if (progress_ != nullptr) {
            progress_->add(static_cast<uint64_t>(got));
        }
    }
    return got;
}

bool MemberCheck::checkStored(const FileHeader& file) {
    while (remaining_ != 0) {
        if (readChunk() <= 0) {
            return fail("its data cannot be read");
        }
    }
    if (file.packedSize != file.unpackedSize) {
        return fail("stored with %d bytes, but its size says %d", file.packedSize,
                    file.unpackedSize);
    }
    return true;
}

bool MemberCheck::checkCompressed(const FileHeader& file) {
    uint32_t crc = ARCHIVE_CRC_START;
    uint64_t produced = 0;
    uint64_t behind = 0;  // packed bytes behind the end of the stream
    // An empty member has no stream at all.
    if (remaining_ != 0) {
        bz_stream stream;
        std::memset(&stream, 0, sizeof stream);
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            return fail("the decompressor cannot be started");
        }
        bool ended = false;
        bool outputFull = false;  // the library may hold more output than it gave
        for (;;) {
            if (stream.avail_in == 0 && remaining_ != 0) {
                int got = readChunk();
                if (got < 0) {
                    BZ2_bzDecompressEnd(&stream);
                    return fail("its data cannot be read");
                }
                if (got == 0) {
                    remaining_ = 0;  // the file ends early
                }
                stream.next_in = reinterpret_cast<char*>(input_.data());
                stream.avail_in = static_cast<unsigned int>(got);
            }
            if (stream.avail_in == 0 && !outputFull) {
                break;  // the packed bytes are used up
            }
            stream.next_out = reinterpret_cast<char*>(output_.data());
            stream.avail_out = CHUNK;
            unsigned int inBefore = stream.avail_in;
            int result = BZ2_bzDecompress(&stream);
            size_t n = CHUNK - stream.avail_out;
            outputFull = stream.avail_out == 0;
            crc = archiveCrcUpdate(crc, output_.data(), n);
            produced += n;
            if (result < 0) {
                BZ2_bzDecompressEnd(&stream);
                return fail("damaged bzip2 data (bzip2 error %d after %llu bytes)", result,
                            static_cast<unsigned long long>(produced));
            }
            if (result == BZ_STREAM_END) {
                ended = true;
                behind = stream.avail_in + remaining_;
                break;
            }
            if (n == 0 && inBefore != 0 && stream.avail_in == inBefore) {
                BZ2_bzDecompressEnd(&stream);
                return fail("the bzip2 stream makes no progress");
            }
        }
        BZ2_bzDecompressEnd(&stream);
        if (!ended) {
            return fail("its bzip2 stream is cut short after %llu bytes",
                        static_cast<unsigned long long>(produced));
        }
    }
    if (produced != static_cast<uint64_t>(static_cast<uint32_t>(file.unpackedSize))) {
        return fail("decompresses to %llu bytes, but its size says %d",
                    static_cast<unsigned long long>(produced), file.unpackedSize);
    }
    if (behind != 0) {
        report(path_, "%s: warning: %llu packed bytes behind the end of its bzip2 stream",
               subject_.c_str(), static_cast<unsigned long long>(behind));
    }
    if (file.crc != 0 && file.crc != crc) {
        if (file.unpackedSize > CRC_CHECKED_UP_TO) {
            report(path_,
                   "%s: warning: check value %08X is not the CRC %08X; archives leave none in "
                   "files over %d bytes",
                   subject_.c_str(), file.crc, crc, CRC_CHECKED_UP_TO);
        } else {
            return fail("check value %08X does not match the data's CRC %08X", file.crc, crc);
        }
    }
    return true;
}

}  // namespace tvx
