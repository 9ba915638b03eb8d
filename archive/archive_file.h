// The file the archive code reads: a small interface, so that the stub reads through the
// host's C-library calls and the tools through a native descriptor, whatever the host's
// drive map says.
#pragma once

class ArchiveFile {
  public:
    // Up to `size` bytes from the current position into `buffer`: their count, 0 at the end
    // of the file, -1 when reading fails.
    virtual int read(void* buffer, unsigned int size) = 0;
    // Moves to `offset` from the start of the file: the new position, or -1.
    virtual long seek(long offset) = 0;
    // The current position, or -1.
    virtual long tell() = 0;
    // The length of the file in bytes, or -1.
    virtual long length() = 0;

  protected:
    ~ArchiveFile() = default;
};

// A file opened with the host's C-library calls (host/crt.h); what the stub reads.
class CrtArchiveFile final : public ArchiveFile {
  public:
    CrtArchiveFile() = default;
    ~CrtArchiveFile() { close(); }
    CrtArchiveFile(const CrtArchiveFile&) = delete;
    CrtArchiveFile& operator=(const CrtArchiveFile&) = delete;

    // Opens the file at `path` (an OS/2 path) for reading, denying write access to others.
    // False when it cannot.
    bool open(const char* path);
    void close();
    int handle() const { return handle_; }

    int read(void* buffer, unsigned int size) override;
    long seek(long offset) override;
    long tell() override;
    long length() override;

  private:
    int handle_ = -1;
};
