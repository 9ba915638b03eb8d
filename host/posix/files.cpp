// Files, handles, share modes, current drive and directory of the POSIX host (see files.h).
//
// Choices where the platform leaves room:
// - Handles count from 3 (0 to 2 being the standard handles elsewhere); at most 65536 are
//   open at once (ERROR_TOO_MANY_OPEN_FILES).
// - Only regular files are opened; a directory, device or pipe gives ERROR_ACCESS_DENIED.
// - An open that may create or replace the file never follows a symbolic link in the last
//   component (ERROR_ACCESS_DENIED), so a planted link cannot redirect the write.
// - Replacing needs write permission like a write: a read-only file is not replaced (5).
// - DosOpen reports ERROR_OPEN_FAILED both for a missing file without OPEN_ACTION_CREATE_IF_NEW
//   and for an existing one with OPEN_ACTION_FAIL_IF_EXISTS, as OS/2 does.
// - The crt functions never hand their descriptors to child processes; DosOpen's handles are
//   inherited unless OPEN_FLAGS_NOINHERIT is given or the open created the file.
// - A position beyond 4 GiB - 1 cannot be reported by DosSetFilePtr: ERROR_INVALID_PARAMETER,
//   the position unchanged. Sizes beyond that are given as 4 GiB - 1.
// - DosCreateDir makes a directory of mode 0700, private to the user whatever the umask;
//   an existing entry of the name, in any case, gives ERROR_ACCESS_DENIED (as OS/2 answers
//   for an existing directory), a missing directory on the way ERROR_PATH_NOT_FOUND.
// - DosDeleteDir never follows a symbolic link: a link, like a file, is ERROR_ACCESS_DENIED,
//   and so is a directory that is not empty; a missing one is ERROR_FILE_NOT_FOUND (missing
//   on the way: ERROR_PATH_NOT_FOUND); the current directory of any drive is
//   ERROR_CURRENT_DIRECTORY. Both trace "create-dir" and "delete-dir" with the path and rc.
#include "host/posix/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/crt.h"
#include "host/posix/defaults.h"
#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/trace.h"

namespace host::posix {
namespace {

constexpr ULONG FIRST_HANDLE = 3;
constexpr size_t MAX_HANDLES = 65536;

// Marker bytes of the share protocol: an open holds a shared lock on the markers of its own
// access and denials, and tests the markers of the others' before it takes them.
constexpr off_t MARKER_BASE = 0x7FFFFFFF00000000LL;
constexpr off_t HAVE_READ = MARKER_BASE + 0;
constexpr off_t HAVE_WRITE = MARKER_BASE + 1;
constexpr off_t DENY_READ = MARKER_BASE + 2;
constexpr off_t DENY_WRITE = MARKER_BASE + 3;

struct OpenFile {
    int fd = -1;
    bool canRead = false;
    bool canWrite = false;
    std::atomic<int> refs{1};
};

void release(OpenFile* file) {
    if (file != nullptr && file->refs.fetch_sub(1) == 1) {
        ::close(file->fd);  // ends the share locks with the open file description
        delete file;
    }
}

class HandleTable {
  public:
    APIRET add(OpenFile* file, ULONG& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i] == nullptr) {
                slots_[i] = file;
                handle = static_cast<ULONG>(i) + FIRST_HANDLE;
                return NO_ERROR;
            }
        }
        if (slots_.size() >= MAX_HANDLES) {
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        if (!allocating([&] { slots_.push_back(file); })) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        handle = static_cast<ULONG>(slots_.size() - 1) + FIRST_HANDLE;
        return NO_ERROR;
    }

    // The open file behind a handle with one more reference, or null.
    OpenFile* acquire(ULONG handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        OpenFile* file = lookup(handle);
        if (file != nullptr) {
            file->refs.fetch_add(1);
        }
        return file;
    }

    // Takes the handle out of the table; the caller releases the table's reference.
    OpenFile* remove(ULONG handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        OpenFile* file = lookup(handle);
        if (file != nullptr) {
            slots_[handle - FIRST_HANDLE] = nullptr;
        }
        return file;
    }

