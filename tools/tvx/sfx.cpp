// tvx sfx: an executable and an archive joined into a self-extracting file.
//
// The archive's own bytes are kept; only what depends on where the archive starts changes:
// every pack position, the stub size in both header copies' extension, and the padding in
// front of the trailing copy. A revision-3 archive without extension and trailing copy gets
// both.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/crt.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

constexpr long LIMIT_32 = 0x7FFFFFFF;
constexpr long SCAN_LIMIT = 200000;  // the reader looks for a header this far into a file
constexpr size_t CHUNK = 65536;

uint32_t readLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLe32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void writeLe16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// Reads exactly `size` bytes at `offset` of the reader's file.
bool readAt(int handle, long offset, void* buffer, size_t size) {
    if (crt::lseek(handle, offset, crt::SEEK_FROM_BEGIN) != offset) {
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        unsigned int n = size < CHUNK ? static_cast<unsigned int>(size) : CHUNK;
        int got = crt::read(handle, bytes, n);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The output under a temporary name beside it, renamed over it once complete; removed
// when the output is not committed.
class Output {
  public:
    explicit Output(const std::string& path) : path_(path) {}
    ~Output() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!temporary_.empty()) {
            std::remove(temporary_.c_str());
        }
    }

    bool open() {
        for (int attempt = 0; attempt < 100; attempt++) {
            std::string name = path_ + ".partial" + std::to_string(attempt);
            file_ = std::fopen(name.c_str(), "wbx");
            if (file_ != nullptr) {
                temporary_ = name;
                return true;
            }
            if (errno != EEXIST) {
                return fail("cannot create " + name);
            }
        }
        return fail("cannot create a temporary file beside it");
    }

    bool put(const void* data, size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
            return fail("cannot write " + temporary_);
        }
        return true;
    }

    // Closes the file, gives it the executable bits of `modeFrom` and renames it.
    bool commit(const std::string& modeFrom) {
        FILE* file = file_;
        file_ = nullptr;
        if (std::fflush(file) != 0 || std::fclose(file) != 0) {
            return fail("cannot write " + temporary_);
        }
        std::error_code error;
        fs::perms exec = fs::status(modeFrom, error).permissions() &
                         (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        if (!error && exec != fs::perms::none) {
            fs::permissions(temporary_, exec, fs::perm_options::add, error);
        }
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
            return fail("cannot rename " + temporary_ + " to it");
        }
        temporary_.clear();
        return true;
    }

    const std::string& message() const { return message_; }

  private:
    bool fail(const std::string& what) {
        if (message_.empty()) {
            message_ = what + ": " + std::strerror(errno);
        }
        return false;
    }

    std::string path_;
    std::string temporary_;
    FILE* file_ = nullptr;
    std::string message_;
};

// Where the archive lies in its file, and the header copy the output repeats.
struct Layout {
    long front = 0;      // the front copy: everything before it is a stub
    long bodyStart = 0;  // the script, directly behind the front copy (and its extension)
    long limit = 0;      // where the trailing copy starts, or the end of the file
    long behindAt = 0;   // other data behind the trailing copy, up to the end of the file
    uint8_t header[ARCHIVE_TRAILER_SIZE] = {};  // the copy that the reader took
    bool hasExtension = false;
};

