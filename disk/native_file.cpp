#include "disk/native_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

int NativeFile::open(const std::string& path) {
    close();
    do {
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor_ < 0 && errno == EINTR);
    return descriptor_ < 0 ? errno : 0;
}

void NativeFile::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

int NativeFile::read(void* buffer, unsigned int size) {
    if (size > INT_MAX) {
        size = INT_MAX;
    }
    ssize_t got;
    do {
        got = ::read(descriptor_, buffer, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

long NativeFile::seek(long offset) {
    return static_cast<long>(::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET));
}

long NativeFile::tell() {
    return static_cast<long>(::lseek(descriptor_, 0, SEEK_CUR));
}

long NativeFile::length() {
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) {
        return -1;
    }
    return static_cast<long>(status.st_size);
}
