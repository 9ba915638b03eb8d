// A file written under a temporary name beside its final path, and put in its place only
// once it is complete: so a failure leaves nothing half written, and a file that stood at
// the path stays as it was until the rename replaces it in one step.
//
// Native paths; stdio and POSIX calls. Every call returns whether it worked; after a failure
// step() and error() say where and why (the errno of the first failure).
#pragma once

#include <cstddef>
#include <cstdio>

#include "archive/heap_block.h"

class ReplacingFile {
  public:
    enum class Step {
        NONE,
        CREATE,  // the temporary file cannot be created (namesTaken(): all 100 names tried exist)
        WRITE,   // a write or positioning fails
        FINISH,  // flushing it to the disk or closing it fails
        RENAME,  // it cannot be renamed over the final path
    };

    ReplacingFile() = default;
    // Closes the temporary file, and removes it unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates "PATH.PID-N.partial" (a name of this process; see uniqueTemporaryName), in the
    // directory of PATH so that the rename stays within one file system, and claims it for
    // removeTemporaries() until it is committed or removed.
    bool create(const char* path);

    bool put(const void* data, size_t size);
    bool putZeros(size_t size);
    // The current offset; -1 on failure.
    long tell();
    bool seek(long offset, int origin);
    // Cuts the file to `size` bytes and positions it at its end.
    bool truncate(long size);

    // Flushes the file to the disk, gives it the execute bits of the file at `modeFrom`
    // (when not null), closes it and renames it over the final path.
    bool commit(const char* modeFrom);

    // The temporary name (the last one tried when create failed); null when there was no
    // memory for it.
    const char* temporary() const { return temporary_.get(); }
    Step step() const { return step_; }
    int error() const { return error_; }
    bool namesTaken() const { return namesTaken_; }

  private:
    bool fail(Step step, int error);

    HeapBlock<char> path_;
    HeapBlock<char> temporary_;
    FILE* file_ = nullptr;
    bool committed_ = false;
    bool namesTaken_ = false;
    int slot_ = -1;  // claimTemporary
    Step step_ = Step::NONE;
    int error_ = 0;
};