  private:
    OpenFile* lookup(ULONG handle) {
        if (handle < FIRST_HANDLE || handle - FIRST_HANDLE >= slots_.size()) {
            return nullptr;
        }
        return slots_[handle - FIRST_HANDLE];
    }

    std::mutex mutex_;
    std::vector<OpenFile*> slots_;
};

HandleTable& handles() {
    static HandleTable table;
    return table;
}

// A handle's reference for the length of one call.
class Held {
  public:
    explicit Held(ULONG handle) : file_(handles().acquire(handle)) {}
    ~Held() { release(file_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    OpenFile* operator->() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

  private:
    OpenFile* file_;
};

struct OpenRequest {
    ULONG existsAction = OPEN_ACTION_OPEN_IF_EXISTS;  // fail, open or replace
    bool createIfNew = false;
    bool read = false;
    bool write = false;
    bool denyRead = false;
    bool denyWrite = false;
    bool readOnlyFile = false;  // a created or replaced file gets no write permission
    bool inherit = false;
    bool append = false;
    bool writeThrough = false;
    off_t size = 0;  // of a created or replaced file
};

enum class Refusal { None, Missing, Exists };

bool lockedElsewhere(int fd, off_t marker) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = marker;
    probe.l_len = 1;
    if (retryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0) {
        return false;  // no locking on this file system: nothing to honour
    }
    return probe.l_type != F_UNLCK;
}

void holdMarker(int fd, off_t marker) {
    struct flock hold {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    hold.l_start = marker;
    hold.l_len = 1;
    // Fails only for a write-only descriptor (a file we may not read): its access is then
    // tested by others' denials but not announced.
    retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &hold); });
}

// Checks the share mode against every other open of the file and takes it. The whole-file
// flock is the guard that makes check and take one step among all openers; it does not
// interfere with the byte-range markers.
APIRET takeShare(int fd, bool read, bool write, bool holdWrite, bool denyRead, bool denyWrite) {
    bool guarded = retryOnEintr([&] { return ::flock(fd, LOCK_EX); }) == 0;
    APIRET rc = NO_ERROR;
    if ((read && lockedElsewhere(fd, DENY_READ)) || (write && lockedElsewhere(fd, DENY_WRITE)) ||
        (denyRead && lockedElsewhere(fd, HAVE_READ)) ||
        (denyWrite && lockedElsewhere(fd, HAVE_WRITE))) {
        rc = ERROR_SHARING_VIOLATION;
    } else {
        if (read) {
            holdMarker(fd, HAVE_READ);
        }
        if (holdWrite) {
            holdMarker(fd, HAVE_WRITE);
        }
        if (denyRead) {
            holdMarker(fd, DENY_READ);
        }
        if (denyWrite) {
            holdMarker(fd, DENY_WRITE);
        }
    }
    if (guarded) {
        ::flock(fd, LOCK_UN);
    }
    return rc;
}

void closeFd(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Permissions of a file the program makes: 0755 (0555 read-only) less the umask, which the
// kernel applies; a default ACL that grants group or others write is taken back.
APIRET fixCreatedMode(int fd, bool readOnly) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return errnoToApiret(errno);
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (readOnly) {
        wanted &= ~static_cast<mode_t>(S_IWUSR);
    }
    if (wanted != mode && ::fchmod(fd, wanted) != 0) {
        return errnoToApiret(errno);
    }
    return NO_ERROR;
}

