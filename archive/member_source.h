// A member's packed bytes as a source for the bzip2 decompression loop.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"
#include "bzip2/bzip2_decompress.h"

// The packed bytes of one member, read from an open file at its current position
// through the caller's buffer, at most `bufferSize` bytes at a time.
class MemberSource final : public Bzip2Source {
  public:
    // Called with the number of bytes each successful read took in.
    using CountFn = void (*)(void* context, uint64_t bytes);

    MemberSource(ArchiveFile& file, uint32_t packedSize, char* buffer, unsigned int bufferSize,
                 CountFn counted = nullptr, void* context = nullptr)
        : file_(file),
          remaining_(packedSize),
          buffer_(buffer),
          bufferSize_(bufferSize),
          counted_(counted),
          context_(context) {}

    // A file that ends before the packed size counts as the end of the member.
    int fill(const char** data) override;
    uint64_t left() const override { return remaining_; }
    // True when the file ended before the packed size was read.
    bool fileEnded() const { return fileEnded_; }

  private:
    ArchiveFile& file_;
    uint32_t remaining_;
    bool fileEnded_ = false;
    char* buffer_;
    unsigned int bufferSize_;
    CountFn counted_;
    void* context_;
};
