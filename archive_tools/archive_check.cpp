/*
 * Walks the record chain of a pack and decodes its members to judge them. CheckedChain yields a
 * member once its record and data are known to lie inside the file; MemberVerifier then seeks to
 * that data, runs it through a running check value and an optional sink, and returns a verdict.
 * Stored members are judged in the verifier itself, while bzip2 ones pass through CheckingSink and
 * bzip2MemberVerdict. The work shares one ArchiveFile and moves its position, so each step seeks
 * before it reads.
 */
#include "archive_tools/archive_check.h"

#include <bzlib.h>

#include <cstring>

namespace {

// Reads of the checks, at most this many bytes at a time.
constexpr unsigned int CHECK_CHUNK = 65536;

}  // namespace

// Loops because one read may return less than asked; a result of 0 or below before `size` bytes
// have arrived fails the whole call, leaving the buffer partly filled. Size 0 succeeds once the
// seek does.
bool readAt(ArchiveFile& file, long offset, void* buffer, size_t size) {
    if (file.seek(offset) != offset) {
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        unsigned int n = size < CHECK_CHUNK ? static_cast<unsigned int>(size) : CHECK_CHUNK;
        int got = file.read(bytes, n);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool readTrailingCopy(ArchiveFile& file, uint8_t copy[ARCHIVE_TRAILER_SIZE], long* offset) {
    *offset = trailingCopyOffset(file.length());
    // The order matters: a negative offset means there is no place for a copy and must stop the
    // test before the read, and the magic is looked at only after all the bytes have arrived.
    return *offset >= 0 && readAt(file, *offset, copy, ARCHIVE_TRAILER_SIZE) &&
           hasArchiveMagic(copy);
}

bool hasTrailingCopy(ArchiveFile& file) {
    uint8_t copy[ARCHIVE_TRAILER_SIZE];
    long offset = 0;
    return readTrailingCopy(file, copy, &offset);
}

CheckedChain::CheckedChain(ArchiveFile& file, const PackHeader& pack)
    : length_(file.length()), chain_(file, pack) {
    broken_.count = pack.fileCount;
}

// Always returns false so that next() can record and return in one statement. Pass `header` only
// after the terminator check: the length is then smaller than the name field, which leaves room
// for the zero.
bool CheckedChain::fail(ChainFault fault, const FileHeader* header) {
    broken_.fault = fault;
    if (header != nullptr) {
        size_t length = textFieldLength(header->name, sizeof header->name);
        std::memcpy(broken_.name, header->name, length);
        broken_.name[length] = '\0';
    }
    return false;
}

bool CheckedChain::next(ChainMember& member) {
    // The first fault is final: later calls return false without touching the file, and broken()
    // keeps describing the same record.
    if (!chain_.more() || broken_.fault != ChainFault::NONE) {
        return false;
    }
    // Noted before the record is read, so that whichever check fails below reports this record's
    // place.
    broken_.index = chain_.index();
    broken_.at = chain_.next();
    long at = chain_.next();
    // Subtracting from the length avoids adding to an offset taken from the archive, which could
    // overflow. A record that ends exactly at the end of the file passes.
    if (at < 0 || length_ < 0 || at > length_ - static_cast<long>(FILE_HEADER_SIZE)) {
        return fail(ChainFault::BEYOND_END);
    }
    if (chain_.seek() != 0 || chain_.read(member.header) != static_cast<int>(FILE_HEADER_SIZE)) {
        return fail(ChainFault::UNREADABLE);
    }
    if (member.header.magic != FILE_MAGIC) {
        return fail(ChainFault::NOT_A_RECORD);
    }
    if (textFieldLength(member.header.name, sizeof member.header.name) ==
        sizeof member.header.name) {
        return fail(ChainFault::NO_TERMINATOR);
    }
    member.at = at;
    member.dataStart = chain_.dataStart();
    if (member.header.packedSize < 0) {
        return fail(ChainFault::NEGATIVE_SIZE, &member.header);
    }
    // With a length of 1000, data starting at 900 and a packed size of 150, the data end at 1050
    // and `missing` is 50. Data ending exactly at 1000 pass.
    if (member.dataEnd() > length_) {
        broken_.missing = member.dataEnd() - length_;
        return fail(ChainFault::DATA_CUT_SHORT, &member.header);
    }
    return true;
}

const char* describeBzip2Error(int error) {
    switch (error) {
        case BZ_DATA_ERROR:
            return "data damaged";
        case BZ_DATA_ERROR_MAGIC:
            return "not bzip2 data";
        case BZ_MEM_ERROR:
            return "not enough memory to decompress";
        case BZ_UNEXPECTED_EOF:
            return "stream cut short";
        default:
            return "the decompressor failed";
    }
}

namespace {

// Decompressed bytes go into the check register and on to the member's sink, up to the
// member's size and one byte more, which is enough to tell that it runs past it.
class CheckingSink final : public Bzip2Sink {
  public:
    CheckingSink(char* buffer, uint64_t limit, MemberSink* sink)
        : buffer_(buffer), limit_(limit), sink_(sink) {}
    void room(char** data, unsigned int* size) override {
        *data = buffer_;
        // The extra byte keeps the room from reaching zero at the limit. For a limit of 100 the
        // first room is 101 bytes; after exactly 100 arrive, one byte is still offered, and only a
        // stream that runs too long fills it.
        uint64_t left = limit_ - taken + 1;
        *size = left < CHECK_CHUNK ? static_cast<unsigned int>(left) : CHECK_CHUNK;
    }
    // Cuts what arrived to the limit before counting it. With limit 100 and 101 bytes arriving,
    // 100 go into the register and the sink, `tooLong` is set and false ends the decoding. If the
    // surplus byte comes alone, `size` becomes 0 and the sink is not called.
    bool took(unsigned int size) override {
        uint64_t fits = limit_ - taken;
        if (size > fits) {
            tooLong = true;
            size = static_cast<unsigned int>(fits);
        }
        crc = archiveCrcUpdate(crc, buffer_, size);
        taken += size;
        if (sink_ != nullptr && size != 0 && !sink_->write(buffer_, size)) {
            sinkFailed = true;
            return false;
        }
        return !tooLong;
    }

    uint32_t crc = ARCHIVE_CRC_START;
    uint64_t taken = 0;
    bool tooLong = false;
    bool sinkFailed = false;

  private:
    char* buffer_;
    uint64_t limit_;
    MemberSink* sink_;
};

}  // namespace

// A failed allocation shows only in check(), as NO_MEMORY. The buffers and the file position are
// reused by every check(), so calls on one verifier must not overlap.
MemberVerifier::MemberVerifier(ArchiveFile& file, MemberSource::CountFn counted, void* context)
    : file_(file),
      counted_(counted),
      context_(context),
      input_(allocateBlock<char>(CHECK_CHUNK)),
      output_(allocateBlock<char>(CHECK_CHUNK)) {}

MemberVerdict MemberVerifier::check(const ChainMember& member, MemberSink* sink) {
    MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};
    const FileHeader& file = member.header;
    // Changes only the ending: a stored member that fails midway keeps the `produced` and `crc`
    // reached so far.
    auto failed = [&verdict](MemberEnd fault) {
        verdict.end = fault;
        return verdict;
    };
    if (input_ == nullptr || output_ == nullptr) {
        return failed(MemberEnd::NO_MEMORY);
    }
    if (file.method != METHOD_STORED && file.method != METHOD_BZIP2) {
        return failed(MemberEnd::BAD_METHOD);
    }
    // A stored member whose sizes differ is not copied at all.
    if (file.method == METHOD_STORED && file.packedSize != file.unpackedSize) {
        return failed(MemberEnd::STORED_SIZE);
    }
    if (file_.seek(member.dataStart) != member.dataStart) {
        return failed(MemberEnd::UNREACHABLE);
    }
    // The cast relies on a packed size that is not negative, which CheckedChain ensures for the
    // members it yields.
    MemberSource source(file_, static_cast<uint32_t>(file.packedSize), input_.get(), CHECK_CHUNK,
                        counted_, context_);
    if (file.method == METHOD_STORED) {
        while (source.left() != 0) {
            const char* data = nullptr;
            int got = source.fill(&data);
            if (got <= 0) {
                return failed(MemberEnd::READ_FAILED);
            }
            verdict.produced += static_cast<uint64_t>(got);
            verdict.crc = archiveCrcUpdate(verdict.crc, data, static_cast<size_t>(got));
            if (sink != nullptr && !sink->write(data, static_cast<size_t>(got))) {
                return failed(MemberEnd::WRITE_FAILED);
            }
        }
        judgeCheckValue(file, verdict);
        return verdict;
    }

    // An empty member has no stream at all.
    DecodeOutcome outcome;
    // Without packed bytes the defaults of `outcome` stand: status Ok, nothing produced. Such a
    // member is whole if its record says size 0, and a SIZE_MISMATCH if it says 5.
    if (source.left() != 0) {
        CheckingSink checking(output_.get(), static_cast<uint32_t>(file.unpackedSize), sink);
        Bzip2Result result = decompressBzip2(source, checking);
        // A sink that returns false looks like a failed write to the decoder, so `tooLong` has to
        // take precedence to tell an overrun from a target that refused the bytes.
        outcome.status = checking.tooLong ? bzip2::Status::TooLarge : bzip2::statusOf(result);
        outcome.bzError = result.status == bzip2::Status::Damaged ? result.error : 0;
        outcome.produced = checking.taken;
        outcome.behind = result.status == bzip2::Status::Ok ? result.behind : 0;
        outcome.crc = checking.crc;
    }
    return bzip2MemberVerdict(file, outcome);
}

// Only a whole stream reaches the size and check value tests; any other ending is returned as it
// is, since partial output would fail them anyway and hide the real cause.
MemberVerdict bzip2MemberVerdict(const FileHeader& file, const DecodeOutcome& outcome) {
    MemberVerdict verdict = {
        memberEndOf(outcome.status), 0, outcome.produced, 0, outcome.crc, false};
    switch (verdict.end) {
        case MemberEnd::WHOLE:
            verdict.behind = outcome.behind;
            break;
        case MemberEnd::DAMAGED:
            verdict.bzip2Error = outcome.bzError;
            return verdict;
        case MemberEnd::TOO_LONG:
            // Not decoded further: it gives more than its size, how much more is unknown.
            verdict.produced = outcome.produced + 1;
            return verdict;
        default:
            return verdict;
    }
    // Going through uint32_t first stops sign extension and matches the limit given to
    // CheckingSink: a field of -1 counts as 4294967295 in both places.
    if (verdict.produced != static_cast<uint64_t>(static_cast<uint32_t>(file.unpackedSize))) {
        verdict.end = MemberEnd::SIZE_MISMATCH;
    } else {
        judgeCheckValue(file, verdict);
    }
    return verdict;
}

void judgeCheckValue(const FileHeader& file, MemberVerdict& verdict) {
    if (file.crc == 0 || file.crc == verdict.crc) {
        return;
    }
    // A differing value in a bzip2 member of 900000 bytes is a CRC_MISMATCH; at 900001 only the
    // flag is set and `end` stays as it was. Stored members get no such allowance at any size.
    if (file.method == METHOD_BZIP2 && file.unpackedSize > CRC_CHECKED_UP_TO) {
        verdict.crcNotCarried = true;
    } else {
        verdict.end = MemberEnd::CRC_MISMATCH;
    }
}
