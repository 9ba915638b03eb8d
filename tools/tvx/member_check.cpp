#include "tools/tvx/member_check.h"

#include <cstdarg>
#include <cstdio>

namespace tvx {
namespace {

void countOn(void* progress, uint64_t bytes) {
    static_cast<Progress*>(progress)->add(bytes);
}

}  // namespace

MemberCheck::MemberCheck(const std::string& path, int handle, Progress* progress)
    : path_(path), verifier_(handle, progress != nullptr ? countOn : nullptr, progress) {}

bool MemberCheck::run(const PackHeader& pack, const ChainMember& member) {
    subject_ = packLabel(pack) + ": " + memberName(member);
    const FileHeader& file = member.header;
    MemberVerdict verdict = verifier_.check(member);
    auto bytes = [](uint64_t count) { return static_cast<unsigned long long>(count); };
    switch (verdict.fault) {
        case MemberFault::NONE:
        case MemberFault::CRC_MISMATCH:
            break;
        case MemberFault::NO_MEMORY:
            return fail("not enough memory");
        case MemberFault::BAD_METHOD:
            return fail("unknown compression method %d", file.method);
        case MemberFault::UNREACHABLE:
            return fail("its data cannot be reached");
        case MemberFault::UNREADABLE:
            return fail("its data cannot be read");
        case MemberFault::STORED_SIZE:
            return fail("stored with %d bytes, but its size says %d", file.packedSize,
                        file.unpackedSize);
        case MemberFault::NO_DECOMPRESSOR:
            return fail("the decompressor cannot be started");
        case MemberFault::DAMAGED:
            return fail("damaged bzip2 data (bzip2 error %d after %llu bytes)", verdict.bzip2Error,
                        bytes(verdict.produced));
        case MemberFault::STALLED:
            return fail("the bzip2 stream makes no progress");
        case MemberFault::CUT_SHORT:
            return fail("its bzip2 stream is cut short after %llu bytes", bytes(verdict.produced));
        case MemberFault::SIZE_MISMATCH:
            return fail("decompresses to %llu bytes, but its size says %d", bytes(verdict.produced),
                        file.unpackedSize);
    }
    if (verdict.behind != 0) {
        warn("%llu packed bytes behind the end of its bzip2 stream", bytes(verdict.behind));
    }
    if (verdict.fault == MemberFault::CRC_MISMATCH) {
        return fail("check value %08X does not match the data's CRC %08X", file.crc, verdict.crc);
    }
    if (verdict.crcNotCarried) {
        warn("check value %08X is not the CRC %08X; archives leave none in files over %d bytes",
             file.crc, verdict.crc, CRC_CHECKED_UP_TO);
    }
    return true;
}

bool MemberCheck::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("", format, args);
    va_end(args);
    return false;
}

void MemberCheck::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("warning: ", format, args);
    va_end(args);
}

// "tvx: PATH: pack N: NAME: KIND..."
void MemberCheck::say(const char* kind, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    report(path_, "%s: %s%s", subject_.c_str(), kind, text);
}

}  // namespace tvx