APIRET openFile(PCSZ path, const OpenRequest& request, ULONG& handle, ULONG& action,
                Refusal& refusal) {
    refusal = Refusal::None;
    bool mayCreate = request.createIfNew || request.existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
    bool replace = request.existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
    // A few rounds against another process creating or removing the name meanwhile.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Resolution resolved;
        APIRET rc = resolveDetailed(path, Need::Parent, resolved);
        if (rc != NO_ERROR) {
            return rc;
        }
        // Relative to the directory the resolution opened: no second walk from the root.
        int at = resolved.at();
        const char* name = resolved.atName();
        int fd = -1;
        bool created = false;
        if (!resolved.path.exists) {
            if (!request.createIfNew) {
                refusal = Refusal::Missing;
                return ERROR_OPEN_FAILED;
            }
            int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                        (request.writeThrough ? O_DSYNC : 0);
            mode_t mode = request.readOnlyFile ? 0555 : 0755;
            fd = retryOnEintr([&] { return ::openat(at, name, flags, mode); });
            if (fd < 0) {
                if (errno == EEXIST) {
                    if (resolved.parent != nullptr) {
                        noteDoubt(resolved.parent);  // made by another meanwhile
                    }
                    continue;
                }
                return errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
            }
            created = true;
            if (resolved.parent != nullptr) {
                noteCreated(resolved.parent, resolved.leaf);
            }
            rc = fixCreatedMode(fd, request.readOnlyFile);
            if (rc != NO_ERROR) {
                closeFd(fd);
                return rc;
            }
        } else {
            if (request.existsAction == OPEN_ACTION_FAIL_IF_EXISTS) {
                refusal = Refusal::Exists;
                return ERROR_OPEN_FAILED;
            }
            bool needWrite = request.write || replace;
            // Readable whenever possible: the share markers are shared locks.
            int access = needWrite || !request.read ? O_RDWR : O_RDONLY;
            int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (mayCreate ? O_NOFOLLOW : 0) |
                        (request.writeThrough ? O_DSYNC : 0);
            fd = retryOnEintr([&] { return ::openat(at, name, flags | access); });
            if (fd < 0 && errno == EACCES && access == O_RDWR && !request.read) {
                fd = retryOnEintr([&] { return ::openat(at, name, flags | O_WRONLY); });
            }
            if (fd < 0) {
                if (errno != ENOENT) {
                    return errnoToApiret(errno);
                }
                struct stat link;
                if (::fstatat(at, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (resolved.parent != nullptr) {
                        noteDoubt(resolved.parent);
                    }
                    continue;  // removed meanwhile: look again
                }
                // A dangling symbolic link: nothing to open, and nothing is made through it.
                if (request.createIfNew) {
                    return ERROR_ACCESS_DENIED;
                }
                refusal = Refusal::Missing;
                return ERROR_OPEN_FAILED;
            }
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                rc = errnoToApiret(errno);
                closeFd(fd);
                return rc;
            }
            // Root may write anything: the read-only attribute is ours to enforce.
            if (!S_ISREG(st.st_mode) || (needWrite && (st.st_mode & S_IWUSR) == 0)) {
                closeFd(fd);
                return ERROR_ACCESS_DENIED;
            }
            int status = ::fcntl(fd, F_GETFL);
            if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
                rc = errnoToApiret(errno);
                closeFd(fd);
                return rc;
            }
        }

        rc = takeShare(fd, request.read, request.write || replace, request.write, request.denyRead,
                       request.denyWrite);
        if (rc == NO_ERROR && (created ? request.size > 0 : replace) &&
            retryOnEintr([&] { return ::ftruncate(fd, request.size); }) != 0) {
            rc = errnoToApiret(errno);
        }
        if (rc == NO_ERROR && replace && !created && request.readOnlyFile) {
            rc = fixCreatedMode(fd, true);
        }
        if (rc == NO_ERROR && request.append) {
            int status = ::fcntl(fd, F_GETFL);
            if (status == -1 || ::fcntl(fd, F_SETFL, status | O_APPEND) == -1) {
                rc = errnoToApiret(errno);
            }
        }
        if (rc == NO_ERROR && request.inherit && !created) {
            int fdFlags = ::fcntl(fd, F_GETFD);
            if (fdFlags == -1 || ::fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC) == -1) {
                rc = errnoToApiret(errno);
            }
        }
        if (rc != NO_ERROR) {
            closeFd(fd);
            return rc;
        }
        auto* file = new (std::nothrow) OpenFile;
        if (file == nullptr) {
            closeFd(fd);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        file->fd = fd;
        file->canRead = request.read;
        file->canWrite = request.write;
        rc = handles().add(file, handle);
        if (rc != NO_ERROR) {
            release(file);
            return rc;
        }
        action = created ? FILE_CREATED : (replace ? FILE_TRUNCATED : FILE_EXISTED);
        return NO_ERROR;
    }
    return ERROR_OPEN_FAILED;  // the name kept changing under us
}

