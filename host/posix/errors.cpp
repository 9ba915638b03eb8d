// The two tables between errno and OS/2 error numbers.
#include "host/posix/errors.h"

#include <cerrno>

namespace host {

// Several errno values share one answer, so the way back through apiretToErrno can differ: EROFS
// gives ERROR_ACCESS_DENIED, which returns as EACCES. Pass a saved value if another call may have
// changed errno since the failure.
APIRET errnoToApiret(int error) {
    switch (error) {
        case 0:
            return NO_ERROR;
        // Taken to mean the name itself. Where a new entry is being made, the missing part must be
        // a directory on the way, so openFile and createDirectory answer ERROR_PATH_NOT_FOUND
        // before coming here.
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY:
        case ELOOP:  // a symbolic link where none may be followed
        case ENOTEMPTY:
        case EBUSY:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENODEV:
        case ENXIO:
            return ERROR_INVALID_DRIVE;
        case EAGAIN:  // a lock held elsewhere
            return ERROR_SHARING_VIOLATION;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
        case EFAULT:
        case EOVERFLOW:
            return ERROR_INVALID_PARAMETER;
        case EINTR:
            return ERROR_INTERRUPT;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace host

namespace host::posix {

int apiretToErrno(APIRET rc) {
    switch (rc) {
        case NO_ERROR:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        // openFile gives this number both for a missing file and for an existing one that must not
        // exist. crtSopen therefore checks its Refusal first and answers EEXIST for the second
        // case; only the rest may rely on ENOENT.
        case ERROR_OPEN_FAILED:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        // A share mode conflict found by takeShare reaches callers of crtSopen as EACCES.
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
            return ENOMEM;
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        case ERROR_INTERRUPT:
            return EINTR;
        // ERROR_GEN_FAILURE lands here too, so an EIO that errnoToApiret turned into it comes back
        // as EIO.
        default:
            return EIO;
    }
}

}  // namespace host::posix
