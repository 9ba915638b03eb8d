#include "disk/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "disk/temporaries.h"

namespace {

// Temporary names tried beside the final path.
constexpr int TEMPORARY_NAMES = 100;

constexpr mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;

// The flusher is asked again after this many bytes.
constexpr size_t FLUSH_STEP = 2u << 20;
// The file's buffer.
constexpr size_t BUFFER_SIZE = 256u << 10;

// The rename is made durable as well; a directory that cannot be synced loses nothing that
// the rename has not already done.
void syncDirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    HeapBlock<char> directory;
    if (slash == nullptr) {
        directory = allocateBlock<char>(2);
        if (directory != nullptr) {
            std::strcpy(directory.get(), ".");
        }
    } else {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        directory = allocateBlock<char>(length + 1);
        if (directory != nullptr) {
            std::memcpy(directory.get(), path, length);
            directory.get()[length] = '\0';
        }
    }
    if (directory == nullptr) {
        return;
    }
    int handle = ::open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
    }
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N stands for;
// -1 for any other path. Written through that descriptor, whatever it is open on, the
// output goes where the shell sent it (appended with >>, say).
int descriptorOf(const char* path) {
    if (std::strcmp(path, "/dev/stdout") == 0) {
        return 1;
    }
    if (std::strcmp(path, "/dev/stderr") == 0) {
        return 2;
    }
    const char* number = nullptr;
    if (std::strncmp(path, "/dev/fd/", 8) == 0) {
        number = path + 8;
    } else if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
        number = path + 14;
    }
    if (number == nullptr || *number == '\0' || std::strlen(number) > 6) {
        return -1;
    }
    int value = 0;
    for (const char* c = number; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        value = value * 10 + (*c - '0');
    }
    return value;
}

}  // namespace

// A thread that flushes the file's data to the disk whenever asked, while the writer goes
// on: the disk's own write-back of megabytes takes as long as making them here.
class ReplacingFile::Flusher {
  public:
    explicit Flusher(int handle) : handle_(handle) {}
    ~Flusher() { stop(); }
    bool start() {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    void ask() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_ = true;
        }
        wake_.notify_one();
    }
    // Asks for no more flushes; one under way goes on.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
    }
    // Waits for a flush under way; the first error any flush met (an error is told once).
    int stop() {
        if (thread_.joinable()) {
            finish();
            thread_.join();
        }
        return error_;
    }

  private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return asked_ || stopping_; });
            if (stopping_) {
                return;
            }
            asked_ = false;
            lock.unlock();
            int rc = ::fdatasync(handle_);
            int error = rc != 0 ? errno : 0;
            lock.lock();
            if (error != 0 && error_ == 0) {
                error_ = error;
            }
        }
    }

    int handle_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool stopping_ = false;
    int error_ = 0;
};

bool ReplacingFile::stopFlusher() {
    if (flusher_ == nullptr) {
        return true;
    }
    int error = flusher_->stop();
    flusher_.reset();
    return error == 0 || fail(Step::FINISH, error);
}

ReplacingFile::ReplacingFile() = default;

ReplacingFile::~ReplacingFile() {
    flusher_.reset();  // before its file is closed
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!committed_ && !stream_ && step_ != Step::CREATE && step_ != Step::REFUSED &&
        temporary_ != nullptr) {
        std::remove(temporary_.get());
    }
    releaseTemporary(slot_);
}

bool ReplacingFile::fail(Step step, int error) {
    if (step_ == Step::NONE) {
        step_ = step;
        error_ = error;
    }
    return false;
}

bool ReplacingFile::create(const char* path) {
    size_t length = std::strlen(path);
    size_t room = length + 48;
    path_ = allocateBlock<char>(length + 1);
    temporary_ = allocateBlock<char>(room);
    if (path_ == nullptr || temporary_ == nullptr) {
        temporary_.reset();
        return fail(Step::CREATE, ENOMEM);
    }
    std::memcpy(path_.get(), path, length + 1);
    struct stat standing;
    if (::lstat(path, &standing) == 0) {
        if (S_ISREG(standing.st_mode)) {
            replacing_ = true;
            mode_ = standing.st_mode & 07777;
        } else {
            // A link is not replaced by a file; one to a device (/dev/stdout) is written.
            struct stat target;
            bool followed = ::stat(path, &target) == 0;
            if (S_ISLNK(standing.st_mode)) {
                descriptor_ = descriptorOf(path);
            }
            if (followed && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode) ||
                             (descriptor_ >= 0 && S_ISREG(target.st_mode)))) {
                std::memcpy(temporary_.get(), path, length + 1);
                file_ = std::tmpfile();
                if (file_ == nullptr) {
                    return fail(Step::CREATE, errno);
                }
                stream_ = true;
                bufferFile();
                return true;
            }
            standing_ = S_ISLNK(standing.st_mode)    ? "a symbolic link"
                        : S_ISDIR(standing.st_mode)  ? "a directory"
                        : S_ISBLK(standing.st_mode)  ? "a block device"
                        : S_ISSOCK(standing.st_mode) ? "a socket"
                                                     : "not a regular file";
            std::memcpy(temporary_.get(), path, length + 1);
            return fail(Step::REFUSED, EEXIST);
        }
    }
    for (int attempt = 0; attempt < TEMPORARY_NAMES; attempt++) {
        // A name of this process alone: a signal handler may remove it whatever happens.
        if (!uniqueTemporaryName(path, temporary_.get(), room)) {
            return fail(Step::CREATE, ENAMETOOLONG);
        }
        slot_ = claimTemporary(AT_FDCWD, temporary_.get());
        if (slot_ < 0) {
            return fail(Step::CREATE, EMFILE);
        }
        file_ = std::fopen(temporary_.get(), "wbx");
        int error = errno;
        temporaryCreated(slot_, file_ != nullptr);
        if (file_ != nullptr) {
            bufferFile();
            return true;
        }
        slot_ = -1;
        if (error != EEXIST) {
            return fail(Step::CREATE, error);
        }
    }
    namesTaken_ = true;
    return fail(Step::CREATE, EEXIST);
}

