// A native file read through its descriptor, as the tools read archives: any path the
// kernel opens, whatever the OS/2 host's drive map says.
//
// Reads go through a buffer of READ_AHEAD bytes filled by positional reads: walking the
// records of thousands of small packs costs a copy each, not a seek and a read, and no
// call moves the descriptor's shared position. Larger reads go straight to the caller.
// Not for use from two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "archive/archive_file.h"

class NativeFile final : public ArchiveFile {
  public:
    static constexpr size_t READ_AHEAD = 64u << 10;

    NativeFile() = default;
    ~NativeFile() { close(); }
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    // Opens `path` for reading: 0, or errno.
    int open(const std::string& path);
    void close();
    int descriptor() const { return descriptor_; }

    int read(void* buffer, unsigned int size) override;
    long seek(long offset) override;
    long tell() override;
    long length() override;

  private:
    int readFrom(long offset, void* buffer, size_t size);

    int descriptor_ = -1;
    bool seekable_ = false;  // a pipe or a terminal is read as it comes, without the buffer
    long length_ = -1;       // of a regular file, once asked
    long position_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    long bufferStart_ = 0;  // the offset of buffer_[0]
    size_t buffered_ = 0;   // bytes of buffer_ that hold the file from bufferStart_
};
