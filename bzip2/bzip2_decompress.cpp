#include "bzip2/bzip2_decompress.h"

#include <bzlib.h>

#include <cstring>

Bzip2Result decompressBzip2(Bzip2Source& source, Bzip2Sink& sink) {
    Bzip2Result result = {Bzip2End::STREAM_END, 0, 0, 0, 0};
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);  // the library's default allocation
    int init = BZ2_bzDecompressInit(&stream, 0, 0);
    if (init != BZ_OK) {
        result.end = Bzip2End::INIT_FAILED;
        result.error = init;
        return result;
    }
    for (;;) {
        if (stream.avail_in == 0 && source.left() != 0) {
            const char* data = nullptr;
            int got = source.fill(&data);
            if (got < 0) {
                result.end = Bzip2End::READ_FAILED;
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
        if (produced != 0 && !sink.took(produced)) {
            result.end = Bzip2End::SINK_FAILED;
            break;
        }
        if (rc < 0) {
            result.end = Bzip2End::DATA_ERROR;
            result.error = rc;
            break;
        }
        if (rc == BZ_STREAM_END) {
            result.end = Bzip2End::STREAM_END;
            result.behind = stream.avail_in + static_cast<uint64_t>(source.left());
            result.consumed = (uint64_t{stream.total_in_hi32} << 32) | stream.total_in_lo32;
            break;
        }
        // Neither input taken nor output given: calling again would spin.
        if (produced == 0 && stream.avail_in == inBefore) {
            result.end = stream.avail_in == 0 && source.left() == 0 ? Bzip2End::INPUT_USED_UP
                                                                    : Bzip2End::STALLED;
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return result;
}

Bzip2Decoder::Bzip2Decoder() {
    std::memset(&stream, 0, sizeof stream);
}

bool Bzip2Decoder::start() {
    end();
    std::memset(&stream, 0, sizeof stream);
    started_ = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    return started_;
}

int Bzip2Decoder::step() {
    return BZ2_bzDecompress(&stream);
}

void Bzip2Decoder::end() {
    if (started_) {
        BZ2_bzDecompressEnd(&stream);
        started_ = false;
    }
}
