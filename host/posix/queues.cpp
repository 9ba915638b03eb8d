#include "host/posix/queues.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"

namespace host::posix {
namespace {

constexpr char QUEUE_PREFIX[] = "\\queues\\";
constexpr size_t QUEUE_PREFIX_LENGTH = sizeof QUEUE_PREFIX - 1;
constexpr size_t MAX_NAME = 259;
constexpr size_t MAX_FILE_NAME = 255;
constexpr ULONG MAX_PRIORITY = 15;

struct Element {
    PID pid;
    ULONG request;
    ULONG cbData;
    void* data;
    ULONG priority;
    bool hostOwned;  // a block of DosAllocMem that the queue frees if nobody reads it
};

struct Queue {
    HQUEUE handle = NULLHANDLE;
    std::string key;  // the name folded to lower case
    ULONG order = QUE_FIFO;
    int directoryFd = -1;
    std::string fileName;  // of the lock file in that directory
    int lockFd = -1;
    std::vector<Element> elements;
    std::condition_variable arrived;
    bool closed = false;
};

struct QueueTable {
    std::mutex mutex;
    std::map<HQUEUE, std::shared_ptr<Queue>> queues;
    HQUEUE next = 1;
};

// Never destroyed: a session watcher may still write while the process exits.
QueueTable& table() {
    alignas(QueueTable) static unsigned char storage[sizeof(QueueTable)];
    static QueueTable* t = new (storage) QueueTable();
    return *t;
}

// The name folded for comparison, or false when it is no valid queue name.
bool queueKey(PCSZ name, std::string& key) {
    if (name == nullptr) {
        return false;
    }
    size_t length = std::strlen(name);
    if (length <= QUEUE_PREFIX_LENGTH || length > MAX_NAME) {
        return false;
    }
    key.clear();
    for (size_t i = 0; i < length; ++i) {
        char c = name[i] == '/' ? '\\' : asciiLower(name[i]);
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"<>|*?:", c) != nullptr) {
            return false;
        }
        key += c;
    }
    return key.compare(0, QUEUE_PREFIX_LENGTH, QUEUE_PREFIX) == 0;
}

// The lock file's name: the part after "\queues\" with every byte outside [a-z0-9_-] and a
// leading dot written as %XX, so that no name can reach outside the directory or collide.
bool lockFileName(const std::string& key, std::string& fileName) {
    static const char hex[] = "0123456789ABCDEF";
    fileName.clear();
    for (size_t i = QUEUE_PREFIX_LENGTH; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                     (c == '.' && i > QUEUE_PREFIX_LENGTH);
        if (plain) {
            fileName += static_cast<char>(c);
        } else {
            fileName += '%';
            fileName += hex[c >> 4];
            fileName += hex[c & 15];
        }
    }
    return fileName.size() <= MAX_FILE_NAME;
}

// The queue directory, as XDG_RUNTIME_DIR says now.
std::string queueDirectoryNow() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/os2-queues";
    }
    return "/tmp/os2-queues-" + std::to_string(::geteuid());
}

// Says why the queue directory is not used, and what to do: in a shared directory (/tmp)
// somebody else may have made it first, to see or take the user's queue names.
void refuseQueueDirectory(const std::string& dir, const std::string& why) {
    notice("not using the queue directory " + dir + ": " + why +
           "; remove it if you did not make it, or set XDG_RUNTIME_DIR to a directory of your "
           "own");
}

