/*
 * Serves reads from a descriptor at a position the object keeps itself. Opening decides whether
 * the descriptor can seek: if it can, small reads are copied from a read-ahead window and larger
 * ones bypass it; if not, each read goes straight to the descriptor, and seek and tell give -1.
 * Seeking only moves the kept position, so the next read decides whether the window still serves.
 */
#include "disk/native_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

int NativeFile::open(const std::string& path) {
    close();
    do {
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        return errno;
    }
    // The seek doubles as the test: it fails on a pipe, which has no offsets for pread.
    seekable_ = ::lseek(descriptor_, 0, SEEK_SET) == 0;
    return 0;
}

void NativeFile::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    // Forgetting the window and the length keeps a reopened object from serving the previous
    // file's bytes; the buffer's memory stays for reuse.
    seekable_ = false;
    length_ = -1;
    position_ = 0;
    bufferStart_ = 0;
    buffered_ = 0;
}

int NativeFile::readFrom(long offset, void* buffer, size_t size) {
    ssize_t got;
    do {
        got = ::pread(descriptor_, buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

int NativeFile::read(void* buffer, unsigned int size) {
    // The count is returned as an int, so a larger request is cut short.
    if (size > INT_MAX) {
        size = INT_MAX;
    }
    if (!seekable_) {
        ssize_t got;
        do {
            got = ::read(descriptor_, buffer, size);
        } while (got < 0 && errno == EINTR);
        return static_cast<int>(got);
    }
    // As much as the file holds of the request, as one read of the descriptor would give.
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    // With 65536 bytes buffered from 0, a read of 1000 at 65000 copies 536, refills at 65536 and
    // copies the other 464.
    while (done < size) {
        size_t want = size - done;
        bool inBuffer =
            position_ >= bufferStart_ && position_ < bufferStart_ + static_cast<long>(buffered_);
        if (!inBuffer) {
            if (buffer_ == nullptr && want < READ_AHEAD) {
                // Without the memory, unbuffered: slower, but the same bytes.
                buffer_.reset(new (std::nothrow) unsigned char[READ_AHEAD]);
            }
            if (want >= READ_AHEAD || buffer_ == nullptr) {
                int got = readFrom(position_, out + done, want);
                if (got <= 0) {
                    // Bytes already delivered outrank an error or the end; the next read tries
                    // again from position_.
                    return done != 0 ? static_cast<int>(done) : got;
                }
                position_ += got;
                done += static_cast<size_t>(got);
                continue;
            }
            // The window is emptied first, since a failed refill must not leave old bounds over
            // the buffer.
            buffered_ = 0;
            int got = readFrom(position_, buffer_.get(), READ_AHEAD);
            if (got <= 0) {
                return done != 0 ? static_cast<int>(done) : got;
            }
            bufferStart_ = position_;
            buffered_ = static_cast<size_t>(got);
        }
        size_t offset = static_cast<size_t>(position_ - bufferStart_);
        size_t n = buffered_ - offset < want ? buffered_ - offset : want;
        std::memcpy(out + done, buffer_.get() + offset, n);
        position_ += static_cast<long>(n);
        done += n;
    }
    return static_cast<int>(done);
}

long NativeFile::seek(long offset) {
    if (!seekable_ || offset < 0) {
        return -1;
    }
    position_ = offset;
    return offset;
}

long NativeFile::tell() {
    return seekable_ ? position_ : -1;
}

long NativeFile::length() {
    if (length_ >= 0) {
        return length_;
    }
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) {
        return -1;
    }
    // A regular file's length is taken once: the archive is read as it was when opened,
    // and each pack's walk asks for it again.
    if (seekable_ && S_ISREG(status.st_mode)) {
        length_ = static_cast<long>(status.st_size);
    }
    return static_cast<long>(status.st_size);
}
