// tvx list, test and script: what an archive holds, and whether its files decompress.
#include <bzlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/crt.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/progress.h"

namespace tvx {
namespace {

// Real archives leave no check value in their largest bzip2 members, only one that a reader
// must not check; the line falls at one bzip2 block of the largest size. Above it a mismatch
// is a warning, at or below it a failure.
constexpr int32_t CRC_CHECKED_UP_TO = 900000;

// Size of the input and output buffers, and the most that one read or one decompressor call
// handles.
constexpr unsigned int CHUNK = 65536;

}  // namespace

// Prints the header's fields, then a table for each pack. A broken chain does not stop the
// listing: what was read of that pack is printed, the break is reported, the next pack follows,
// and only the exit status keeps the failure.
int runList(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    const ArchiveHeader& header = archive.header;
    std::printf("revision %d\n", header.revision);
    std::printf("stub size %d\n", archive.extHeader.stubSize);
    std::printf("script %u bytes packed, %u bytes unpacked\n", header.scriptPackedSize,
                header.scriptSize);
    std::printf("extended data %d bytes\n", header.extDataSize > 0 ? header.extDataSize : 0);
    size_t prefix = textFieldLength(header.pathPrefix, sizeof header.pathPrefix);
    if (prefix != 0) {
        // The precision bounds the output, so the field needs no terminating zero when the prefix
        // fills it.
        std::printf("path prefix %.*s\n", static_cast<int>(prefix), header.pathPrefix);
    }
    std::printf("packs %d\n", header.packCount);
    int status = 0;
    std::vector<Member> members;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        const PackHeader& pack = *(*it)->record;
        std::string broken = readMembers(archive, pack, members);
        // Summed in 64 bits, as a few large 32-bit sizes together would overflow an int.
        long long packed = 0;
        long long unpacked = 0;
        for (const Member& member : members) {
            packed += member.header.packedSize;
            unpacked += member.header.unpackedSize;
        }
        // The file count comes from the pack's header but the sums from the members read, so the
        // two can disagree when the chain is broken.
        std::printf("\n%s: %d files, %lld bytes packed, %lld bytes unpacked\n",
                    packLabel(pack).c_str(), pack.fileCount, packed, unpacked);
        std::printf("  %-8s %10s %10s  %s\n", "method", "packed", "unpacked", "name");
        for (const Member& member : members) {
            std::printf("  %-8s %10d %10d  %s\n", methodName(member.header.method).c_str(),
                        member.header.packedSize, member.header.unpackedSize, member.name.c_str());
        }
        if (!broken.empty()) {
            // Empties the buffered table first, so that the report comes after it even if it goes
            // to another stream.
            std::fflush(stdout);
            report(path, "%s, %s: damaged archive", packLabel(pack).c_str(), broken.c_str());
            status = EXIT_FAILED;
        }
    }
    return status;
}

int runScript(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    // An archive without a script is no failure: nothing is printed.
    if (archive.script == nullptr) {
        return 0;
    }
    // A stream shorter than scriptSize leaves zeros behind the text.
    size_t size = archive.header.scriptSize;
    // With scriptSize 10 and 7 bytes of text, size drops from 10 to 7. Zeros inside the text stay,
    // and a script of zeros alone ends at 0 and prints nothing.
    while (size > 0 && archive.script[size - 1] == '\0') {
        size--;
    }
    // fwrite may only fill the buffer; a full disk can show up as late as the flush, so both
    // results count.
    if (std::fwrite(archive.script, 1, size, stdout) != size || std::fflush(stdout) != 0) {
        report(path, "the script cannot be written to standard output");
        return EXIT_FAILED;
    }
    return 0;
}

namespace {

// Checks one member; prints its failures and warnings; true when it passes.
class MemberTest {
  public:
    // Keeps references to path and progress, which must outlive it. The two buffers are allocated
    // once and serve every member in turn.
    MemberTest(const std::string& path, int handle, Progress& progress)
        : path_(path), handle_(handle), progress_(progress), input_(CHUNK), output_(CHUNK) {}

    bool run(const PackHeader& pack, const Member& member) {
        subject_ = packLabel(pack) + ": " + member.name;
        const FileHeader& file = member.header;
        if (file.method != METHOD_STORED && file.method != METHOD_BZIP2) {
            return fail("unknown compression method %d", file.method);
        }
        // Seeks for each member, since one that failed halfway leaves the handle somewhere inside
        // its data.
        if (crt::lseek(handle_, member.dataStart, crt::SEEK_FROM_BEGIN) != member.dataStart) {
            return fail("its data cannot be reached");
        }
        remaining_ = static_cast<uint32_t>(file.packedSize);
        if (file.method == METHOD_STORED) {
            return testStored(file);
        }
        return testCompressed(file);
    }

  private:
    // Returns false every time, so that a check can report and leave in one statement. Text beyond
    // 511 characters is cut off. The format attribute counts the implicit this as argument 1.
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        report(path_, "%s: %s", subject_.c_str(), text);
        return false;
    }