// Opens the queue directory, making it if missing; refuses one that others could enter or
// that is not the user's own: a real directory, the user's, mode 0700.
APIRET openQueueDirectory(int& fd) {
    std::string dir = queueDirectoryNow();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
    }
    fd = retryOnEintr(
        [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat link {};
            bool isLink = ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            refuseQueueDirectory(dir, isLink ? "it is a symbolic link" : "it is no directory");
            return ERROR_ACCESS_DENIED;
        }
        return errnoToApiret(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        APIRET rc = errnoToApiret(errno);
        ::close(fd);
        fd = -1;
        return rc;
    }
    std::string why;
    if (st.st_uid != ::geteuid()) {
        why = "it belongs to uid " + std::to_string(st.st_uid) + ", not to you (uid " +
              std::to_string(::geteuid()) + ")";
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("others may enter it (mode ") + mode + ", not 0700)";
    }
    if (!why.empty()) {
        ::close(fd);
        fd = -1;
        refuseQueueDirectory(dir, why);
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

// Takes the name: an exclusive lock on the lock file that is still the one under that name
// once locked. A holder removes the file before it lets go of the lock, so a lock won on a
// file that has meanwhile left the directory proves nothing: start again.
APIRET holdName(int directoryFd, const std::string& fileName, int& lockFd) {
    for (;;) {
        int fd = retryOnEintr([&] {
            return ::openat(directoryFd, fileName.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd < 0) {
            return errno == ELOOP ? ERROR_ACCESS_DENIED : errnoToApiret(errno);
        }
        if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
            int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? ERROR_QUE_DUPLICATE : errnoToApiret(error);
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 &&
            ::fstatat(directoryFd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            // The holder's process id, for people looking at the directory.
            std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) {
                ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
                (void)ignored;
            }
            lockFd = fd;
            return NO_ERROR;
        }
        ::close(fd);
    }
}

// Removes the lock file while the lock still holds, then lets go of it.
void releaseName(Queue& queue) {
    struct stat held {};
    struct stat named {};
    if (::fstat(queue.lockFd, &held) == 0 &&
        ::fstatat(queue.directoryFd, queue.fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        ::unlinkat(queue.directoryFd, queue.fileName.c_str(), 0);
    }
    ::close(queue.lockFd);
    ::close(queue.directoryFd);
    queue.lockFd = -1;
    queue.directoryFd = -1;
}

std::shared_ptr<Queue> queueOf(QueueTable& t, HQUEUE hq) {
    auto found = t.queues.find(hq);
    return found == t.queues.end() ? nullptr : found->second;
}

APIRET append(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority,
              bool hostOwned) {
    QueueTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::shared_ptr<Queue> queue = queueOf(t, hq);
    if (queue == nullptr) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    if (!allocating([&] {
            queue->elements.push_back(Element{static_cast<PID>(::getpid()), request, cbData, pbData,
                                              priority, hostOwned});
        })) {
        return ERROR_QUE_NO_MEMORY;
    }
    queue->arrived.notify_all();
    return NO_ERROR;
}

}  // namespace

std::string TestHelper::queueDirectory() {
    return queueDirectoryNow();
}

APIRET createQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) {
    if (phq == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONG order = priority & ~QUE_CONVERT_ADDRESS;
    if (order != QUE_FIFO && order != QUE_LIFO && order != QUE_PRIORITY) {
        return ERROR_INVALID_PARAMETER;
    }
    return allocating(ERROR_QUE_NO_MEMORY, [&]() -> APIRET {
        std::string key;
        std::string fileName;
        if (!queueKey(pszName, key) || !lockFileName(key, fileName)) {
            return ERROR_QUE_INVALID_NAME;
        }
        std::shared_ptr<Queue> queue(new (std::nothrow) Queue());
        if (queue == nullptr) {
            return ERROR_QUE_NO_MEMORY;
        }
        queue->key = key;
        queue->order = order;
        queue->fileName = fileName;
        QueueTable& t = table();
        // The table's lock is held across taking the name, so that two threads of this
        // process cannot both be on the way to the same file.
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& [handle, other] : t.queues) {
            if (other->key == key) {
                return ERROR_QUE_DUPLICATE;
            }
        }
        APIRET rc = openQueueDirectory(queue->directoryFd);
        if (rc != NO_ERROR) {
            return rc;
        }
        rc = holdName(queue->directoryFd, fileName, queue->lockFd);
        if (rc != NO_ERROR) {
            ::close(queue->directoryFd);
            return rc;
        }
        queue->handle = t.next;
        if (!allocating([&] { t.queues.emplace(queue->handle, queue); })) {
            releaseName(*queue);
            return ERROR_QUE_NO_MEMORY;
        }
        ++t.next;
        *phq = queue->handle;
        return NO_ERROR;
    });
}

APIRET openQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) {
    if (ppid == nullptr || phq == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return allocating(ERROR_QUE_NO_MEMORY, [&]() -> APIRET {
        std::string key;
        if (!queueKey(pszName, key)) {
            return ERROR_QUE_INVALID_NAME;
        }
        QueueTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& [handle, queue] : t.queues) {
            if (queue->key == key) {
                *ppid = static_cast<PID>(::getpid());
                *phq = handle;
                return NO_ERROR;
            }
        }
        return ERROR_QUE_NAME_NOT_EXIST;
    });
}

APIRET writeQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData, ULONG priority) {
    if (priority > MAX_PRIORITY) {
        return ERROR_INVALID_PARAMETER;
    }
    return append(hq, request, cbData, pbData, priority, false);
}

APIRET writeHostElement(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData) {
    return append(hq, request, cbData, pbData, 0, true);
}

APIRET readQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element,
                 BOOL32 wait, PBYTE ppriority, HEV) {
    if (pRequest == nullptr || pcbData == nullptr || ppbuf == nullptr || element != 0 ||
        (wait != DCWW_WAIT && wait != DCWW_NOWAIT)) {
        return ERROR_INVALID_PARAMETER;
    }
    QueueTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    std::shared_ptr<Queue> queue = queueOf(t, hq);
    if (queue == nullptr) {
        return ERROR_QUE_INVALID_HANDLE;
    }
    while (queue->elements.empty()) {
        if (wait == DCWW_NOWAIT) {
            return ERROR_QUE_EMPTY;
        }
        queue->arrived.wait(lock);
        if (queue->closed) {
            return ERROR_QUE_INVALID_HANDLE;
        }
    }
    auto first = queue->elements.begin();
    if (queue->order == QUE_LIFO) {
        first = queue->elements.end() - 1;
    } else if (queue->order == QUE_PRIORITY) {
        for (auto e = queue->elements.begin(); e != queue->elements.end(); ++e) {
            if (e->priority > first->priority) {
                first = e;
            }
        }
    }
    pRequest->pid = first->pid;
    pRequest->ulData = first->request;
    *pcbData = first->cbData;
    *ppbuf = first->data;
    if (ppriority != nullptr) {
        *ppriority = static_cast<BYTE>(first->priority);
    }
    queue->elements.erase(first);
    return NO_ERROR;
}

APIRET closeQueue(HQUEUE hq) {
    std::vector<Element> left;
    {
        QueueTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto found = t.queues.find(hq);
        if (found == t.queues.end()) {
            return ERROR_QUE_INVALID_HANDLE;
        }
        std::shared_ptr<Queue> queue = found->second;
        t.queues.erase(found);
        queue->closed = true;
        left.swap(queue->elements);
        queue->arrived.notify_all();  // readers still waiting hold the record alive
        releaseName(*queue);
    }
    for (const Element& e : left) {
        if (e.hostOwned) {
            DosFreeMem(e.data);
        }
    }
    return NO_ERROR;
}

HQUEUE findQueue(PCSZ pszName) {
    PID pid = 0;
    HQUEUE hq = NULLHANDLE;
    return openQueue(&pid, &hq, pszName) == NO_ERROR ? hq : NULLHANDLE;
}

}  // namespace host::posix
