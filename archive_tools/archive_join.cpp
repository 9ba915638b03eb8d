/*
 * Plans and writes a file made of a stub, an archive's two header copies and its otherwise
 * unchanged contents. plan() has findLayout() fix where the old header, body and trailer lie,
 * checks the pack table and chains, and leaves the moved table, the new extension and the padding
 * size in members. write() streams stub and archive through output_ from those members, so it
 * needs a plan() without fault before it and reuses plan()'s copy buffer. Since the checks come
 * first, an archive that cannot be moved is refused before any output is created.
 */
#include "archive_tools/archive_join.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_layout.h"
#include "archive/header_scan.h"

namespace {

// Copies of the stub and of the archive's body go through a buffer of this size.
constexpr size_t JOIN_CHUNK = 65536;

}  // namespace

// Sets front_, bodyStart_, limit_, behindAt_, header_ and ext_ either from a trailing copy or,
// without one, from a scan for a revision-3 header. Later code works with these members alone, so
// a new branch has to set all of them.
bool StubJoin::findLayout(Result& result) {
    ArchiveFile& file = *archive_.file();
    length_ = file.length();
    uint8_t trailing[ARCHIVE_TRAILER_SIZE] = {};
    long trailer = 0;
    if (readTrailingCopy(file, trailing, &trailer)) {
        if (archive_.header.revision != REVISION_TRAILING ||
            archive_.extHeader.extSize != static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE)) {
            result.fault = Fault::TRAILER_NOT_REWRITABLE;
            result.revision = archive_.header.revision;
            result.extSize = archive_.extHeader.extSize;
            return false;
        }
        front_ = archive_.extHeader.stubSize;
        // Compared below in two parts, bytes 0 to 3 and from byte 6 on, which leaves out the two
        // revision bytes. The range check comes first because front_ is a number read from the
        // file: the front copy has to end no later than the trailing one starts.
        uint8_t front[ARCHIVE_TRAILER_SIZE];
        // Both copies must agree but for the revision, or the stub size is not to be trusted.
        if (front_ < 0 || front_ > trailer - static_cast<long>(sizeof front) ||
            !readAt(file, front_, front, sizeof front) || std::memcmp(front, trailing, 4) != 0 ||
            std::memcmp(front + 6, trailing + 6, sizeof front - 6) != 0) {
            result.fault = Fault::NO_MATCHING_FRONT;
            result.front = front_;
            return false;
        }
        decodeArchiveHeader(trailing, header_);
        decodeArchiveExtHeader(trailing + ARCHIVE_HEADER_SIZE, ext_);
        hasExtension_ = true;
        bodyStart_ = scriptOffset(ext_);
        limit_ = trailer;
        behindAt_ = trailer + static_cast<long>(ARCHIVE_TRAILER_SIZE);
        return true;
    }
    if (archive_.header.revision != REVISION_FRONT) {
        result.fault = Fault::NO_TRAILER;
        result.revision = archive_.header.revision;
        return false;
    }
    // A revision-3 archive that the reader found by its scan: the first magic in the file.
    uint8_t bytes[ARCHIVE_HEADER_SIZE];
    if (scanForHeader(file, bytes, &front_) != 0 ||
        front_ > length_ - static_cast<long>(ARCHIVE_HEADER_SIZE)) {
        result.fault = Fault::HEADER_LOST;
        return false;
    }
    decodeArchiveHeader(bytes, header_);
    // Without an extension of its own the archive gets a zeroed one; plan() fills in the stub
    // size. limit_ and behindAt_ are both the file's end, so write() has nothing to copy after the
    // new trailing copy.
    ext_ = {};
    ext_.extSize = static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE);
    bodyStart_ = front_ + static_cast<long>(ARCHIVE_HEADER_SIZE);
    limit_ = length_;
    behindAt_ = length_;
    return true;
}