APIRET decodeShare(ULONG share, OpenRequest& request) {
    switch (share) {
        case OPEN_SHARE_DENYREADWRITE:
            request.denyRead = request.denyWrite = true;
            return NO_ERROR;
        case OPEN_SHARE_DENYWRITE:
            request.denyWrite = true;
            return NO_ERROR;
        case OPEN_SHARE_DENYREAD:
            request.denyRead = true;
            return NO_ERROR;
        case OPEN_SHARE_DENYNONE:
            return NO_ERROR;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

APIRET readAll(int fd, void* buffer, size_t count, size_t& done) {
    done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = retryOnEintr([&] { return ::read(fd, bytes + done, count - done); });
        if (n < 0) {
            return done > 0 ? NO_ERROR : errnoToApiret(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return NO_ERROR;
}

APIRET writeAll(int fd, const void* buffer, size_t count, size_t& done) {
    if (writeFully(fd, buffer, count, done) || done > 0) {
        return NO_ERROR;  // what was written stays written; the caller sees the short count
    }
    return errnoToApiret(errno);
}

// Position for an origin of FILE_BEGIN, FILE_CURRENT or FILE_END (the crt's are the same).
APIRET seekTarget(int fd, long long offset, ULONG origin, long long& target) {
    long long base = 0;
    if (origin == FILE_CURRENT) {
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
            return errnoToApiret(errno);
        }
        base = at;
    } else if (origin == FILE_END) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            return errnoToApiret(errno);
        }
        base = st.st_size;
    } else if (origin != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    target = base + offset;
    return target < 0 ? ERROR_NEGATIVE_SEEK : NO_ERROR;
}

int failWith(int error) {
    errno = error;
    return -1;
}

ULONG clampUlong(long long value) {
    if (value < 0) {
        return 0;
    }
    return value > 0xFFFFFFFFLL ? 0xFFFFFFFFU : static_cast<ULONG>(value);
}

}  // namespace

void toOs2DateTime(time_t when, FDATE& date, FTIME& time) {
    struct tm local {};
    if (::localtime_r(&when, &local) == nullptr || local.tm_year < 80) {
        date.date = (1 << 5) | 1;  // 1980-01-01
        time.time = 0;
        return;
    }
    if (local.tm_year > 207) {
        date.date = static_cast<USHORT>((127 << 9) | (12 << 5) | 31);
        time.time = static_cast<USHORT>((23 << 11) | (59 << 5) | 29);
        return;
    }
    date.date = static_cast<USHORT>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
    int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
    time.time = static_cast<USHORT>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
}

time_t creationTime(int at, const char* name, const struct stat& st) {
    struct statx extended {};
    if (::statx(at, name, 0, STATX_BTIME, &extended) == 0 &&
        (extended.stx_mask & STATX_BTIME) != 0) {
        return static_cast<time_t>(extended.stx_btime.tv_sec);
    }
    return st.st_mtime;
}

ULONG os2Attributes(const struct stat& st, const char* name) {
    ULONG attributes = FILE_NORMAL;
    if ((st.st_mode & S_IWUSR) == 0) {
        attributes |= FILE_READONLY;
    }
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_DIRECTORY;
    }
    if (name != nullptr && name[0] == '.') {
        attributes |= FILE_HIDDEN;
    }
    return attributes;
}

// ---- DosOpen and friends ------------------------------------------------------------------

