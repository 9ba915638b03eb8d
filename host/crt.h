// The C library's handle-based file functions, as the archive reader and writer use them.
//
// Paths are OS/2 paths resolved like DosOpen's; handles are those of the file service, so a
// share mode taken here conflicts with one taken by DosOpen. Failures return -1 and set
// errno to the POSIX value that fits.
#pragma once

namespace crt {

// Open flags (combine one access value with any of the others).
enum : int {
    RDONLY = 0x0000,
    WRONLY = 0x0001,
    RDWR = 0x0002,
    APPEND = 0x0008,
    CREAT = 0x0100,
    TRUNC = 0x0200,
    EXCL = 0x0400,
    TEXT = 0x4000,
    BINARY = 0x8000,
};

// Share modes: what other openers are refused.
enum : int {
    DENYRW = 0x10,
    DENYWR = 0x20,
    DENYRD = 0x30,
    DENYNO = 0x40,
};

// Permission of a file that CREAT makes: without IWRITE it is created read-only. fstat gives
// the whole mode: the type (IFMT) and who may write (IWRITE the owner, IWGRP the group,
// IWOTH everyone else).
enum : int {
    IREAD = 0x0100,
    IWRITE = 0x0080,
    IWGRP = 0x0010,
    IWOTH = 0x0002,
    IFMT = 0xF000,
    IFREG = 0x8000,
};

// What fstat tells of an open file.
struct FileStatus {
    unsigned int mode;  // type and permission bits (IFMT, IWRITE, IWGRP, IWOTH, ...)
    unsigned int uid;   // the owner; getuid() for the caller's own, 0 for the system's
    long size;
};

enum : int {
    SEEK_FROM_BEGIN = 0,
    SEEK_FROM_CURRENT = 1,
    SEEK_FROM_END = 2,
};

// Only BINARY mode is supported: TEXT is refused with EINVAL.
int sopen(const char* path, int oflag, int shflag, int pmode = IREAD | IWRITE);
// Short counts at the end of the file; 0 at its end.
int read(int handle, void* buffer, unsigned int count);
int write(int handle, const void* buffer, unsigned int count);
long lseek(int handle, long offset, int origin);
long tell(int handle);
long filelength(int handle);
// The status of the file the handle has open (not of whatever its name leads to now).
int fstat(int handle, FileStatus* status);
// The user the program runs as, as fstat names owners.
unsigned int getuid();
int close(int handle);

}  // namespace crt