bool findLayout(const std::string& path, TLArchive& archive, Layout& layout) {
    int handle = archive.archiveFile;
    long length = crt::filelength(handle);
    long trailer = length - static_cast<long>(ARCHIVE_TRAILER_SIZE);
    uint8_t trailing[ARCHIVE_TRAILER_SIZE] = {};
    bool trailerFound = false;
    if (trailer >= 0) {
        trailer &= ~static_cast<long>(ARCHIVE_ALIGNMENT - 1);
        trailerFound =
            readAt(handle, trailer, trailing, sizeof trailing) && hasArchiveMagic(trailing);
    }
    if (trailerFound) {
        if (archive.header.revision != REVISION_TRAILING ||
            archive.extHeader.extSize != static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE)) {
            report(path,
                   "its trailing header copy has revision %d and an extension of %d bytes; "
                   "tvx rewrites only revision 4 with a 40-byte extension",
                   archive.header.revision, archive.extHeader.extSize);
            return false;
        }
        layout.front = archive.extHeader.stubSize;
        uint8_t front[ARCHIVE_TRAILER_SIZE];
        // Both copies must agree but for the revision, or the stub size is not to be trusted.
        if (layout.front < 0 || layout.front > trailer - static_cast<long>(sizeof front) ||
            !readAt(handle, layout.front, front, sizeof front) ||
            std::memcmp(front, trailing, 4) != 0 ||
            std::memcmp(front + 6, trailing + 6, sizeof front - 6) != 0) {
            report(path,
                   "no front header copy matching the trailing one at offset %ld (the "
                   "stub size): damaged archive",
                   layout.front);
            return false;
        }
        std::memcpy(layout.header, trailing, sizeof trailing);
        layout.hasExtension = true;
        layout.bodyStart = layout.front + static_cast<long>(ARCHIVE_TRAILER_SIZE);
        layout.limit = trailer;
        layout.behindAt = trailer + static_cast<long>(ARCHIVE_TRAILER_SIZE);
        return true;
    }
    if (archive.header.revision != REVISION_FRONT) {
        report(path,
               "a revision-%d header without a trailing copy: tvx cannot tell where the "
               "archive lies",
               archive.header.revision);
        return false;
    }
    // A revision-3 archive found by the reader's scan: the first magic in the file.
    long scan = length < SCAN_LIMIT + 3 ? length : SCAN_LIMIT + 3;
    std::vector<uint8_t> start(static_cast<size_t>(scan));
    if (!readAt(handle, 0, start.data(), start.size())) {
        report(path, "cannot be read");
        return false;
    }
    layout.front = -1;
    for (long at = 0; at + 4 <= scan && at < SCAN_LIMIT; at++) {
        if (hasArchiveMagic(start.data() + at)) {
            layout.front = at;
            break;
        }
    }
    if (layout.front < 0 || layout.front > length - static_cast<long>(ARCHIVE_HEADER_SIZE) ||
        !readAt(handle, layout.front, layout.header, ARCHIVE_HEADER_SIZE)) {
        report(path, "its header cannot be found again");
        return false;
    }
    layout.bodyStart = layout.front + static_cast<long>(ARCHIVE_HEADER_SIZE);
    layout.limit = length;
    layout.behindAt = length;
    return true;
}

bool copyRange(int handle, long from, long to, Output& out, std::vector<uint8_t>& buffer) {
    while (from < to) {
        size_t n = static_cast<size_t>(to - from) < buffer.size() ? static_cast<size_t>(to - from)
                                                                  : buffer.size();
        if (!readAt(handle, from, buffer.data(), n) || !out.put(buffer.data(), n)) {
            return false;
        }
        from += static_cast<long>(n);
    }
    return true;
}

}  // namespace