APIRET PosixFileService::DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
                                 ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
                                 PEAOP2 peaop2) {
    constexpr ULONG KNOWN_MODE_BITS = 0x0007 | 0x0070 | OPEN_FLAGS_NOINHERIT | 0x0300 |
                                      OPEN_FLAGS_NO_CACHE | OPEN_FLAGS_FAIL_ON_ERROR |
                                      OPEN_FLAGS_WRITE_THROUGH;
    constexpr ULONG KNOWN_ATTRIBUTES = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
    if (pszFileName == nullptr || phf == nullptr || peaop2 != nullptr ||
        (fsOpenFlags & ~0x00FFU) != 0 || (fsOpenMode & ~KNOWN_MODE_BITS) != 0 ||
        (ulAttribute & ~KNOWN_ATTRIBUTES) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenRequest request;
    request.existsAction = fsOpenFlags & 0x0F;
    ULONG newAction = fsOpenFlags & 0xF0;
    if (request.existsAction > OPEN_ACTION_REPLACE_IF_EXISTS ||
        (newAction != OPEN_ACTION_FAIL_IF_NEW && newAction != OPEN_ACTION_CREATE_IF_NEW) ||
        fsOpenFlags == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    request.createIfNew = newAction == OPEN_ACTION_CREATE_IF_NEW;
    switch (fsOpenMode & 0x07) {
        case OPEN_ACCESS_READONLY:
            request.read = true;
            break;
        case OPEN_ACCESS_WRITEONLY:
            request.write = true;
            break;
        case OPEN_ACCESS_READWRITE:
            request.read = request.write = true;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    APIRET rc = decodeShare(fsOpenMode & 0x70, request);
    if (rc != NO_ERROR) {
        return rc;
    }
    request.inherit = (fsOpenMode & OPEN_FLAGS_NOINHERIT) == 0;
    request.writeThrough = (fsOpenMode & OPEN_FLAGS_WRITE_THROUGH) != 0;
    request.readOnlyFile = (ulAttribute & FILE_READONLY) != 0;
    request.size = cbFile;
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        ULONG handle = 0;
        ULONG action = 0;
        Refusal refusal;
        rc = openFile(pszFileName, request, handle, action, refusal);
        if (rc == NO_ERROR) {
            *phf = handle;
            if (pulAction != nullptr) {
                *pulAction = action;
            }
        }
        return rc;
    });
}

APIRET PosixFileService::DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) {
    Held file(hFile);
    if (!file) {
        return ERROR_INVALID_HANDLE;
    }
    long long target = 0;
    APIRET rc = seekTarget(file->fd, ib, method, target);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (target > 0xFFFFFFFFLL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (::lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        return errnoToApiret(errno);
    }
    if (ibActual != nullptr) {
        *ibActual = static_cast<ULONG>(target);
    }
    return NO_ERROR;
}

APIRET PosixFileService::DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    Held file(hFile);
    if (!file) {
        return ERROR_INVALID_HANDLE;
    }
    if (!file->canRead) {
        return ERROR_ACCESS_DENIED;
    }
    size_t done = 0;
    APIRET rc = readAll(file->fd, pBuffer, cbRead, done);
    *pcbActual = static_cast<ULONG>(done);
    return rc;
}

APIRET PosixFileService::DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite,
                                  PULONG pcbActual) {
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    Held file(hFile);
    if (!file) {
        return ERROR_INVALID_HANDLE;
    }
    if (!file->canWrite) {
        return ERROR_ACCESS_DENIED;
    }
    size_t done = 0;
    APIRET rc = writeAll(file->fd, pBuffer, cbWrite, done);
    *pcbActual = static_cast<ULONG>(done);
    return rc;
}

APIRET PosixFileService::DosClose(HFILE hFile) {
    OpenFile* file = handles().remove(hFile);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    release(file);
    return NO_ERROR;
}

