// The run directory on POSIX (host/run_area.h): made and checked by descriptor, its files
// named in a marker that an open-file-description lock holds, and pinned in the path
// resolution (paths.h), so that nothing in it is looked up by name again.
#include "host/run_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/process.h"
#include "host/posix/run_area_internal.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"

const char RUN_MARKER_NAME[] = "TVXRUN.LCK";

struct RunArea {
    std::string path;       // OS/2, fully qualified
    std::string native;     // native path of the directory
    std::string name;       // its entry in the parent
    std::string parentOs2;  // the parent, OS/2
    int parent = -1;        // the parent directory, held
    int directory = -1;     // the run directory, held
    int marker = -1;        // its marker, held and locked
};

namespace host::posix {
namespace {

// Tries for a fresh name: each is 64 random bits, so that nobody can fill the name space, and
// a failure after these many means something else is wrong.
constexpr int NAME_ATTEMPTS = 16;
// The marker's descriptor sits above those a child keeps (0-2, and 3 for the marker).
constexpr int MARKER_FD_FLOOR = 10;

int sessionMarker = -1;
uint64_t (*nameBits)() = nullptr;  // a test's, instead of random bits

void traceChange(const char* event, const std::string& path, APIRET rc) {
    if (traceEnabled()) {
        allocating(
            [&] { traceEvent(event, TraceFields().text("path", path).unsignedNumber("rc", rc)); });
    }
}

std::string nativeOrNone(const std::string& native) {
    return native.empty() ? std::string("not on the drive map") : native;
}

// Why another user could change what the directory of status `st` holds; empty when nobody
// but the user and root can.
std::string untrusted(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return "may be written by group or others and is not sticky";
    }
    return std::string();
}

// Opens the native absolute directory `real` (links already resolved) component by
// component from the root, following no link, and checks each directory on the way as
// OpenSSH checks the paths it trusts. The descriptor of the last, readable; or -1 with the
// reason (`why`, about `where`) and errno.
int openTrusted(const std::string& real, std::string& why, std::string& where) {
    int fd = retryOnEintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    where = "/";
    size_t at = 0;
    for (;;) {
        if (fd < 0) {
            why = std::strerror(errno);
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        why = untrusted(st);
        if (!why.empty()) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        while (at < real.size() && real[at] == '/') {
            at++;
        }
        if (at >= real.size()) {
            break;
        }
        size_t end = real.find('/', at);
        if (end == std::string::npos) {
            end = real.size();
        }
        std::string name = real.substr(at, end - at);
        where = real.substr(0, end);
        at = end;
        int next = retryOnEintr([&] {
            return ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        ::close(fd);
        fd = next;
    }
    int readable =
        retryOnEintr([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    int error = errno;
    ::close(fd);
    if (readable < 0) {
        why = std::strerror(error);
        errno = error;
    }
    return readable;
}

// The names of a directory's entries but "." and "..".
bool entriesOf(int directory, std::vector<std::string>& names) {
    int fd =
        retryOnEintr([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = allocating([&] {
        while (struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
    });
    ::closedir(dir);
    return ok;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = asciiLower(c);
    }
    return text;
}

// Takes the marker's lock without waiting: false when someone holds it.
bool lockMarker(int marker) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return retryOnEintr([&] { return ::fcntl(marker, F_OFD_SETLK, &lock); }) == 0;
}

// Removes the entries of `directory` that the marker lists, as spelled there (names compare
// without regard to case, as the copy's were created), never the marker and never what is
// no file; nothing behind a link is touched, only the link.
void removeListed(int directory, int marker) {
    allocating([&] {
        std::set<std::string> listed;
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n =
                retryOnEintr([&] { return ::pread(marker, buffer, sizeof buffer, offset); });
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.size();  // a name whose line a kill cut short
            }
            if (end > at) {
                listed.insert(lower(text.substr(at, end - at)));
            }
            at = end + 1;
        }
        std::vector<std::string> names;
        entriesOf(directory, names);
        for (const std::string& name : names) {
            if (!equalNoCase(name, RUN_MARKER_NAME) && listed.count(lower(name)) != 0) {
                ::unlinkat(directory, name.c_str(), 0);
            }
        }
    });
}

bool isEmpty(int directory) {
    std::vector<std::string> names;
    return entriesOf(directory, names) && names.empty();
}

// Removes entry `name` of `parent` when it is still the directory `directory` has open and
// is empty. The code, for the trace.
APIRET removeDirectory(int parent, const std::string& name, int directory) {
    struct stat held;
    struct stat now;
    if (::fstat(directory, &held) != 0 ||
        ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        return errno == ENOTEMPTY || errno == EEXIST ? ERROR_ACCESS_DENIED : errnoToApiret(errno);
    }
    return NO_ERROR;
}

std::string os2Of(const std::string& native) {
    std::string os2;
    return nativeToOs2(native, os2) == NO_ERROR ? os2 : native;
}

// Removes the run directories of killed runs in `parent` (native path `parentNative`): each
// entry named TVX*.RUN that is a directory of the user's with mode 0700 (no link), holding a
// marker that is a plain file of the user's with one link, which nobody holds.
void sweep(int parent, const std::string& parentNative) {
    std::vector<std::string> names;
    if (!entriesOf(parent, names)) {
        return;
    }
    for (const std::string& name : names) {
        if (name.size() < 8 || !equalNoCase(name.substr(0, 3), "TVX") ||
            !equalNoCase(name.substr(name.size() - 4), ".RUN")) {
            continue;
        }
        int directory = retryOnEintr([&] {
            return ::openat(parent, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        });
        if (directory < 0) {
            continue;
        }
        struct stat st;
        if (::fstat(directory, &st) != 0 || st.st_uid != ::geteuid() ||
            (st.st_mode & 07777) != 0700) {
            ::close(directory);
            continue;
        }
        int marker = retryOnEintr([&] {
            return ::openat(directory, RUN_MARKER_NAME,
                            O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        });
        struct stat ms;
        if (marker < 0 || ::fstat(marker, &ms) != 0 || !S_ISREG(ms.st_mode) ||
            ms.st_uid != ::geteuid() || ms.st_nlink != 1 || !lockMarker(marker)) {
            if (marker >= 0) {
                ::close(marker);
            }
            ::close(directory);
            continue;  // not a run directory of ours, or its run still lives
        }
        removeListed(directory, marker);
        ::unlinkat(directory, RUN_MARKER_NAME, 0);
        ::close(marker);
        if (isEmpty(directory)) {
            traceChange("delete-dir", os2Of(parentNative + "/" + name),
                        removeDirectory(parent, name, directory));
        }
        ::close(directory);
    }
}

// A fresh name: TVX, 16 hexadecimal digits, .RUN.
bool freshName(std::string& name) {
    uint64_t bits = 0;
    if (nameBits != nullptr) {
        bits = nameBits();
    } else if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        return false;
    }
    char text[32];
    std::snprintf(text, sizeof text, "TVX%016llX.RUN", static_cast<unsigned long long>(bits));
    name = text;
    return true;
}

// What to do about a failure of the temporary directory, by errno.
const char* remedyFor(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return "free some space there, or set TMP to a directory with more room";
        case EFBIG:
            return "raise the file-size limit (ulimit -f), or set TMP to another directory";
        case EACCES:
        case EPERM:
        case EROFS:
            return "set TMP to a directory that you may write";
        case EMFILE:
        case ENFILE:
            return "end other programs and try again";
        case ENOMEM:
            return "end other programs and try again";
        default:
            return "set TMP to a directory of your own";
    }
}

// The native path that a path which does not resolve would have: its longest part that does
// resolve, and the rest as given. Empty when no part does (an unmapped drive, say).
std::string nativeOfMissing(const char* given) {
    std::string path = given;
    std::string rest;
    while (!path.empty()) {
        size_t cut = path.find_last_of("\\/");
        if (cut == std::string::npos || cut + 1 == path.size()) {
            break;
        }
        std::string last = path.substr(cut + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        path.resize(cut == 2 && path[1] == ':' ? 3 : cut);
        host::ResolvedPath prefix;
        if (host::resolvePath(path.c_str(), host::Need::Existing, prefix) == NO_ERROR) {
            return (prefix.native == "/" ? "" : prefix.native) + "/" + rest;
        }
        if (path.size() <= 3) {
            break;
        }
    }
    return std::string();
}

// "the temporary directory "GIVEN" (NATIVE): CAUSE; REMEDY".
void explainTemp(const char* given, const std::string& native, const std::string& cause,
                 const char* remedy) {
    allocating([&] {
        notice(std::string("the temporary directory \"") + given + "\" (" + nativeOrNone(native) +
               "): " + cause + "; " + remedy);
    });
}

const char* causeOf(APIRET rc) {
    switch (rc) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "it does not exist";
        case ERROR_INVALID_DRIVE:
            return "its drive is not mapped to a native directory";
        case ERROR_FILENAME_EXCED_RANGE:
            return "its name is too long";
        case ERROR_INVALID_NAME:
            return "its name holds characters that OS/2 names may not";
        case ERROR_ACCESS_DENIED:
            return "it cannot be searched, or two entries on its path differ only in case";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "there is not enough memory";
        default:
            return "it cannot be used";
    }
}

// Makes the run directory in `parent` (native `parentNative`). 0, or the code with the line
// said.
APIRET makeIn(const char* given, int parent, const std::string& parentNative, RunArea& area) {
    int lastError = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        std::string name;
        if (!freshName(name)) {
            lastError = errno;
            break;
        }
        std::vector<std::string> names;
        entriesOf(parent, names);
        bool twin = false;
        for (const std::string& other : names) {
            twin = twin || equalNoCase(other, name);
        }
        if (twin) {
            continue;  // an OS/2 path to it would name two entries
        }
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            lastError = errno;
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        int directory = retryOnEintr([&] {
            return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        struct stat st;
        if (directory < 0 || ::fchmod(directory, 0700) != 0 || ::fstat(directory, &st) != 0 ||
            st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || !isEmpty(directory)) {
            lastError = errno != 0 ? errno : EACCES;
            if (directory >= 0) {
                ::close(directory);
            }
            continue;  // not the one made; whatever it is stays
        }
        int created = retryOnEintr([&] {
            return ::openat(directory, RUN_MARKER_NAME,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        int marker = created >= 0 ? ::fcntl(created, F_DUPFD_CLOEXEC, MARKER_FD_FLOOR) : -1;
        lastError = errno;
        if (created >= 0) {
            ::close(created);
        }
        struct stat ms;
        struct stat now;
        // Another run's sweep may have taken the fresh directory before the lock: try again.
        bool held = marker >= 0 && lockMarker(marker) && ::fstat(marker, &ms) == 0 &&
                    ms.st_nlink == 1 &&
                    ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_ino == st.st_ino && now.st_dev == st.st_dev;
        if (!held) {
            if (marker >= 0) {
                ::close(marker);
            }
            ::unlinkat(directory, RUN_MARKER_NAME, 0);
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            ::close(directory);
            if (lastError == ENOSPC || lastError == EDQUOT || lastError == EMFILE ||
                lastError == ENFILE || lastError == EACCES || lastError == EROFS) {
                break;
            }
            continue;
        }
        area.name = name;
        area.native = parentNative == "/" ? "/" + name : parentNative + "/" + name;
        area.directory = directory;
        area.marker = marker;
        return NO_ERROR;
    }
    if (lastError == EEXIST) {
        explainTemp(given, parentNative,
                    "no fresh name for a run directory could be had there in " +
                        std::to_string(NAME_ATTEMPTS) + " tries",
                    "remove the TVX*.RUN entries there, or set TMP to a directory of your own");
        return ERROR_ACCESS_DENIED;
    }
    explainTemp(given, parentNative,
                std::string("no run directory can be made there: ") + std::strerror(lastError),
                remedyFor(lastError));
    APIRET rc = errnoToApiret(lastError);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
}

}  // namespace

void TestHelper::setRunNameBits(uint64_t (*source)()) {
    nameBits = source;
}

int runAreaMarkerForSessions() {
    return sessionMarker;
}

void ignoreFileSizeSignal() {
    // An over-large write then fails with EFBIG, which is reported, and the clean-up runs.
    static const bool done = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace host::posix

using namespace host::posix;

APIRET RunAreaCreate(const char* tempDir, RunArea** out) {
    *out = nullptr;
    ignoreFileSizeSignal();
    auto* area = new (std::nothrow) RunArea;
    if (area == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    APIRET rc = allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        const char* given = tempDir != nullptr ? tempDir : "";
        host::ResolvedPath resolved;
        APIRET found = host::resolvePath(given, host::Need::Existing, resolved);
        struct stat st;
        if (found == NO_ERROR &&
            (::stat(resolved.native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            found = ERROR_PATH_NOT_FOUND;
            explainTemp(given, resolved.native, "it is no directory",
                        "set TMP to an existing directory");
            return found;
        }
        if (found != NO_ERROR) {
            explainTemp(given, nativeOfMissing(given), causeOf(found),
                        "set TMP to an existing directory");
            return found == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : found;
        }
        char real[PATH_MAX];
        if (::realpath(resolved.native.c_str(), real) == nullptr) {
            int error = errno;
            explainTemp(given, resolved.native, std::strerror(error), remedyFor(error));
            return errnoToApiret(error);
        }
        std::string parentNative = real;
        std::string why;
        std::string where;
        int parent = openTrusted(parentNative, why, where);
        if (parent < 0) {
            // Another user could rename what lies there: the private directory instead.
            std::string privateNative;
            std::string privateReal;
            if (privateTempDirectory(privateNative) == NO_ERROR &&
                ::realpath(privateNative.c_str(), real) != nullptr) {
                privateReal = real;
                std::string why2;
                std::string where2;
                parent = openTrusted(privateReal, why2, where2);
            }
            if (parent < 0) {
                explainTemp(given, resolved.native,
                            where + " " + why + ", and no private directory of yours can be had",
                            "set TMP to a directory that only you can write");
                return ERROR_ACCESS_DENIED;
            }
            explainTemp(given, resolved.native,
                        where + " " + why +
                            ", so another user could change what lies there; "
                            "unpacking into " +
                            privateReal + " instead",
                        "set TMP to a directory that only you can write");
            parentNative = privateReal;
        }
        area->parent = parent;
        area->parentOs2 = os2Of(parentNative);
        sweep(parent, parentNative);
        APIRET made = makeIn(given, parent, parentNative, *area);
        if (made != NO_ERROR) {
            return made;
        }
        std::string os2;
        APIRET mapped = nativeToOs2(area->native, os2);
        if (mapped == NO_ERROR) {
            // The components as the entries are spelled: "X:\A\B" gives A, B.
            std::vector<std::string> components;
            size_t at = 3;
            while (at <= os2.size()) {
                size_t end = os2.find('\\', at);
                if (end == std::string::npos) {
                    end = os2.size();
                }
                if (end > at) {
                    components.push_back(os2.substr(at, end - at));
                }
                at = end + 1;
            }
            ULONG drive = static_cast<ULONG>((os2[0] & ~0x20) - 'A' + 1);
            mapped = pinDirectory(drive, components, parent, area->directory);
        }
        if (mapped == NO_ERROR) {
            mapped = os2.size() < CCHMAXPATH ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
        }
        traceChange("create-dir", mapped == NO_ERROR ? os2 : area->native, mapped);
        if (mapped != NO_ERROR) {
            explainTemp(given, area->native,
                        "the run directory made there has no OS/2 path on the drive map",
                        "set TMP to a directory on a mapped drive, with a shorter path");
            ::unlinkat(area->directory, RUN_MARKER_NAME, 0);
            ::unlinkat(parent, area->name.c_str(), AT_REMOVEDIR);
            unpinDirectory();
            return mapped;
        }
        area->path = os2;
        return NO_ERROR;
    });
    if (rc != NO_ERROR) {
        for (int fd : {area->marker, area->directory, area->parent}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        delete area;
        return rc;
    }
    sessionMarker = area->marker;
    *out = area;
    return NO_ERROR;
}

const char* RunAreaPath(const RunArea* area) {
    return area != nullptr ? area->path.c_str() : "";
}

APIRET RunAreaRecord(RunArea* area, const char* name) {
    if (area == nullptr || name == nullptr || std::strchr(name, '\n') != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string line;
    if (!allocating([&] { line = std::string(name) + "\n"; })) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (::lseek(area->marker, 0, SEEK_END) < 0 ||
        !writeFully(area->marker, line.data(), line.size())) {
        return errnoToApiret(errno);
    }
    return NO_ERROR;
}

void RunAreaClear(RunArea* area) {
    if (area != nullptr) {
        removeListed(area->directory, area->marker);
        retryOnEintr([&] { return ::ftruncate(area->marker, 0); });
    }
}

void RunAreaExplain(const RunArea* area, const char* name, int errnoValue) {
    if (area == nullptr || name == nullptr) {
        return;
    }
    allocating([&] {
        notice(std::string("the file \"") + area->path + "\\" + name + "\" (" + area->native + "/" +
               name + ") of the installer copy could not be written: " + std::strerror(errnoValue) +
               "; " + remedyFor(errnoValue));
    });
}

void RunAreaRemove(RunArea* area) {
    if (area == nullptr) {
        return;
    }
    removeListed(area->directory, area->marker);
    ::unlinkat(area->directory, RUN_MARKER_NAME, 0);
    if (sessionMarker == area->marker) {
        sessionMarker = -1;
    }
    ::close(area->marker);
    unpinDirectory();
    APIRET rc = ERROR_ACCESS_DENIED;
    std::vector<std::string> left;
    if (entriesOf(area->directory, left) && left.empty()) {
        rc = removeDirectory(area->parent, area->name, area->directory);
    }
    allocating([&] {
        traceChange("delete-dir", area->path, rc);
        if (!left.empty()) {
            std::string names;
            for (const std::string& name : left) {
                names += (names.empty() ? "" : ", ") + name;
            }
            notice("the installer left " + names + " in its run directory \"" + area->path +
                   "\" (" + area->native + "); they stay there for you to keep or remove");
        }
    });
    ::close(area->directory);
    ::close(area->parent);
    delete area;
}