void ReplacingFile::bufferFile() {
    buffer_ = allocateBlock<char>(BUFFER_SIZE);
    if (buffer_ != nullptr && std::setvbuf(file_, buffer_.get(), _IOFBF, BUFFER_SIZE) != 0) {
        buffer_.reset();  // stdio's own buffer, then
    }
}

bool ReplacingFile::put(const void* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        return fail(Step::WRITE, errno);
    }
    position_ += static_cast<long>(size);
    end_ = position_ > end_ ? position_ : end_;
    unflushed_ += size;
    if (unflushed_ >= FLUSH_STEP && !stream_) {
        unflushed_ = 0;
        if (std::fflush(file_) != 0) {
            return fail(Step::WRITE, errno);
        }
        if (flusher_ == nullptr) {
            flusher_.reset(new (std::nothrow) Flusher(::fileno(file_)));
            if (flusher_ != nullptr && !flusher_->start()) {
                flusher_.reset();  // flushed at the end alone
            }
        }
        if (flusher_ != nullptr) {
            flusher_->ask();
        }
    }
    return true;
}

bool ReplacingFile::putZeros(size_t size) {
    static const uint8_t ZEROS[4096] = {};
    while (size > 0) {
        size_t n = size < sizeof ZEROS ? size : sizeof ZEROS;
        if (!put(ZEROS, n)) {
            return false;
        }
        size -= n;
    }
    return true;
}

bool ReplacingFile::seek(long offset, int origin) {
    if (std::fseek(file_, offset, origin) != 0) {
        return fail(Step::WRITE, errno);
    }
    position_ = origin == SEEK_SET   ? offset
                : origin == SEEK_CUR ? position_ + offset
                                     : end_ + offset;
    return true;
}

bool ReplacingFile::truncate(long size) {
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), size) != 0) {
        return fail(Step::WRITE, errno);
    }
    end_ = size;
    return seek(0, SEEK_END);
}

bool ReplacingFile::copyToStream() {
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
        return fail(Step::WRITE, errno);
    }
    int out = descriptor_ >= 0 ? ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0)
                               : ::open(path_.get(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        return fail(Step::WRITE, errno);
    }
    char buffer[65536];
    for (;;) {
        size_t got = std::fread(buffer, 1, sizeof buffer, file_);
        if (got == 0) {
            if (std::ferror(file_) != 0) {
                ::close(out);
                return fail(Step::WRITE, EIO);
            }
            break;
        }
        for (size_t done = 0; done < got;) {
            ssize_t n = ::write(out, buffer + done, got - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                int error = n < 0 ? errno : ENOSPC;
                ::close(out);
                return fail(Step::WRITE, error);
            }
            done += static_cast<size_t>(n);
        }
    }
    if (::close(out) != 0) {
        return fail(Step::FINISH, errno);
    }
    return true;
}

bool ReplacingFile::commit(const char* modeFrom) {
    if (std::fflush(file_) != 0) {
        return fail(Step::FINISH, errno);
    }
    if (stream_) {
        bool copied = copyToStream();
        std::fclose(file_);
        file_ = nullptr;
        committed_ = copied;
        return copied;
    }
    int handle = ::fileno(file_);
    struct stat from;
    struct stat own;
    if (::fstat(handle, &own) == 0) {
        mode_t mode = replacing_ ? static_cast<mode_t>(mode_) : own.st_mode & 07777;
        if (modeFrom != nullptr && ::stat(modeFrom, &from) == 0 &&
            (from.st_mode & EXECUTE_BITS) != 0) {
            // Execute where the file may be read, as the stub may be run.
            mode |= from.st_mode & EXECUTE_BITS & ((mode & 0444) >> 2);
        }
        if (mode != (own.st_mode & 07777)) {
            ::fchmod(handle, mode);
        }
    }
    // The last flush goes on beside a flush under way, and the file is whole on the disk
    // once both are done; an error either met fails the commit.
    if (flusher_ != nullptr) {
        flusher_->finish();
    }
    int synced = ::fsync(handle) == 0 ? 0 : errno;
    if (!stopFlusher()) {
        return false;
    }
    if (synced != 0) {
        return fail(Step::FINISH, synced);
    }
    FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
        return fail(Step::FINISH, errno);
    }
    if (std::rename(temporary_.get(), path_.get()) != 0) {
        return fail(Step::RENAME, errno);
    }
    committed_ = true;
    releaseTemporary(slot_);
    slot_ = -1;
    syncDirectoryOf(path_.get());
    return true;
}
