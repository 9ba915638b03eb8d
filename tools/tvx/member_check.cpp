/*
 * Turns the verdict on one decoded archive member into printed words and a pass or fail. The
 * judging method keeps pointers to the pack and the member, then picks a message by the way
 * decoding ended. Failures and warnings share one printing routine, which puts the path, the pack
 * and the member's name in front. That routine dereferences the two pointers, so they must be set
 * before anything is said. A check value that does not match can be a failure or only a warning,
 * depending on who wrote the archive.
 */
#include "tools/tvx/member_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tvx {

// At most one failure is printed per call, since each one returns at once; the warning about bytes
// behind the stream can still precede it.
bool MemberCheck::judge(const PackHeader& pack, const ChainMember& member,
                        const MemberVerdict& verdict, const MemberFile* file) {
    // Its words only when there is something to say: most members pass.
    pack_ = &pack;
    member_ = &member;
    const FileHeader& header = member.header;
    // uint64_t is unsigned long on some platforms, while %llu needs unsigned long long.
    auto bytes = [](uint64_t count) { return static_cast<unsigned long long>(count); };
    // WHOLE and CRC_MISMATCH leave the switch instead of returning, so that bytes behind the
    // stream are mentioned before the check value is judged.
    switch (verdict.end) {
        case MemberEnd::WHOLE:
        case MemberEnd::CRC_MISMATCH:
            break;
        case MemberEnd::NO_MEMORY:
            return fail("not enough memory");
        case MemberEnd::BAD_METHOD:
            return fail("unknown compression method %d", header.method);
        case MemberEnd::UNREACHABLE:
            return fail("its data cannot be reached");
        case MemberEnd::READ_FAILED:
        case MemberEnd::ARCHIVE_ENDS:  // the reader's extraction only; never a verdict
            return fail("its data cannot be read (the archive ends before them)");
        case MemberEnd::STORED_SIZE:
            return fail("stored with %d bytes, but its size says %d", header.packedSize,
                        header.unpackedSize);
        case MemberEnd::NO_DECOMPRESSOR:
            return fail("the decompressor cannot be started (not enough memory)");
        case MemberEnd::DAMAGED:
            return fail("bzip2 data damaged (%s after %llu bytes)",
                        describeBzip2Error(verdict.bzip2Error), bytes(verdict.produced));
        case MemberEnd::STALLED:
            return fail("bzip2 data damaged: the stream makes no progress");
        case MemberEnd::STREAM_CUT_SHORT:
            return fail("bzip2 stream cut short after %llu bytes", bytes(verdict.produced));
        case MemberEnd::SIZE_MISMATCH:
            return fail("decompresses to %llu bytes, but its size says %d", bytes(verdict.produced),
                        header.unpackedSize);
        case MemberEnd::TOO_LONG:
            return fail("decompresses to more than its size of %d bytes: stopped there",
                        header.unpackedSize);
        case MemberEnd::WRITE_FAILED:
        case MemberEnd::NAME_REFUSED:  // the reader's extraction only; never a verdict
        case MemberEnd::NOT_CREATED:
        case MemberEnd::STOPPED:
            // Without a file there is no error number to ask for, so EIO supplies the text.
            return fail("cannot be written: %s",
                        std::strerror(file != nullptr ? file->error() : EIO));
    }
    if (verdict.behind != 0) {
        warnLine("%llu packed bytes behind the end of its bzip2 stream", bytes(verdict.behind));
    }
    if (verdict.end == MemberEnd::CRC_MISMATCH) {
        return fail("check value %08X does not match the data's CRC %08X", header.crc, verdict.crc);
    }
    // The same finding is a failure in an archive tvx wrote and a warning in others, where the
    // member still passes.
    if (verdict.crcNotCarried && ours_) {
        return fail("check value %08X does not match the data's CRC %08X", header.crc, verdict.crc);
    }
    if (verdict.crcNotCarried) {
        warnLine(
            "check value %08X is not the CRC %08X; archives leave none in files over %d "
            "bytes",
            header.crc, verdict.crc, CRC_CHECKED_UP_TO);
    }
    return true;
}

// The constant false lets judge report and return in one statement.
bool MemberCheck::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say(false, format, args);
    va_end(args);
    return false;
}

void MemberCheck::warnLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say(true, format, args);
    va_end(args);
}

// "tvx: PATH: pack N: NAME: [warning: ]..."
void MemberCheck::say(bool warning, const char* format, va_list args) {
    // vsnprintf cuts a longer message at 511 characters and still terminates it.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string subject = packLabel(*pack_) + ": " + memberName(*member_);
    if (warning) {
        // The finished text goes through "%s", so a percent sign in it is not read as a format
        // again.
        warn(path_ + ": " + subject, "%s", text);
    } else {
        report(path_, "%s: %s", subject.c_str(), text);
    }
}

}  // namespace tvx
