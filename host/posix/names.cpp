// The index of directory names without regard to case (see names.h).
#include "host/posix/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/posix/errors.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"

namespace host::posix {
namespace {

struct FoldHash {
    size_t operator()(const std::string& name) const noexcept {
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the folded bytes
        for (char c : name) {
            hash ^= static_cast<unsigned char>(asciiLower(c));
            hash *= 1099511628211ULL;
        }
        return static_cast<size_t>(hash);
    }
};

struct FoldEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        return equalNoCase(a, b);
    }
};

using NameSet = std::unordered_multiset<std::string, FoldHash, FoldEqual>;

// What the directory's status says of its contents; times cut to the granularity.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    off_t size = 0;
    nlink_t links = 0;
    bool operator==(const Stamp&) const = default;
};

constexpr uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr size_t EVENT_BUFFER = 16384;
constexpr size_t MAX_ROOTS = 64;

// File systems on which every change of a directory, whoever makes it, passes through this
// kernel and so raises a watch's event. Network, cluster and FUSE file systems are not among
// them: changes made on another machine, or by a FUSE server, raise none.
bool notifiesEveryChange(int fd) {
    struct statfs info;
    if (::fstatfs(fd, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x794C7630:  // overlayfs
        case 0x4D44:      // vfat, msdos
        case 0x2011BAB0:  // exfat
        case 0x7366746E:  // ntfs3
        case 0x482B:      // hfsplus
        case 0x3153464A:  // jfs
        case 0x52654973:  // reiserfs
        case 0x3434:      // nilfs2
            return true;
        default:
            return false;
    }
}

int64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

class Directory {
  public:
    Directory(int fd, bool readable, dev_t device, ino_t inode)
        : fd(fd), readable(readable), device(device), inode(inode) {}
    ~Directory() { ::close(fd); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const int fd;
    const bool readable;  // else an O_PATH descriptor: names can be tried, not listed
    const dev_t device;
    const ino_t inode;

    // The index's own state, under its lock.
    enum class State { Unread, Read, TooMany };
    bool kept = false;  // in the index's table
    int watch = -1;     // the kernel watch, or -1: the stamp says whether names are current
    State state = State::Unread;
    NameSet names;
    Stamp stamp;
    bool trusted = false;  // the stamp is old enough to tell every later change
    // Directories that entries lead to, by the entry's name; dropped when that entry changes.
    std::unordered_map<std::string, std::weak_ptr<Directory>> children;
    std::list<Directory*>::iterator recent;
};

namespace {

class Index {
  public:
    // Never destroyed: a thread may still resolve a path while the process exits.
    static Index& instance() {
        static Index* index = new Index;
        return *index;
    }

    std::mutex mutex;

    // ---- Under the lock -----------------------------------------------------------------

    void takeInChanges() {
        if (notify_ < 0) {
            return;
        }
        for (;;) {
            ssize_t n = retryOnEintr([&] { return ::read(notify_, events_, EVENT_BUFFER); });
            if (n <= 0) {
                // EAGAIN: nothing queued. Any other failure: trust no watch any more.
                if (n < 0 && errno != EAGAIN) {
                    stopWatching();
                }
                return;
            }
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, events_ + at, sizeof event);
                const char* name = events_ + at + sizeof event;
                at += static_cast<ssize_t>(sizeof event + event.len);
                apply(event, event.len > 0 ? name : nullptr);
            }
            // Room left for a further event: the queue was empty when the read took it.
            if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= EVENT_BUFFER) {
                return;
            }
        }
    }

    APIRET root(const std::string& native, bool fresh, DirectoryRef& out) {
        if (!fresh) {
            auto known = roots_.find(native);
            if (known != roots_.end()) {
                DirectoryRef directory = known->second.lock();
                if (directory != nullptr && directory->kept) {
                    touch(*directory);
                    out = std::move(directory);
                    return NO_ERROR;
                }
            }
        }
        APIRET rc = open(AT_FDCWD, native.c_str(), out);
        if (rc != NO_ERROR) {
            return rc;
        }
        allocating([&] {  // else only a shortcut is missing
            if (roots_.size() >= MAX_ROOTS) {
                std::erase_if(roots_, [](const auto& entry) { return entry.second.expired(); });
            }
            roots_[native] = out;
        });
        return NO_ERROR;
    }

    APIRET child(Directory& parent, const std::string& name, bool fresh, DirectoryRef& out) {
        touch(parent);
        if (!fresh) {
            auto known = parent.children.find(name);
            if (known != parent.children.end()) {
                DirectoryRef directory = known->second.lock();
                if (directory != nullptr && directory->kept) {
                    touch(*directory);
                    out = std::move(directory);
                    return NO_ERROR;
                }
            }
        }
        APIRET rc = open(parent.fd, name.c_str(), out);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (parent.kept) {
            allocating([&] { parent.children[name] = out; });  // else only a shortcut is missing
        }
        return NO_ERROR;
    }

    APIRET held(int fd, DirectoryRef& out) { return open(fd, ".", out); }

    APIRET matches(Directory& directory, const std::string& name,
                   std::vector<std::string>& spellings) {
        spellings.clear();
        touch(directory);
        if (!directory.readable) {
            // Searchable but not readable: the name as spelled can be tried, no other.
            struct stat st;
            if (::fstatat(directory.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                spellings.push_back(name);
                return NO_ERROR;
            }
            if (errno == ENOENT) {
                return ERROR_ACCESS_DENIED;  // the other spellings cannot be listed
            }
            return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
        }
        if (directory.state == Directory::State::Read && directory.watch < 0) {
            Stamp now;
            if (!stampOf(directory.fd, now) || now != directory.stamp || !directory.trusted) {
                unread(directory);
            }
        }
        if (directory.state == Directory::State::Read) {
            auto [first, last] = directory.names.equal_range(name);
            for (auto it = first; it != last; ++it) {
                spellings.push_back(*it);
            }
            return NO_ERROR;
        }
        return read(directory, name, spellings);
    }

    void created(Directory& directory, const std::string& name) {
        directory.children.erase(name);
        if (directory.state != Directory::State::Read) {
            return;
        }
        if (directory.watch < 0) {
            unread(directory);  // its status moved: it is read again at its next use anyway
            return;
        }
        if (!allocating([&] { insert(directory, name); })) {
            unread(directory);
        }
    }

    void removed(Directory& directory, const std::string& name) {
        directory.children.erase(name);
        if (directory.state != Directory::State::Read) {
            return;
        }
        if (directory.watch < 0) {
            unread(directory);
            return;
        }
        erase(directory, name);
    }

    void doubt(Directory& directory) { unread(directory); }

    NameIndexCounters counters() const {
        NameIndexCounters counters;
        counters.directories = table_.size();
        counters.names = names_;
        counters.reads = reads_;
        counters.watching = !watched_.empty();
        return counters;
    }

    void configure(const NameIndexSettings& settings) {
        while (!recency_.empty()) {
            evict(*recency_.back());
        }
        roots_.clear();
        stopWatching();
        notifyTried_ = false;
        settings_ = settings;
        if (settings_.stampGranularityNs < 1) {
            settings_.stampGranularityNs = 1;
        }
        reads_ = 0;
    }

  private:
    Index() = default;

    // ---- Directories kept ---------------------------------------------------------------

    // Opens `name` relative to `at` as a directory and finds it among those kept.
    APIRET open(int at, const char* name, DirectoryRef& out) {
        int fd = retryOnEintr(
            [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
        bool readable = fd >= 0;
        if (fd < 0 && errno == EACCES) {
            fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                return errnoToApiret(errno);
            }
            return ERROR_PATH_NOT_FOUND;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            APIRET rc = errnoToApiret(errno);
            ::close(fd);
            return rc;
        }
        // While a directory is kept open its inode number names no other.
        auto known = table_.find({st.st_dev, st.st_ino});
        if (known != table_.end() && (known->second->readable || !readable)) {
            ::close(fd);
            touch(*known->second);
            out = known->second;
            return NO_ERROR;
        }
        auto* directory = new (std::nothrow) Directory(fd, readable, st.st_dev, st.st_ino);
        if (directory == nullptr) {
            ::close(fd);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        out.reset(directory, [](Directory* d) { delete d; });
        if (known != table_.end()) {
            evict(*known->second);  // only searchable before, readable now
        }
        keep(out);
        return NO_ERROR;
    }

    // Puts a directory in the table; without memory for that it serves the one resolution.
    void keep(const DirectoryRef& directory) {
        if (!allocating([&] { recency_.push_front(directory.get()); })) {
            return;
        }
        if (!allocating([&] { table_[{directory->device, directory->inode}] = directory; })) {
            recency_.pop_front();
            return;
        }
        directory->recent = recency_.begin();
        directory->kept = true;
        watch(*directory);
        limit(directory.get());
    }

    void touch(Directory& directory) {
        if (directory.kept && directory.recent != recency_.begin()) {
            recency_.splice(recency_.begin(), recency_, directory.recent);
        }
    }

    void evict(Directory& directory) {
        if (!directory.kept) {
            return;
        }
        unwatch(directory);
        unread(directory);
        directory.kept = false;
        recency_.erase(directory.recent);
        table_.erase({directory.device, directory.inode});  // may end the directory itself
    }

    // Lets the least recently used directories go, never `spare`, until the limits hold.
    void limit(Directory* spare) {
        while (table_.size() > settings_.maxDirectories || names_ > settings_.maxNames) {
            Directory* victim = nullptr;
            for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
                if (*it != spare) {
                    victim = *it;
                    break;
                }
            }
            if (victim == nullptr) {
                break;
            }
            evict(*victim);
        }
    }

    // ---- Names --------------------------------------------------------------------------

    void insert(Directory& directory, const std::string& name) {
        auto [first, last] = directory.names.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (*it == name) {
                return;
            }
        }
        directory.names.insert(name);
        names_++;
        if (names_ > settings_.maxNames) {
            limit(&directory);
            if (names_ > settings_.maxNames) {
                tooMany(directory);
            }
        }
    }

    void erase(Directory& directory, const std::string& name) {
        auto [first, last] = directory.names.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (*it == name) {
                directory.names.erase(it);
                names_--;
                return;
            }
        }
    }

    void unread(Directory& directory) {
        names_ -= directory.names.size();
        NameSet().swap(directory.names);  // gives the memory back
        directory.children.clear();
        directory.state = Directory::State::Unread;
        directory.trusted = false;
    }

    void tooMany(Directory& directory) {
        unread(directory);
        directory.state = Directory::State::TooMany;
    }

    // Reads every entry: keeps the names when the directory is kept and they fit, and gives
    // those that equal `name`.
    APIRET read(Directory& directory, const std::string& name,
                std::vector<std::string>& spellings) {
        reads_++;
        bool keepNames = directory.kept;
        unread(directory);
        // The status first: a change while the entries are read makes it differ next time.
        int64_t before = nowNs();
        Stamp stamp;
        if (directory.watch < 0 && !stampOf(directory.fd, stamp)) {
            keepNames = false;
        }
        int fd = retryOnEintr(
            [&] { return ::openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) {
            return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : errnoToApiret(errno);
        }
        DIR* handle = ::fdopendir(fd);
        if (handle == nullptr) {
            APIRET rc = errnoToApiret(errno);
            ::close(fd);
            return rc;
        }
        APIRET rc = allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
            for (;;) {
                errno = 0;
                struct dirent* entry = ::readdir(handle);
                if (entry == nullptr) {
                    return errno != 0 ? errnoToApiret(errno) : NO_ERROR;
                }
                const char* entryName = entry->d_name;
                if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) {
                    continue;
                }
                bool match = equalNoCase(entryName, name);
                if (match) {
                    spellings.emplace_back(entryName);
                }
                if (keepNames) {
                    if (names_ + 1 > settings_.maxNames) {
                        limit(&directory);
                    }
                    if (names_ + 1 > settings_.maxNames) {
                        keepNames = false;
                        unread(directory);
                    } else {
                        directory.names.insert(match ? spellings.back() : std::string(entryName));
                        names_++;
                    }
                }
            }
        });
        ::closedir(handle);
        if (rc != NO_ERROR) {
            unread(directory);
            spellings.clear();
            return rc;
        }
        if (!directory.kept) {
            return NO_ERROR;
        }
        if (!keepNames) {
            tooMany(directory);
            return NO_ERROR;
        }
        directory.state = Directory::State::Read;
        directory.stamp = stamp;
        directory.trusted =
            directory.watch >= 0 || (before - stamp.changed > settings_.stampMarginNs &&
                                     before - stamp.modified > settings_.stampMarginNs);
        return NO_ERROR;
    }

    bool stampOf(int fd, Stamp& stamp) const {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        int64_t cut = settings_.stampGranularityNs;
        auto ns = [cut](const timespec& t) {
            int64_t value = static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
            return value - value % cut;
        };
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.modified = ns(st.st_mtim);
        stamp.changed = ns(st.st_ctim);
        stamp.size = st.st_size;
        stamp.links = st.st_nlink;
        return true;
    }

    // ---- Kernel watches -----------------------------------------------------------------

    // Watches a directory before its names are first read, so that no change between the
    // read and the watch can be missed.
    void watch(Directory& directory) {
        if (!settings_.watches || !directory.readable || !notifiesEveryChange(directory.fd)) {
            return;
        }
        if (notify_ < 0) {
            if (notifyTried_) {
                return;
            }
            notifyTried_ = true;
            events_ = static_cast<char*>(std::malloc(EVENT_BUFFER));
            if (events_ == nullptr) {
                return;
            }
            notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notify_ < 0) {
                std::free(events_);
                events_ = nullptr;
                return;
            }
        }
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", directory.fd);
        int wd = ::inotify_add_watch(notify_, self, WATCHED_EVENTS);
        if (wd < 0) {
            return;  // no /proc, or the user's watches are used up: the stamp it is
        }
        if (!allocating([&] { watched_[wd] = &directory; })) {
            ::inotify_rm_watch(notify_, wd);
            return;
        }
        directory.watch = wd;
    }

    void unwatch(Directory& directory) {
        if (directory.watch >= 0) {
            ::inotify_rm_watch(notify_, directory.watch);
            watched_.erase(directory.watch);
            directory.watch = -1;
        }
    }

    void stopWatching() {
        for (auto& [wd, directory] : watched_) {
            directory->watch = -1;
            unread(*directory);
        }
        watched_.clear();
        if (notify_ >= 0) {
            ::close(notify_);
            notify_ = -1;
        }
        std::free(events_);
        events_ = nullptr;
    }

    void apply(const inotify_event& event, const char* name) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Changes were lost: every watched directory is read again at its next use.
            for (auto& [wd, directory] : watched_) {
                unread(*directory);
            }
            return;
        }
        auto found = watched_.find(event.wd);
        if (found == watched_.end()) {
            return;  // a watch given up already
        }
        Directory& directory = *found->second;
        if ((event.mask & IN_IGNORED) != 0) {
            // The kernel ended the watch (the directory is gone, or its file system):
            // from here on the stamp tells.
            watched_.erase(found);
            directory.watch = -1;
            unread(directory);
            return;
        }
        if (name == nullptr) {
            return;
        }
        // Without memory for the change the directory is read again at its next use.
        if (!allocating([&] {
                std::string entry = name;
                directory.children.erase(entry);
                if (directory.state != Directory::State::Read) {
                    return;
                }
                if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                    insert(directory, entry);
                } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                    erase(directory, entry);
                }
            })) {
            unread(directory);
        }
    }

    NameIndexSettings settings_;
    std::map<std::pair<dev_t, ino_t>, DirectoryRef> table_;
    std::list<Directory*> recency_;  // the most recently used first
    std::unordered_map<std::string, std::weak_ptr<Directory>> roots_;
    std::unordered_map<int, Directory*> watched_;
    int notify_ = -1;
    bool notifyTried_ = false;
    char* events_ = nullptr;
    size_t names_ = 0;
    uint64_t reads_ = 0;
};

}  // namespace