APIRET PosixFileService::DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                          ULONG cbInfoBuf) {
    if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYFULLNAME) {
        return ERROR_INVALID_LEVEL;
    }
    if (pszPathName == nullptr || pInfoBuf == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (ulInfoLevel == FIL_QUERYFULLNAME) {
        return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
            Resolution resolved;
            APIRET rc = resolveDetailed(pszPathName, Need::Parent, resolved);
            if (rc != NO_ERROR) {
                return rc;
            }
            const std::string& full = resolved.path.os2;
            if (full.size() + 1 > cbInfoBuf) {
                return ERROR_BUFFER_OVERFLOW;
            }
            std::memcpy(pInfoBuf, full.c_str(), full.size() + 1);
            return NO_ERROR;
        });
    }
    if (cbInfoBuf < sizeof(FILESTATUS3)) {
        return ERROR_BUFFER_OVERFLOW;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        Resolution resolved;
        APIRET rc = resolveDetailed(pszPathName, Need::Existing, resolved);
        if (rc != NO_ERROR) {
            return rc;
        }
        struct stat st;
        if (::fstatat(resolved.at(), resolved.atName(), &st, 0) != 0) {
            // A dangling symbolic link names nothing.
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToApiret(errno);
        }
        FILESTATUS3 status{};
        toOs2DateTime(creationTime(resolved.at(), resolved.atName(), st), status.fdateCreation,
                      status.ftimeCreation);
        toOs2DateTime(st.st_atime, status.fdateLastAccess, status.ftimeLastAccess);
        toOs2DateTime(st.st_mtime, status.fdateLastWrite, status.ftimeLastWrite);
        bool directory = S_ISDIR(st.st_mode);
        status.cbFile = directory ? 0 : clampUlong(st.st_size);
        status.cbFileAlloc = directory ? 0 : clampUlong(static_cast<long long>(st.st_blocks) * 512);
        const char* name =
            resolved.components.empty() ? nullptr : resolved.components.back().c_str();
        status.attrFile = os2Attributes(st, name);
        std::memcpy(pInfoBuf, &status, sizeof status);
        return NO_ERROR;
    });
}

APIRET PosixFileService::DosDelete(PCSZ pszFile) {
    APIRET rc = NO_ERROR;
    if (!allocating([&] {
            Resolution resolved;
            rc = pszFile == nullptr ? ERROR_INVALID_PARAMETER
                                    : resolveDetailed(pszFile, Need::Existing, resolved);
            if (rc == NO_ERROR) {
                int at = resolved.at();
                const char* name = resolved.atName();
                struct stat st;
                if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    rc = errnoToApiret(errno);
                } else if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
                    // A directory is no file; a read-only file stays, also for root.
                    rc = ERROR_ACCESS_DENIED;
                } else if (retryOnEintr([&] { return ::unlinkat(at, name, 0); }) != 0) {
                    rc = errnoToApiret(errno);
                } else if (resolved.parent != nullptr) {
                    noteRemoved(resolved.parent, resolved.leaf);
                }
            }
        })) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        traceEvent("delete", TraceFields().text("path", pszFile).unsignedNumber("rc", rc));
    } catch (...) {
        // The trace is best effort; the delete's result stands.
    }
    return rc;
}

namespace {

// Traces a change of the directory tree: the path as given and the result.
void traceChange(const char* event, PCSZ path, APIRET rc) {
    if (!traceEnabled()) {
        return;
    }
    allocating(
        [&] { traceEvent(event, TraceFields().text("path", path).unsignedNumber("rc", rc)); });
}

APIRET createDirectory(PCSZ path) {
    Resolution resolved;
    APIRET rc = resolveDetailed(path, Need::Parent, resolved);
    if (rc != NO_ERROR) {
        return rc;
    }
    // An entry of the name, in whatever case and of whatever kind, is never taken over: the
    // caller could not tell it from a directory of its own.
    if (resolved.components.empty() || resolved.path.exists) {
        return ERROR_ACCESS_DENIED;
    }
    int at = resolved.at();
    const char* name = resolved.atName();
    if (retryOnEintr([&] { return ::mkdirat(at, name, 0700); }) != 0) {
        int error = errno;
        if (error == EEXIST) {
            if (resolved.parent != nullptr) {
                noteDoubt(resolved.parent);  // made by another meanwhile
            }
            return ERROR_ACCESS_DENIED;
        }
        return error == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToApiret(error);
    }
    if (resolved.parent != nullptr) {
        noteCreated(resolved.parent, resolved.leaf);
    }
    // Private to the user whatever the umask took away: others may neither list nor enter
    // it, and the user can always write it.
    int fd = retryOnEintr(
        [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != 0700) {
            ::fchmod(fd, 0700);
        }
        ::close(fd);
    }
    return NO_ERROR;
}

APIRET deleteDirectory(PCSZ path) {
    Resolution resolved;
    APIRET rc = resolveDetailed(path, Need::Existing, resolved);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (resolved.components.empty()) {
        return ERROR_ACCESS_DENIED;  // a drive's root stays
    }
    int at = resolved.at();
    const char* name = resolved.atName();
    struct stat st;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToApiret(errno);
    }
    // A symbolic link is never followed: neither it nor what it leads to is removed.
    if (!S_ISDIR(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (isCurrentDirectory(st)) {
        return ERROR_CURRENT_DIRECTORY;
    }
    if (retryOnEintr([&] { return ::unlinkat(at, name, AT_REMOVEDIR); }) != 0) {
        int error = errno;
        // Not empty (ENOTEMPTY, or EEXIST on some file systems), or a mount point.
        return error == EEXIST ? ERROR_ACCESS_DENIED : errnoToApiret(error);
    }
    if (resolved.parent != nullptr) {
        noteRemoved(resolved.parent, resolved.leaf);
    }
    return NO_ERROR;
}

}  // namespace

APIRET PosixFileService::DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) {
    APIRET rc =
        pszDirName == nullptr || peaop2 != nullptr
            ? ERROR_INVALID_PARAMETER
            : allocating(ERROR_NOT_ENOUGH_MEMORY, [&] { return createDirectory(pszDirName); });
    traceChange("create-dir", pszDirName, rc);
    return rc;
}

