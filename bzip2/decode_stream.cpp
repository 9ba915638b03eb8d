/*
 * Walks a bzip2 stream held in memory as one bit position: the header's four bytes, then a marker
 * for each block or for the end. The block decoder takes the position behind a block's marker, its
 * output is drained into the sink, and only then are its check value compared and the position
 * moved to the block's end bit. The end marker's check value is compared with the one combined
 * over the blocks. A block left undecided ends the walk, and the in-memory entry point then starts
 * libbz2 from the first byte, telling it how much is already written.
 */
#include "bzip2/decode_stream.h"

#include <bzlib.h>

#include "bzip2/bzip2_blocks.h"

namespace bzip2 {

StreamDecodeResult decodeStream(const uint8_t* data, size_t size, Bzip2Sink& out, uint64_t limit,
                                BlockDecoder& decoder) {
    StreamDecodeResult outcome;
    DecodeResult& result = outcome.result;
    // Returns a copy of the outcome, so whatever was set before the call, such as `written` or
    // `undecided`, goes out with the failure.
    auto fail = [&](Status status, int bzError) {
        result.status = status;
        result.bzError = bzError;
        return outcome;
    };
    const uint64_t end = uint64_t{size} * 8;
    uint64_t pos = 0;
    // One byte's worth of bits, as libbz2 reads the markers: each byte is checked on its own.
    auto byteAt = [&](uint32_t& value) {
        // Blocks end at any bit, so `pos` need not be on a byte boundary, and up to seven bits can
        // be left over here.
        if (end - pos < 8) {
            return false;
        }
        value = static_cast<uint32_t>(readBits(data, pos, 8));
        pos += 8;
        return true;
    };
    static const uint8_t magic[3] = {'B', 'Z', 'h'};
    uint32_t byte;
    for (uint8_t expected : magic) {
        if (!byteAt(byte)) {
            return fail(Status::CutShort, 0);
        }
        if (byte != expected) {
            return fail(Status::Damaged, BZ_DATA_ERROR_MAGIC);
        }
    }
    if (!byteAt(byte)) {
        return fail(Status::CutShort, 0);
    }
    if (byte < '1' || byte > '9') {
        return fail(Status::Damaged, BZ_DATA_ERROR_MAGIC);
    }
    const int level = static_cast<int>(byte - '0');
    static const uint8_t blockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const uint8_t endMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    uint32_t combined = 0;
    for (;;) {
        if (!byteAt(byte)) {
            return fail(Status::CutShort, 0);
        }
        const uint8_t* expected;
        // The two markers differ in their first byte, so it alone settles which one the other five
        // must match.
        if (byte == blockMagic[0]) {
            expected = blockMagic;
        } else if (byte == endMagic[0]) {
            expected = endMagic;
        } else {
            return fail(Status::Damaged, BZ_DATA_ERROR);
        }
        for (int i = 1; i < 6; i++) {
            if (!byteAt(byte)) {
                return fail(Status::CutShort, 0);
            }
            if (byte != expected[i]) {
                return fail(Status::Damaged, BZ_DATA_ERROR);
            }
        }
        if (expected == endMagic) {
            uint32_t stored = 0;
            for (int i = 0; i < 4; i++) {
                if (!byteAt(byte)) {
                    return fail(Status::CutShort, 0);
                }
                stored = (stored << 8) | byte;
            }
            // A stream without blocks leaves `combined` at 0, so only a stored 0 passes.
            if (stored != combined) {
                return fail(Status::Damaged, BZ_DATA_ERROR);
            }
            result.status = Status::Ok;
            // Rounds up over the padding bits: an end at bit 113 consumes 15 bytes.
            result.consumed = (pos + 7) / 8;
            result.trailing = size - result.consumed;
            return outcome;
        }
        switch (decoder.decode(data, size, pos, end, level)) {
            case BlockStatus::Ok:
                break;
            case BlockStatus::Damaged:
                return fail(Status::Damaged, BZ_DATA_ERROR);
            case BlockStatus::CutShort:
                return fail(Status::CutShort, 0);
            case BlockStatus::Undecided:
                outcome.undecided = true;
                return fail(Status::Internal, 0);
            case BlockStatus::NoMemory:
                return fail(Status::NoMemory, 0);
        }
        // Straight into the sink's room.
        for (;;) {
            char* room = nullptr;
            unsigned int roomSize = 0;
            out.room(&room, &roomSize);
            if (room == nullptr || roomSize == 0) {
                return fail(Status::WriteFailed, 0);
            }
            size_t got = decoder.output(reinterpret_cast<uint8_t*>(room), roomSize);
            if (got == 0) {
                break;
            }
            // `written` never passes `limit`, so the subtraction cannot wrap. With a limit of 10,
            // 8 written and 5 got, 2 are still taken before TooLarge; output of exactly `limit`
            // bytes passes.
            bool over = got > limit - result.written;
            size_t take = over ? static_cast<size_t>(limit - result.written) : got;
            if (take != 0 && !out.took(static_cast<unsigned int>(take))) {
                return fail(Status::WriteFailed, 0);
            }
            result.written += take;
            if (over) {
                return fail(Status::TooLarge, 0);
            }
        }
        // The check value covers only bytes already drained, so a mismatch is found after the sink
        // has the block's bytes.
        if (decoder.crc() != decoder.storedCrc()) {
            return fail(Status::Damaged, BZ_DATA_ERROR);
        }
        // The rotation makes the order of blocks count; after one block the value is just that
        // block's own.
        combined = rotateLeft(combined, 1) ^ decoder.storedCrc();
        pos = decoder.endBit();
    }
}

DecodeResult decodeInMemory(const uint8_t* data, size_t size, Bzip2Sink& out, uint64_t limit) {
    StreamDecodeResult ours = decodeStream(data, size, out, limit, threadDecoder());
    // Failures are final here too: only an undecided block goes on to libbz2.
    if (!ours.undecided) {
        return ours.result;
    }
    // libbz2 writes the same bytes up to the block ours left: they are not written twice.
    MemorySource source(data, size);
    return decompressSequential(source, out, limit, ours.result.written);
}

}  // namespace bzip2
