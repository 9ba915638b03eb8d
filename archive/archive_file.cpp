/*
 * Passes each call of the archive file interface on to the host's C-library layer, with one handle
 * that is -1 while no file is open.
 */
#include "archive/archive_file.h"

#include "host/crt.h"

bool CrtArchiveFile::open(const char* path) {
    // Opening a second file with the same object would otherwise lose the first handle.
    close();
    handle_ = crt::sopen(path, crt::RDONLY | crt::BINARY, crt::DENYWR);
    if (handle_ < 0) {
        handle_ = -1;
        return false;
    }
    return true;
}

void CrtArchiveFile::close() {
    if (handle_ >= 0) {
        crt::close(handle_);
        handle_ = -1;
    }
}

int CrtArchiveFile::read(void* buffer, unsigned int size) {
    return crt::read(handle_, buffer, size);
}

long CrtArchiveFile::seek(long offset) {
    return crt::lseek(handle_, offset, crt::SEEK_FROM_BEGIN);
}

long CrtArchiveFile::tell() {
    return crt::tell(handle_);
}

long CrtArchiveFile::length() {
    return crt::filelength(handle_);
}