int directoryFd(const DirectoryRef& directory) {
    return directory->fd;
}

bool isDirectory(const DirectoryRef& directory, const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_dev == directory->device && st.st_ino == directory->inode;
}

NameLookup::NameLookup() {
    Index& index = Index::instance();
    index.mutex.lock();
    index.takeInChanges();
}

NameLookup::~NameLookup() {
    Index::instance().mutex.unlock();
}

APIRET NameLookup::root(const std::string& native, bool fresh, DirectoryRef& out) {
    return Index::instance().root(native, fresh, out);
}

APIRET NameLookup::child(const DirectoryRef& parent, const std::string& name, bool fresh,
                         DirectoryRef& out) {
    return Index::instance().child(*parent, name, fresh, out);
}

APIRET NameLookup::held(int fd, DirectoryRef& out) {
    return Index::instance().held(fd, out);
}

APIRET NameLookup::matches(const DirectoryRef& directory, const std::string& name,
                           std::vector<std::string>& spellings) {
    return Index::instance().matches(*directory, name, spellings);
}

void noteCreated(const DirectoryRef& directory, const std::string& name) {
    Index& index = Index::instance();
    std::lock_guard<std::mutex> lock(index.mutex);
    if (directory->kept) {
        index.created(*directory, name);
    }
}

void noteRemoved(const DirectoryRef& directory, const std::string& name) {
    Index& index = Index::instance();
    std::lock_guard<std::mutex> lock(index.mutex);
    if (directory->kept) {
        index.removed(*directory, name);
    }
}

void noteDoubt(const DirectoryRef& directory) {
    Index& index = Index::instance();
    std::lock_guard<std::mutex> lock(index.mutex);
    index.doubt(*directory);
}

NameIndexCounters TestHelper::nameIndexCounters() {
    Index& index = Index::instance();
    std::lock_guard<std::mutex> lock(index.mutex);
    return index.counters();
}

void TestHelper::configureNameIndex(const NameIndexSettings& settings) {
    Index& index = Index::instance();
    std::lock_guard<std::mutex> lock(index.mutex);
    index.configure(settings);
}

}  // namespace host::posix
