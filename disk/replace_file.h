// A file written under a temporary name beside its final path, and put in its place only
// once it is complete: so a failure leaves nothing half written, and a file that stood at
// the path stays as it was until the rename replaces it in one step, and the new file takes
// its mode.
//
// Only a regular file is replaced. A character device or a FIFO at the path (/dev/stdout,
// a pipe) is written, not replaced: the file goes into an unnamed temporary file
// (tmpfile(3), in /tmp) and is copied to it when complete; so is /dev/stdout (or /dev/fd/N)
// whatever it stands for, through the process's own descriptor. Anything else there (a
// directory, a symbolic link, a block device, a socket) is refused: nothing is created.
//
// Native paths; stdio and POSIX calls. Every call returns whether it worked; after a failure
// step() and error() say where and why (the errno of the first failure).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "foundation/heap_block.h"

class ReplacingFile {
  public:
    enum class Step {
        NONE,
        CREATE,   // the temporary file cannot be created (namesTaken(): all 100 names tried exist)
        REFUSED,  // what stands at the path is not a regular file, nor one to write into
                  // (standing() says what it is)
        WRITE,    // a write or positioning fails
        FINISH,   // flushing it to the disk or closing it fails
        RENAME,   // it cannot be renamed over the final path
    };

    ReplacingFile();
    // Closes the temporary file, and removes it unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates "PATH.PID-N.partial" (a name of this process; see uniqueTemporaryName), in the
    // directory of PATH so that the rename stays within one file system, and claims it for
    // removeTemporaries() until it is committed or removed. For a device or FIFO at PATH,
    // an unnamed temporary file instead.
    bool create(const char* path);

    bool put(const void* data, size_t size);
    bool putZeros(size_t size);
    // The current offset.
    long tell() const { return position_; }
    bool seek(long offset, int origin);
    // Cuts the file to `size` bytes and positions it at its end.
    bool truncate(long size);

    // Flushes the file to the disk, gives it the mode of the file it replaces and the execute
    // bits of the file at `modeFrom` (when not null), closes it and renames it over the final
    // path; or copies it to the device or FIFO at the path.
    bool commit(const char* modeFrom);

    // The temporary name (the last one tried when create failed; the path itself for a
    // device or FIFO); null when there was no memory for it.
    const char* temporary() const { return temporary_.get(); }
    // REFUSED: what stands at the path ("a directory", "a symbolic link", ...).
    const char* standing() const { return standing_; }
    // A device or FIFO at the path, written into rather than replaced.
    bool stream() const { return stream_; }
    Step step() const { return step_; }
    int error() const { return error_; }
    bool namesTaken() const { return namesTaken_; }

  private:
    bool fail(Step step, int error);
    bool copyToStream();

    HeapBlock<char> path_;
    HeapBlock<char> temporary_;
    FILE* file_ = nullptr;
    bool committed_ = false;
    bool namesTaken_ = false;
    bool stream_ = false;
    int descriptor_ = -1;     // the stream is this descriptor of the process (/dev/stdout)
    bool replacing_ = false;  // a regular file stands at the path; its mode is `mode_`
    unsigned mode_ = 0;
    const char* standing_ = "";
    int slot_ = -1;  // claimTemporary
    // Flushes the file to the disk on a thread of its own while it is written, so that the
    // flush before the rename finds little left; started once the file grows large.
    class Flusher;
    std::unique_ptr<Flusher> flusher_;
    bool stopFlusher();
    size_t unflushed_ = 0;  // bytes put since the flusher was last asked
    // Where the file stands and how long it is, kept here rather than asked of the system
    // for every member.
    long position_ = 0;
    long end_ = 0;
    // The file's buffer: larger than stdio's own, so that the many small members go out in
    // few writes.
    HeapBlock<char> buffer_;
    void bufferFile();
    Step step_ = Step::NONE;
    int error_ = 0;
};