APIRET PosixFileService::DosDeleteDir(PCSZ pszDir) {
    APIRET rc = pszDir == nullptr
                    ? ERROR_INVALID_PARAMETER
                    : allocating(ERROR_NOT_ENOUGH_MEMORY, [&] { return deleteDirectory(pszDir); });
    traceChange("delete-dir", pszDir, rc);
    return rc;
}

APIRET PosixFileService::DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    if (pdisknum == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *pdisknum = currentDrive();
    if (plogical != nullptr) {
        *plogical = mappedDrives();
    }
    return NO_ERROR;
}

APIRET PosixFileService::DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
    if (pcbBuf == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        std::string directory;
        APIRET rc = currentDirectory(disknum, directory);
        if (rc != NO_ERROR) {
            return rc;
        }
        ULONG needed = static_cast<ULONG>(directory.size() + 1);
        if (pBuf == nullptr || *pcbBuf < needed) {
            *pcbBuf = needed;
            return ERROR_BUFFER_OVERFLOW;
        }
        std::memcpy(pBuf, directory.c_str(), needed);
        return NO_ERROR;
    });
}

APIRET PosixFileService::DosSetDefaultDisk(ULONG disknum) {
    return setCurrentDrive(disknum);
}

APIRET PosixFileService::DosSetCurrentDir(PCSZ pszDir) {
    if (pszDir == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        Resolution resolved;
        APIRET rc = resolveDetailed(pszDir, Need::Existing, resolved);
        if (rc == ERROR_FILE_NOT_FOUND) {
            return ERROR_PATH_NOT_FOUND;
        }
        if (rc != NO_ERROR) {
            return rc;
        }
        struct stat st;
        if (::stat(resolved.path.native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return ERROR_PATH_NOT_FOUND;
        }
        return setCurrentDirectory(resolved);
    });
}

// ---- The C library's functions ------------------------------------------------------------

int PosixFileService::crtSopen(const char* path, int oflag, int shflag, int pmode) {
    constexpr int KNOWN_FLAGS = crt::WRONLY | crt::RDWR | crt::APPEND | crt::CREAT | crt::TRUNC |
                                crt::EXCL | crt::TEXT | crt::BINARY;
    if (path == nullptr || (oflag & ~KNOWN_FLAGS) != 0 || (oflag & crt::TEXT) != 0) {
        return failWith(EINVAL);
    }
    OpenRequest request;
    switch (oflag & 0x3) {
        case crt::RDONLY:
            request.read = true;
            break;
        case crt::WRONLY:
            request.write = true;
            break;
        case crt::RDWR:
            request.read = request.write = true;
            break;
        default:
            return failWith(EINVAL);
    }
    if (decodeShare(static_cast<ULONG>(shflag), request) != NO_ERROR) {
        return failWith(EINVAL);
    }
    bool create = (oflag & crt::CREAT) != 0;
    request.createIfNew = create;
    if (create && (oflag & crt::EXCL) != 0) {
        request.existsAction = OPEN_ACTION_FAIL_IF_EXISTS;
    } else if ((oflag & crt::TRUNC) != 0) {
        request.existsAction = OPEN_ACTION_REPLACE_IF_EXISTS;
    }
    request.append = (oflag & crt::APPEND) != 0;
    request.readOnlyFile = (pmode & crt::IWRITE) == 0;
    ULONG handle = 0;
    ULONG action = 0;
    Refusal refusal = Refusal::None;
    APIRET rc = allocating(ERROR_NOT_ENOUGH_MEMORY,
                           [&] { return openFile(path, request, handle, action, refusal); });
    if (rc != NO_ERROR) {
        // Memory running out gives ENOMEM (apiretToErrno).
        return failWith(refusal == Refusal::Exists ? EEXIST : apiretToErrno(rc));
    }
    return static_cast<int>(handle);
}

