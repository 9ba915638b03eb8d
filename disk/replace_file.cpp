#include "disk/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "disk/temporaries.h"

namespace {

// Temporary names tried beside the final path.
constexpr int TEMPORARY_NAMES = 100;

constexpr mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;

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

}  // namespace

ReplacingFile::~ReplacingFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!committed_ && step_ != Step::CREATE && temporary_ != nullptr) {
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

bool ReplacingFile::put(const void* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        return fail(Step::WRITE, errno);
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

long ReplacingFile::tell() {
    long at = std::ftell(file_);
    if (at < 0) {
        fail(Step::WRITE, errno);
    }
    return at;
}

bool ReplacingFile::seek(long offset, int origin) {
    if (std::fseek(file_, offset, origin) != 0) {
        return fail(Step::WRITE, errno);
    }
    return true;
}

bool ReplacingFile::truncate(long size) {
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), size) != 0) {
        return fail(Step::WRITE, errno);
    }
    return seek(0, SEEK_END);
}

bool ReplacingFile::commit(const char* modeFrom) {
    if (std::fflush(file_) != 0) {
        return fail(Step::FINISH, errno);
    }
    int handle = ::fileno(file_);
    struct stat from;
    struct stat own;
    if (modeFrom != nullptr && ::stat(modeFrom, &from) == 0 && (from.st_mode & EXECUTE_BITS) != 0 &&
        ::fstat(handle, &own) == 0) {
        ::fchmod(handle, (own.st_mode & 07777) | (from.st_mode & EXECUTE_BITS));
    }
    if (::fsync(handle) != 0) {
        return fail(Step::FINISH, errno);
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
