/*
 * Drives libbz2's decompressor either in a loop between a source and a sink, or one call at a time
 * over buffers the caller sets. In the loop libbz2 works directly in the buffers the two ends
 * lend, and each pass refills, asks for room, decompresses, hands over the output and only then
 * looks for an ending. The stepwise form must be started before it is stepped.
 */
#include "bzip2/bzip2_decompress.h"

#include <bzlib.h>

#include <cstring>

Bzip2Result decompressBzip2(Bzip2Source& source, Bzip2Sink& sink, const Bzip2Allocator* allocator) {
    Bzip2Result result = {bzip2::Status::Ok, 0, 0, 0, 0};
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);  // the library's default allocation
    if (allocator != nullptr) {
        stream.bzalloc = allocator->alloc;
        stream.bzfree = allocator->free;
    }
    int init = BZ2_bzDecompressInit(&stream, 0, 0);
    if (init != BZ_OK) {
        result.status = bzip2::Status::NoMemory;
        result.error = init;
        return result;
    }
    for (;;) {
        // Refilled only once libbz2 has used up the last piece, since next_in still points into
        // the source's buffer until then. With the source empty the call is still made, because
        // libbz2 may hold output it has not given yet.
        if (stream.avail_in == 0 && source.left() != 0) {
            const char* data = nullptr;
            int got = source.fill(&data);
            if (got < 0) {
                result.status = bzip2::Status::ReadFailed;
                break;
            }
            stream.next_in = const_cast<char*>(data);
            stream.avail_in = static_cast<unsigned int>(got);
        }
        unsigned int inBefore = stream.avail_in;
        unsigned int room = 0;
        sink.room(&stream.next_out, &room);
        stream.avail_out = room;
        int rc = BZ2_bzDecompress(&stream);
        unsigned int produced = room - stream.avail_out;
        result.produced += produced;
        // Handed over before rc is examined, so bytes decoded ahead of damage, or by the call that
        // ends the stream, still reach the sink.
        if (produced != 0 && !sink.took(produced)) {
            result.status = bzip2::Status::WriteFailed;
            break;
        }
        if (rc < 0) {
            result.status = bzip2::Status::Damaged;
            result.error = rc;
            break;
        }
        if (rc == BZ_STREAM_END) {
            result.status = bzip2::Status::Ok;
            // With 30 bytes of the current piece unused and 50 not handed out yet, this gives 80.
            result.behind = stream.avail_in + static_cast<uint64_t>(source.left());
            result.consumed = (uint64_t{stream.total_in_hi32} << 32) | stream.total_in_lo32;
            break;
        }
        // Neither input taken nor output given: calling again would spin.
        if (produced == 0 && stream.avail_in == inBefore) {
            result.status = stream.avail_in == 0 && source.left() == 0 ? bzip2::Status::CutShort
                                                                       : bzip2::Status::Internal;
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return result;
}

Bzip2Decoder::Bzip2Decoder() {
    std::memset(&stream, 0, sizeof stream);
}

bool Bzip2Decoder::start(const Bzip2Allocator* allocator) {
    // Has to come before the memset, which would wipe the pointer to libbz2's state and leak it.
    end();
    std::memset(&stream, 0, sizeof stream);
    if (allocator != nullptr) {
        stream.bzalloc = allocator->alloc;
        stream.bzfree = allocator->free;
    }
    started_ = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    return started_;
}

int Bzip2Decoder::step() {
    return BZ2_bzDecompress(&stream);
}

void Bzip2Decoder::end() {
    // The flag lets the destructor follow an explicit end() without releasing the state twice.
    if (started_) {
        BZ2_bzDecompressEnd(&stream);
        started_ = false;
    }
}