int PosixFileService::crtRead(int handle, void* buffer, unsigned int count) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file || !file->canRead) {
        return failWith(EBADF);
    }
    if (buffer == nullptr && count > 0) {
        return failWith(EINVAL);
    }
    size_t done = 0;
    APIRET rc = readAll(file->fd, buffer, count > INT_MAX ? INT_MAX : count, done);
    if (rc != NO_ERROR) {
        return failWith(apiretToErrno(rc));
    }
    return static_cast<int>(done);
}

int PosixFileService::crtWrite(int handle, const void* buffer, unsigned int count) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file || !file->canWrite) {
        return failWith(EBADF);
    }
    if (buffer == nullptr && count > 0) {
        return failWith(EINVAL);
    }
    size_t done = 0;
    errno = 0;
    APIRET rc = writeAll(file->fd, buffer, count > INT_MAX ? INT_MAX : count, done);
    // The native errno says more than the OS/2 number (EFBIG at a file-size limit is not
    // ENOSPC); a short count keeps it too.
    if (rc != NO_ERROR) {
        return failWith(errno != 0 ? errno : apiretToErrno(rc));
    }
    return static_cast<int>(done);
}

long PosixFileService::crtLseek(int handle, long offset, int origin) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file) {
        return failWith(EBADF);
    }
    if (origin < crt::SEEK_FROM_BEGIN || origin > crt::SEEK_FROM_END) {
        return failWith(EINVAL);
    }
    long long target = 0;
    APIRET rc = seekTarget(file->fd, offset, static_cast<ULONG>(origin), target);
    if (rc != NO_ERROR) {
        return failWith(apiretToErrno(rc));
    }
    off_t at = ::lseek(file->fd, static_cast<off_t>(target), SEEK_SET);
    if (at < 0) {
        return failWith(errno);
    }
    return static_cast<long>(at);
}

long PosixFileService::crtTell(int handle) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file) {
        return failWith(EBADF);
    }
    off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) {
        return failWith(errno);
    }
    return static_cast<long>(at);
}

long PosixFileService::crtFilelength(int handle) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file) {
        return failWith(EBADF);
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        return failWith(errno);
    }
    return static_cast<long>(st.st_size);
}

int PosixFileService::crtFstat(int handle, crt::FileStatus* status) {
    Held file(static_cast<ULONG>(handle));
    if (handle < 0 || !file) {
        return failWith(EBADF);
    }
    if (status == nullptr) {
        return failWith(EINVAL);
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        return failWith(errno);
    }
    static_assert(S_IFMT == crt::IFMT && S_IFREG == crt::IFREG && S_IWUSR == crt::IWRITE &&
                  S_IWGRP == crt::IWGRP && S_IWOTH == crt::IWOTH);
    status->mode = static_cast<unsigned int>(st.st_mode);
    status->uid = static_cast<unsigned int>(st.st_uid);
    status->size = static_cast<long>(st.st_size);
    return 0;
}

unsigned int PosixFileService::crtGetuid() {
    // The effective user: the one whose rights every open is checked against.
    return static_cast<unsigned int>(::geteuid());
}

int PosixFileService::crtClose(int handle) {
    if (handle < 0 || DosClose(static_cast<ULONG>(handle)) != NO_ERROR) {
        return failWith(EBADF);
    }
    return 0;
}

FileService& defaultFileService() {
    static PosixFileService service;
    return service;
}

}  // namespace host::posix