StubJoin::Result StubJoin::plan(uint64_t stubSize) {
    Result result;
    stubSize_ = stubSize;
    buffer_ = allocateBlock<uint8_t>(JOIN_CHUNK);
    if (buffer_ == nullptr) {
        result.fault = Fault::NO_MEMORY;
        return result;
    }
    if (!findLayout(result)) {
        return result;
    }
    ArchiveFile& file = *archive_.file();
    const ArchiveHeader& header = archive_.header;

    // The pack table, and the end of the last pack.
    tableAt_ = bodyStart_ + header.scriptPackedSize +
               (header.extDataSize > 0 ? static_cast<long>(header.extDataSize) : 0);
    size_t tableSize = PACK_HEADER_SIZE * static_cast<size_t>(header.packCount);
    tableEnd_ = tableAt_ + static_cast<long>(tableSize);
    table_ = allocateBlock<uint8_t>(tableSize);
    if (table_ == nullptr) {
        result.fault = Fault::NO_MEMORY;
        return result;
    }
    if (tableEnd_ > limit_ || !readAt(file, tableAt_, table_.get(), tableSize)) {
        result.fault = Fault::TABLE_BEYOND;
        return result;
    }
    // Starting at the table's end covers an archive without packs, and the maximum taken below
    // does not depend on the packs' order in the file.
    contentEnd_ = tableEnd_;
    size_t index = 0;
    for (auto it = archive_.packs.begin(); it != archive_.packs.end(); ++it, ++index) {
        const PackHeader& pack = *(*it)->record;
        // The table is rewritten where the reader found it, or not at all.
        PackHeader there;
        decodePackHeader(table_.get() + index * PACK_HEADER_SIZE, there);
        if (there.number != pack.number || there.fileCount != pack.fileCount ||
            there.position != pack.position) {
            result.fault = Fault::TABLE_ELSEWHERE;
            return result;
        }
        CheckedChain chain(file, pack);
        ChainMember member;
        // Stays 0 when the chain yields no member, which leaves contentEnd_ alone. next() returns
        // false at a break as well as at the end, so broken() is asked after the loop.
        long end = 0;
        while (chain.next(member)) {
            end = member.dataEnd();
        }
        if (chain.broken().fault != ChainFault::NONE) {
            result.fault = Fault::CHAIN_BROKEN;
            result.pack = &pack;
            result.chain = chain.broken();
            return result;
        }
        if (pack.position < tableEnd_ || end > limit_) {
            result.fault = Fault::PACK_OUTSIDE;
            result.pack = &pack;
            return result;
        }
        contentEnd_ = end > contentEnd_ ? end : contentEnd_;
    }
    // The padding in front of the trailing copy is made anew for the new offset; anything
    // else there is kept.
    for (long at = contentEnd_; at < limit_;) {
        size_t n = static_cast<size_t>(limit_ - at) < JOIN_CHUNK ? static_cast<size_t>(limit_ - at)
                                                                 : JOIN_CHUNK;
        if (!readAt(file, at, buffer_.get(), n)) {
            result.fault = Fault::ARCHIVE_UNREADABLE;
            return result;
        }
        bool zeros = true;
        for (size_t i = 0; i < n && zeros; i++) {
            zeros = buffer_.get()[i] == 0;
        }
        // A single nonzero byte makes the whole gap count as content: it is copied as it stands
        // and fresh padding follows it.
        if (!zeros) {
            contentEnd_ = limit_;
            break;
        }
        at += static_cast<long>(n);
    }

    // scriptOffset() takes the new body start from ext_, so the stub size is set first. Every pack
    // then moves by the same shift: with the body going from 1000 to 5000, a pack at 3000 is
    // entered at 7000. A smaller stub can give a negative shift.
    ext_.stubSize = static_cast<int32_t>(stubSize);
    long newBodyStart = scriptOffset(ext_);
    long shift = newBodyStart - bodyStart_;
    for (size_t i = 0; i < static_cast<size_t>(header.packCount); i++) {
        PackHeader pack;
        decodePackHeader(table_.get() + i * PACK_HEADER_SIZE, pack);
        long moved = static_cast<long>(pack.position) + shift;
        if (moved > ARCHIVE_SIZE_MAX) {
            result.fault = Fault::TOO_LARGE;
            return result;
        }
        pack.position = static_cast<int32_t>(moved);
        encodePackHeader(pack, table_.get() + i * PACK_HEADER_SIZE);
    }
    long end = newBodyStart + (contentEnd_ - bodyStart_);
    padding_ = trailerPadding(end);
    length_ = file.length();
    if (end + static_cast<long>(padding_ + ARCHIVE_TRAILER_SIZE) + (length_ - behindAt_) >
        ARCHIVE_SIZE_MAX) {
        result.fault = Fault::TOO_LARGE;
        return result;
    }
    return result;
}

// Fails alike for a read and a write; write() tells them apart by output_.step(). An empty range
// succeeds without touching either file.
bool StubJoin::copyRange(long from, long to) {
    while (from < to) {
        size_t n = static_cast<size_t>(to - from) < JOIN_CHUNK ? static_cast<size_t>(to - from)
                                                               : JOIN_CHUNK;
        if (!readAt(*archive_.file(), from, buffer_.get(), n) || !output_.put(buffer_.get(), n)) {
            return false;
        }
        from += static_cast<long>(n);
    }
    return true;
}

StubJoin::Result StubJoin::write(const char* stubPath, const char* outputPath) {
    Result result;
    FILE* stub = std::fopen(stubPath, "rb");
    if (stub == nullptr) {
        result.fault = Fault::STUB_UNOPENABLE;
        result.error = errno;
        return result;
    }
    bool ok = output_.create(outputPath);
    uint64_t copied = 0;
    while (ok) {
        size_t n = std::fread(buffer_.get(), 1, JOIN_CHUNK, stub);
        if (n == 0) {
            break;
        }
        copied += n;
        ok = output_.put(buffer_.get(), n);
    }
    // fread() returns 0 at the end and on an error, hence both tests. A stub of another size than
    // planned would make every pack position and the stub size in the headers wrong.
    bool stubRead = std::ferror(stub) == 0 && copied == stubSize_;
    std::fclose(stub);
    // A failed put also stops the count short, so with `ok` false the fault is left to the check
    // at the end.
    if (ok && !stubRead) {
        result.fault = Fault::STUB_CHANGED;
        return result;
    }

    // Both copies: the one the reader took, with the new stub size; 3 in front, 4 behind.
    uint8_t copy[ARCHIVE_TRAILER_SIZE];
    // The extension is encoded once and serves both copies; below, just the header part of the
    // buffer is encoded again with the other revision.
    encodeArchiveExtHeader(ext_, copy + ARCHIVE_HEADER_SIZE);
    header_.revision = REVISION_FRONT;
    encodeArchiveHeader(header_, copy);
    ok = ok && output_.put(copy, sizeof copy) && copyRange(bodyStart_, tableAt_) &&
         output_.put(table_.get(), static_cast<size_t>(tableEnd_ - tableAt_)) &&
         copyRange(tableEnd_, contentEnd_);
    header_.revision = REVISION_TRAILING;
    encodeArchiveHeader(header_, copy);
    ok = ok && output_.putZeros(padding_) && output_.put(copy, sizeof copy) &&
         copyRange(behindAt_, length_) && output_.commit(stubPath);
    if (!ok) {
        result.fault = output_.step() != ReplacingFile::Step::NONE ? Fault::OUTPUT_FAILED
                                                                   : Fault::COPY_UNREADABLE;
    }
    return result;
}
