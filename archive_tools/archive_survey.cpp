/*
 * Finds out what a file holds of an archive, even a cut-short one, and whether a file is a stub.
 * surveyArchive() prefers the trailing header copy, otherwise scans for a front header that
 * credibleHeader() accepts, then looks for the stub mark before it and reads as many pack records
 * as the file yields. checkStub() judges a file by its path instead. Both share findMark(), which
 * takes its bytes from a callback so that either kind of file can feed it.
 */
#include "archive_tools/archive_survey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_layout.h"
#include "archive_tools/archive_check.h"

namespace {

constexpr size_t MARK_LENGTH = sizeof STUB_MARK - 1;
constexpr size_t SEARCH_CHUNK = 65536;

// Whether STUB_MARK occurs among the first `limit` bytes that `next` hands out.
template <class Read>
bool findMark(Read next, long limit) {
    static_assert(SEARCH_CHUNK > MARK_LENGTH);
    // Room for a full chunk behind the kept tail, which is shorter than the mark.
    HeapBlock<char> buffer = allocateBlock<char>(SEARCH_CHUNK + MARK_LENGTH);
    if (buffer == nullptr) {
        return false;
    }
    size_t kept = 0;  // the tail of the last chunk, where a mark may start
    long seen = 0;
    while (seen < limit) {
        size_t want = SEARCH_CHUNK;
        if (static_cast<long>(want) > limit - seen) {
            want = static_cast<size_t>(limit - seen);
        }
        long got = next(buffer.get() + kept, want);
        if (got <= 0) {
            break;
        }
        seen += got;
        size_t have = kept + static_cast<size_t>(got);
        if (memmem(buffer.get(), have, STUB_MARK, MARK_LENGTH) != nullptr) {
            return true;
        }
        // One byte less than the mark is carried over, so a mark cut by a chunk border is
        // completed by the next read. With the 42-byte mark 41 bytes stay: if a chunk ends in its
        // first 10, the next one supplies the other 32.
        kept = have < MARK_LENGTH - 1 ? have : MARK_LENGTH - 1;
        std::memmove(buffer.get(), buffer.get() + have - kept, kept);
    }
    return false;
}

// Whether a header at `at` is one the writer lays out: revision 3 or 4, and either the
// extension behind it names its own offset as the stub size, or it starts the file.
bool credibleHeader(ArchiveFile& file, long at, ArchiveSurvey& survey) {
    uint8_t bytes[ARCHIVE_TRAILER_SIZE] = {};
    if (!readAt(file, at, bytes, 4) || !hasArchiveMagic(bytes)) {
        return false;
    }
    long length = survey.length - at;
    size_t have =
        length < static_cast<long>(sizeof bytes) ? static_cast<size_t>(length) : sizeof bytes;
    // Asks for no more than the file holds; what is missing stays zero from the initialiser.
    readAt(file, at, bytes, have);
    ArchiveHeader header;
    ArchiveExtHeader ext;
    decodeArchiveHeader(bytes, header);
    decodeArchiveExtHeader(bytes + ARCHIVE_HEADER_SIZE, ext);
    if (header.revision != REVISION_FRONT && header.revision != REVISION_TRAILING) {
        return false;
    }
    // The self-reference weeds out chance matches of the magic: a header found at 40000 counts
    // only if its extension gives 40000 as the stub size. At offset 0 a header without such an
    // extension is accepted too.
    bool extension = have == sizeof bytes &&
                     ext.extSize == static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE) &&
                     ext.stubSize == at;
    if (!extension && at != 0) {
        return false;
    }
    survey.header = true;
    survey.headerAt = at;
    survey.headerWhole = have >= ARCHIVE_HEADER_SIZE;
    survey.fields = header;
    survey.extension = extension;
    survey.ext = extension ? ext : ArchiveExtHeader{};
    survey.scriptAt = at + static_cast<long>(extension ? sizeof bytes : ARCHIVE_HEADER_SIZE);
    return true;
}

}  // namespace