    // The next chunk of packed data; 0 at its end, -1 when the read fails.
    int readChunk() {
        // Never asks for more than the member has left, so no read runs into what follows it:
        // 150000 packed bytes are asked for as 65536, 65536 and 18928.
        unsigned int n = remaining_ < CHUNK ? remaining_ : CHUNK;
        if (n == 0) {
            return 0;
        }
        int got = crt::read(handle_, input_.data(), n);
        // A short read is no error: only what came is subtracted, and the next call asks for the
        // rest.
        if (got > 0) {
            remaining_ -= static_cast<uint32_t>(got);
            progress_.add(static_cast<uint64_t>(got));
        }
        return got;
    }

    bool testStored(const FileHeader& file) {
        while (remaining_ != 0) {
            // Bytes are still due inside this loop, so a 0 here means that the file ended early
            // and fails like a read error.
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

    // Decodes the stream piece by piece into one buffer that is overwritten each round, keeping
    // just the running CRC and the byte count. Without packed bytes no stream is opened, and the
    // member passes the size check only if its unpacked size is 0 too.
    bool testCompressed(const FileHeader& file) {
        uint32_t crc = ARCHIVE_CRC_START;
        uint64_t produced = 0;
        bool ended = false;
        uint64_t behind = 0;  // packed bytes behind the end of the stream
        if (remaining_ != 0) {
            bz_stream stream;
            // Zeroed allocator fields make the library use malloc and free; they must be set
            // before the init call.
            std::memset(&stream, 0, sizeof stream);
            if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
                return fail("the decompressor cannot be started");
            }
            bool outputFull = false;  // the library may hold more output than it gave
            for (;;) {
                // Refills only when the decompressor has used up input_, since next_in still
                // points into it and a read would overwrite unread bytes.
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
                // With outputFull set the loop calls again even without input: a small packed
                // block can unpack to far more than 65536 bytes, and leaving here would report a
                // whole stream as cut short.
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
                    // With 200000 packed bytes and a stream ending at 60000, 5536 are left in the
                    // buffer and 134464 unread: 140000 behind.
                    behind = stream.avail_in + remaining_;
                    break;
                }
                // Input was offered, but nothing was taken or given, so another round would loop
                // forever. Calls without input, made to fetch held output, are exempt.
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
        // Going through uint32_t keeps a size above 2147483647, negative in the signed field, from
        // being sign-extended to 64 bits.
        if (produced != static_cast<uint64_t>(static_cast<uint32_t>(file.unpackedSize))) {
            return fail("decompresses to %llu bytes, but its size says %d",
                        static_cast<unsigned long long>(produced), file.unpackedSize);
        }
        if (behind != 0) {
            report(path_, "%s: warning: %llu packed bytes behind the end of its bzip2 stream",
                   subject_.c_str(), static_cast<unsigned long long>(behind));
        }
        // 0 counts as no check value at all.
        if (file.crc != 0 && file.crc != crc) {
            if (file.unpackedSize > CRC_CHECKED_UP_TO) {
                report(path_,
                       "%s: warning: check value %08X is not the CRC %08X; archives leave none "
                       "in files over %d bytes",
                       subject_.c_str(), file.crc, crc, CRC_CHECKED_UP_TO);
            } else {
                return fail("check value %08X does not match the data's CRC %08X", file.crc, crc);
            }
        }
        return true;
    }

    const std::string& path_;
    int handle_;
    Progress& progress_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    // Packed bytes of the current member not yet read from the handle; those waiting in input_ are
    // no longer counted.
    uint32_t remaining_ = 0;
    std::string subject_;
};

}  // namespace

// Reads every pack's chain before testing, because the progress display needs the total of packed
// bytes at its start. A failure does not end the run: each failed member and each broken chain
// adds one.
int runTest(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    struct Pack {
        const PackHeader* header;
        std::vector<Member> members;
        std::string broken;
    };
    std::vector<Pack> packs;
    uint64_t total = 0;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        Pack pack{(*it)->record, {}, {}};
        pack.broken = readMembers(archive, *pack.header, pack.members);
        for (const Member& member : pack.members) {
            total += static_cast<uint64_t>(member.header.packedSize);
        }
        packs.push_back(std::move(pack));
    }

    int failures = 0;
    int tested = 0;
    {
        // Lives only in this block, so it is destroyed before the closing message is printed.
        Progress progress("testing", total);
        MemberTest test(path, archive.archiveFile, progress);
        for (const Pack& pack : packs) {
            for (const Member& member : pack.members) {
                tested++;
                if (!test.run(*pack.header, member)) {
                    failures++;
                }
            }
            // The members read from a broken chain are tested first; the break then counts as one
            // more failure.
            if (!pack.broken.empty()) {
                report(path, "%s, %s: damaged archive", packLabel(*pack.header).c_str(),
                       pack.broken.c_str());
                failures++;
            }
        }
    }
    if (failures != 0) {
        report(path, "%d %s", failures, failures == 1 ? "failure" : "failures");
        return EXIT_FAILED;
    }
    std::printf("%s: %d %s in %zu %s tested, no errors\n", path.c_str(), tested,
                tested == 1 ? "file" : "files", packs.size(), packs.size() == 1 ? "pack" : "packs");
    return 0;
}

}  // namespace tvx