int runSfx(const std::string& stub, const std::string& archivePath, const std::string& output) {
    std::error_code error;
    fs::file_status stubStatus = fs::status(stub, error);
    if (!fs::is_regular_file(stubStatus)) {
        report(stub, fs::exists(stubStatus) ? "not a regular file" : "no such file");
        return EXIT_FAILED;
    }
    uintmax_t stubSize = fs::file_size(stub, error);
    if (error || stubSize > static_cast<uintmax_t>(LIMIT_32)) {
        report(stub, "too large for a stub");
        return EXIT_FAILED;
    }

    TLArchive archive;
    if (!openArchive(archivePath, archive)) {
        return EXIT_FAILED;
    }
    Layout layout;
    if (!findLayout(archivePath, archive, layout)) {
        return EXIT_FAILED;
    }
    int handle = archive.archiveFile;
    const ArchiveHeader& header = archive.header;

    // The pack table, and the end of the last pack.
    long tableAt = layout.bodyStart + header.scriptPackedSize +
                   (header.extDataSize > 0 ? static_cast<long>(header.extDataSize) : 0);
    size_t tableSize = PACK_HEADER_SIZE * static_cast<size_t>(header.packCount);
    long tableEnd = tableAt + static_cast<long>(tableSize);
    std::vector<uint8_t> table(tableSize);
    if (tableEnd > layout.limit || !readAt(handle, tableAt, table.data(), tableSize)) {
        report(archivePath, "its pack table runs beyond the archive: damaged archive");
        return EXIT_FAILED;
    }
    long contentEnd = tableEnd;
    std::vector<Member> members;
    size_t index = 0;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it, ++index) {
        const PackHeader& pack = *(*it)->record;
        // The table is rewritten where the reader found it, or not at all.
        PackHeader there;
        decodePackHeader(table.data() + index * PACK_HEADER_SIZE, there);
        if (there.number != pack.number || there.fileCount != pack.fileCount ||
            there.position != pack.position) {
            report(archivePath, "its pack table is not where its header puts it: damaged archive");
            return EXIT_FAILED;
        }
        std::string broken = readMembers(archive, pack, members);
        if (!broken.empty()) {
            report(archivePath, "%s, %s: damaged archive", packLabel(pack).c_str(), broken.c_str());
            return EXIT_FAILED;
        }
        long end = members.back().dataStart + members.back().header.packedSize;
        if (pack.position < tableEnd || end > layout.limit) {
            report(archivePath, "%s lies outside the archive's packs: damaged archive",
                   packLabel(pack).c_str());
            return EXIT_FAILED;
        }
        contentEnd = end > contentEnd ? end : contentEnd;
    }
    // The padding in front of the trailing copy is made anew for the new offset; anything
    // else there is kept.
    std::vector<uint8_t> buffer(CHUNK);
    for (long at = contentEnd; at < layout.limit;) {
        size_t n = static_cast<size_t>(layout.limit - at) < CHUNK
                       ? static_cast<size_t>(layout.limit - at)
                       : CHUNK;
        if (!readAt(handle, at, buffer.data(), n)) {
            report(archivePath, "cannot be read");
            return EXIT_FAILED;
        }
        bool zeros = true;
        for (size_t i = 0; i < n && zeros; i++) {
            zeros = buffer[i] == 0;
        }
        if (!zeros) {
            contentEnd = layout.limit;
            break;
        }
        at += static_cast<long>(n);
    }

    long newBodyStart = static_cast<long>(stubSize) + static_cast<long>(ARCHIVE_TRAILER_SIZE);
    long shift = newBodyStart - layout.bodyStart;
    for (size_t i = 0; i < static_cast<size_t>(header.packCount); i++) {
        uint8_t* position = table.data() + i * PACK_HEADER_SIZE + 4;
        long moved = static_cast<long>(static_cast<int32_t>(readLe32(position))) + shift;
        if (moved > LIMIT_32) {
            report(output, "would grow beyond 2 GB");
            return EXIT_FAILED;
        }
        writeLe32(position, static_cast<uint32_t>(moved));
    }
    long end = newBodyStart + (contentEnd - layout.bodyStart);
    size_t padding =
        (ARCHIVE_ALIGNMENT - static_cast<size_t>(end) % ARCHIVE_ALIGNMENT) % ARCHIVE_ALIGNMENT;
    long length = crt::filelength(handle);
    if (end + static_cast<long>(padding + ARCHIVE_TRAILER_SIZE) + (length - layout.behindAt) >
        LIMIT_32) {
        report(output, "would grow beyond 2 GB");
        return EXIT_FAILED;
    }

    // Both copies: the one the reader took, with the new stub size; 3 in front, 4 behind.
    uint8_t copy[ARCHIVE_TRAILER_SIZE];
    std::memcpy(copy, layout.header, sizeof copy);
    if (!layout.hasExtension) {
        std::memset(copy + ARCHIVE_HEADER_SIZE, 0, ARCHIVE_EXT_HEADER_SIZE);
        writeLe32(copy + ARCHIVE_HEADER_SIZE, static_cast<uint32_t>(ARCHIVE_EXT_HEADER_SIZE));
    }
    writeLe32(copy + ARCHIVE_HEADER_SIZE + 4, static_cast<uint32_t>(stubSize));

    if (layout.front != 0) {
        std::fprintf(stderr,
                     "tvx: %s: already self-extracting; its stub of %ld bytes is "
                     "replaced\n",
                     archivePath.c_str(), layout.front);
    }

    Output out(output);
    std::vector<uint8_t> stubBytes;
    FILE* stubFile = std::fopen(stub.c_str(), "rb");
    if (stubFile == nullptr) {
        report(stub, "%s", std::strerror(errno));
        return EXIT_FAILED;
    }
    bool ok = out.open();
    size_t copied = 0;
    while (ok) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), stubFile);
        if (n == 0) {
            break;
        }
        copied += n;
        ok = out.put(buffer.data(), n);
    }
    bool stubRead = std::ferror(stubFile) == 0 && copied == stubSize;
    std::fclose(stubFile);
    if (ok && !stubRead) {
        report(stub, "cannot be read (or changed while it was read)");
        return EXIT_FAILED;
    }
    static const uint8_t zeros[ARCHIVE_ALIGNMENT] = {};
    writeLe16(copy + 4, static_cast<uint16_t>(REVISION_FRONT));
    ok = ok && out.put(copy, sizeof copy);
    bool readOk = ok && copyRange(handle, layout.bodyStart, tableAt, out, buffer) &&
                  out.put(table.data(), table.size()) &&
                  copyRange(handle, tableEnd, contentEnd, out, buffer);
    writeLe16(copy + 4, static_cast<uint16_t>(REVISION_TRAILING));
    ok = readOk && out.put(zeros, padding) && out.put(copy, sizeof copy) &&
         copyRange(handle, layout.behindAt, length, out, buffer) && out.commit(stub);
    if (!ok) {
        report(output, "not written: %s",
               out.message().empty() ? "the archive cannot be read" : out.message().c_str());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
