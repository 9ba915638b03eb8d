// The one bzip2 decompression loop: the reader's script, the extraction of a member and the
// tools' check of a member all run through it.
//
// Packed bytes come from a source and decompressed bytes go to a sink; both hand their own
// buffers to the loop, so it allocates nothing itself (the library's own state aside). They
// are the one source and sink of the bzip2 code: the tools' decoders and compressor take
// them too, with the helpers of bzip2_io.h for bytes in memory and bytes to copy.
#pragma once

#include <bzlib.h>

#include <cstdint>

// Where packed bytes come from.
class Bzip2Source {
  public:
    // Makes the next piece of packed bytes available at *data: their count, 0 when none are
    // left, -1 when a read fails.
    virtual int fill(const char** data) = 0;
    // Bytes not handed out yet; 0 once fill() has found the end. A source that cannot know
    // its length says 1 until then (the loop's `behind` is exact only for one that knows).
    virtual uint64_t left() const = 0;

  protected:
    ~Bzip2Source() = default;
};

// Where decompressed bytes go.
class Bzip2Sink {
  public:
    // The room for the next output (its size may be 0).
    virtual void room(char** data, unsigned int* size) = 0;
    // `size` bytes were put into the room; false ends the decompression.
    virtual bool took(unsigned int size) = 0;

  protected:
    ~Bzip2Sink() = default;
};

namespace bzip2 {

// How a bzip2 stream's decoding or encoding ended: the one vocabulary of the decompression
// loop, the block-parallel engine, the reader and the tools.
enum class Status {
    Ok,           // the stream is complete (decoding: `trailing` bytes may follow it)
    Damaged,      // libbz2 refuses the data: `bzError` (BZ_DATA_ERROR, BZ_DATA_ERROR_MAGIC)
    CutShort,     // the input ends inside the stream
    TooLarge,     // the output would pass the limit; exactly `limit` bytes were written
    ReadFailed,   // the source failed
    WriteFailed,  // the sink failed
    NoMemory,     // memory, a worker or libbz2's own set-up could not be had
    Internal,     // libbz2 did not write what it writes (no stream ends that way)
};

}  // namespace bzip2

// The loop's own endings: Ok (the stream's end was found), CutShort (the packed bytes ran
// out before it), Internal (packed bytes are left, but the library takes none and gives
// nothing), Damaged (the library's error, BZ_MEM_ERROR included), ReadFailed, WriteFailed
// (the sink refused its bytes), NoMemory (the library could not be set up).
struct Bzip2Result {
    bzip2::Status status;
    int error;          // the library's result for Damaged and NoMemory; else 0
    uint64_t produced;  // bytes handed to the sink
    uint64_t behind;    // Ok: packed bytes behind the end of the stream
    uint64_t consumed;  // Ok: packed bytes the stream took
};

// Where libbz2's working memory comes from, when not from its default allocation: the
// tools keep it per thread from one stream to the next (bzip2_io.h, keptMemory()).
struct Bzip2Allocator {
    void* (*alloc)(void* opaque, int items, int size);
    void (*free)(void* opaque, void* block);
};

// Decompresses from `source` to `sink` in the library's normal mode, its working memory from
// `allocator` (none: its default allocation), until the stream ends or one of the loop's
// other endings. The library is
// called until a call neither takes input nor gives output: with the source used up that is
// CutShort, else Internal. What it gives before it finds damage goes to the sink too.
Bzip2Result decompressBzip2(Bzip2Source& source, Bzip2Sink& sink,
                            const Bzip2Allocator* allocator = nullptr);

// libbz2's decompressor one call at a time, over the buffers the caller sets in `stream`
// (next_in, avail_in, next_out, avail_out): for the block-parallel decoder, which stops
// inside a block and goes on with it later. Ended when it goes.
class Bzip2Decoder {
  public:
    Bzip2Decoder();
    ~Bzip2Decoder() { end(); }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    // Sets libbz2 up, its working memory from `allocator` (none: its default allocation);
    // false when it cannot.
    bool start(const Bzip2Allocator* allocator = nullptr);
    // One call of libbz2: BZ_OK, BZ_STREAM_END or its error.
    int step();
    void end();

    bz_stream stream;

  private:
    bool started_ = false;
};