bool surveyArchive(ArchiveFile& file, ArchiveSurvey& survey) {
    survey = ArchiveSurvey();
    survey.length = file.length();
    if (survey.length < 0) {
        return false;
    }
    uint8_t copy[ARCHIVE_TRAILER_SIZE] = {};
    long at = 0;
    if (readTrailingCopy(file, copy, &at)) {
        survey.header = survey.trailer = survey.headerWhole = true;
        survey.headerAt = at;
        decodeArchiveHeader(copy, survey.fields);
        decodeArchiveExtHeader(copy + ARCHIVE_HEADER_SIZE, survey.ext);
        survey.extension = survey.fields.revision == REVISION_TRAILING;
        // The -1 makes the check before the pack table end the survey there, because the script's
        // place is taken from a revision-4 extension alone.
        survey.scriptAt = survey.extension ? scriptOffset(survey.ext) : -1;
    } else {
        // The front copy, wherever it is: a stub's own code may hold the magic before it.
        HeapBlock<char> buffer = allocateBlock<char>(SEARCH_CHUNK);
        if (buffer == nullptr) {
            return false;
        }
        for (long from = 0; !survey.header && from < survey.length;) {
            long want = survey.length - from;
            size_t size =
                want < static_cast<long>(SEARCH_CHUNK) ? static_cast<size_t>(want) : SEARCH_CHUNK;
            if (!readAt(file, from, buffer.get(), size)) {
                break;
            }
            for (size_t i = 0; i + 4 <= size && !survey.header; i++) {
                if (hasArchiveMagic(reinterpret_cast<uint8_t*>(buffer.get()) + i)) {
                    credibleHeader(file, from + static_cast<long>(i), survey);
                }
            }
            // Steps back 3 bytes so that a 4-byte magic across the border is seen whole: after a
            // full chunk at 0 the next starts at 65533. A rest of 3 bytes or fewer is stepped over
            // entirely, which ends the loop.
            from += static_cast<long>(size > 3 ? size - 3 : size);
        }
    }
    // The stub in front of the archive, or the whole file when it holds none.
    long stubEnd = survey.header ? survey.headerAt : survey.length;
    // The header search moved the file position, and findMark() reads on from where the file
    // stands.
    if (file.seek(0) == 0) {
        survey.stubMark = findMark(
            [&file](char* into, size_t size) {
                return static_cast<long>(file.read(into, static_cast<unsigned int>(size)));
            },
            stubEnd);
    }
    if (!survey.header || !survey.headerWhole || survey.scriptAt < 0) {
        return true;
    }
    const ArchiveHeader& header = survey.fields;
    survey.tableAt = survey.scriptAt + header.scriptPackedSize +
                     (header.extDataSize > 0 ? header.extDataSize : 0);
    int count = header.packCount > 0 ? header.packCount : 0;
    if (count == 0) {
        return true;
    }
    survey.table = allocateBlock<PackHeader>(sizeof(PackHeader) * static_cast<size_t>(count));
    if (survey.table == nullptr) {
        return false;
    }
    // Ends at the first record the file does not hold whole. The table has room for `count`
    // records, but just the first survey.packs of them are filled.
    for (int i = 0; i < count; i++) {
        uint8_t record[PACK_HEADER_SIZE];
        if (!readAt(file, survey.tableAt + static_cast<long>(PACK_HEADER_SIZE) * i, record,
                    sizeof record)) {
            break;
        }
        decodePackHeader(record, survey.table.get()[i]);
        survey.packs++;
    }
    return true;
}

StubKind checkStub(const char* path, int* error) {
    *error = 0;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *error = errno;
        return StubKind::UNREADABLE;
    }
    bool mark = findMark(
        [&file](char* into, size_t size) {
            size_t got = std::fread(into, 1, size, file);
            return got == 0 && std::ferror(file) != 0 ? -1L : static_cast<long>(got);
        },
        ARCHIVE_SIZE_MAX);
    // findMark() gives false for a failed read and for a missing mark alike, so the stream's error
    // flag has to tell the two apart.
    bool failed = std::ferror(file) != 0;
    // A trailing copy at its end: an archive is appended already.
    bool archive = false;
    if (mark && std::fseek(file, 0, SEEK_END) == 0) {
        long offset = trailingCopyOffset(std::ftell(file));
        uint8_t magic[4];
        archive = offset >= 0 && std::fseek(file, offset, SEEK_SET) == 0 &&
                  std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                  hasArchiveMagic(magic);
    }
    std::fclose(file);
    if (failed) {
        *error = EIO;
        return StubKind::UNREADABLE;
    }
    if (!mark) {
        return StubKind::NOT_A_STUB;
    }
    return archive ? StubKind::SELF_EXTRACTING : StubKind::STUB;
}
