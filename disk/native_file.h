// A native file read through its descriptor, as the tools read archives: any path the
// kernel opens, whatever the OS/2 host's drive map says.
#pragma once

#include <string>

#include "archive/archive_file.h"

class NativeFile final : public ArchiveFile {
  public:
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
    int descriptor_ = -1;
};
