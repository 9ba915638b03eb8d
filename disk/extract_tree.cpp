/*
 * Finds where an archive's paths land below a root directory, matching names without regard to
 * ASCII case, and writes each file under a temporary name that is renamed when it is complete.
 * locate() walks a path through cached listings in `directories_`, keyed by path from the root,
 * and only plans the directories that do not exist yet. makeDirectories() makes them and made()
 * records that in the cache. MemberFile then works inside the directory handle it is given:
 * create(), write() or writeAt(), then finish(), or discard() to drop the file.
 */
#include "disk/extract_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/temporaries.h"

namespace {

// Directory handles kept open at once; more are closed and opened again when needed.
constexpr size_t OPEN_DIRECTORIES = 64;

// Only A to Z change, whatever the locale: bytes from 0x80 up stay as they are, so UTF-8 sequences
// remain intact and accented letters that differ in case count as different names.
std::string lowerAscii(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The root's key is empty, so names directly below it get no leading slash: "" and "a" give "a",
// "a" and "b" give "a/b".
std::string below(const std::string& key, const std::string& name) {
    return key.empty() ? name : key + "/" + name;
}

// A symbolic link is reported as LINK, never as what it points to. MISSING stands for any failure
// of the stat, so a caller has to look at `error` to tell ENOENT from, say, EACCES.
ExtractTree::Entry entryAt(int directory, const std::string& name, int* error) {
    struct stat st;
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        return ExtractTree::Entry::MISSING;
    }
    *error = 0;
    if (S_ISLNK(st.st_mode)) {
        return ExtractTree::Entry::LINK;
    }
    if (S_ISDIR(st.st_mode)) {
        return ExtractTree::Entry::DIRECTORY;
    }
    if (S_ISREG(st.st_mode)) {
        // The owner's write bit decides, not whether this process could write.
        return (st.st_mode & S_IWUSR) != 0 ? ExtractTree::Entry::FILE
                                           : ExtractTree::Entry::READ_ONLY_FILE;
    }
    return ExtractTree::Entry::OTHER;
}

int openBeneath(int root, const std::string& path) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses the whole path if any component is a symbolic link or leads out of
    // `root`, which one plain openat would not do for the components in the middle.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long handle;
    do {
        handle = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    } while (handle < 0 && errno == EINTR);
    return static_cast<int>(handle);
}

}  // namespace

bool isProgramName(const std::string& name) {
    size_t dot = name.rfind('.');
    // A separator after the last dot means that the dot belongs to a directory: "v1.0/readme" has
    // no extension.
    if (dot == std::string::npos || name.find_first_of("\\/", dot) != std::string::npos) {
        return false;
    }
    std::string extension = lowerAscii(name.substr(dot));
    return extension == ".exe" || extension == ".com" || extension == ".cmd" || extension == ".bat";
}

ExtractTree::~ExtractTree() {
    for (auto& [key, directory] : directories_) {
        // The entry for "" shares `root_`, which is closed once, below.
        if (directory.handle >= 0 && directory.handle != root_) {
            ::close(directory.handle);
        }
    }
    if (root_ >= 0) {
        ::close(root_);
    }
}

int ExtractTree::open(const std::string& root) {
    root_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) {
        return errno;
    }
    // The root is the entry with the empty key, where every walk starts. Its handle is not put
    // into `open_`, so lessHandles() never closes it.
    directories_[""].handle = root_;
    return 0;
}

// Closes all handles in `open_` at once when there are 64 or more. The entries and their listings
// stay, and openDirectory() opens a handle again when one is needed. `open_` points into
// `directories_`, so that container must keep its elements in place as it grows.
void ExtractTree::lessHandles() {
    if (open_.size() < OPEN_DIRECTORIES) {
        return;
    }
    // Those open, not every directory known: a tree of thousands stays cheap to walk.
    for (Directory* directory : open_) {
        ::close(directory->handle);
        directory->handle = -1;
    }
    open_.clear();
}

bool ExtractTree::list(Directory& directory) {
    if (directory.listed) {
        return true;
    }
    // closedir() closes the descriptor its stream was made from, so the stream gets a copy and
    // directory.handle stays open. The copy shares its read position with the original, hence the
    // rewinddir() below.
    int copy = ::dup(directory.handle);
    DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (stream == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return false;
    }
    ::rewinddir(stream);
    while (struct dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // With "Readme" and "README" on disk both have the key "readme"; the second finds another
        // spelling there and empties it. locate() takes an empty spelling for AMBIGUOUS instead of
        // picking one.
        auto [it, added] = directory.names.emplace(lowerAscii(name), name);
        if (!added && it->second != name) {
            it->second.clear();  // two spellings: ambiguous
        }
    }
    ::closedir(stream);
    directory.listed = true;
    return true;
}

// The handle of the directory at `key` below the root, opened when it is not open: in one
// call with openat2, else from its parent's handle, component by component.
ExtractTree::Directory* ExtractTree::openDirectory(const std::string& key, Directory* parent,
                                                   const std::string& parentKey,
                                                   const std::string& name, Place& place,
                                                   size_t at) {
    Directory& directory = directories_[key];
    if (directory.handle >= 0) {
        return &directory;
    }
    int handle = -1;
    // With the parent open, a single openat below does the same job, so openat2 is used only where
    // it saves a walk.
    if (openat2_ && parent->handle < 0) {
        handle = openBeneath(root_, key);
        if (handle < 0 &&
            (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)) {
            openat2_ = false;  // not on this kernel (or not allowed): walk from now on
        }
        // A refusal is found again by the walk below, which says where and why.
    }
    if (handle < 0) {
        // The recursion climbs until it meets an open ancestor, at the latest the root. On success
        // it has set the handle of this same `parent`, since `parent` is the entry at `parentKey`.
        if (parent->handle < 0) {
            size_t slash = parentKey.rfind('/');
            std::string grandKey = slash == std::string::npos ? "" : parentKey.substr(0, slash);
            std::string parentName =
                slash == std::string::npos ? parentKey : parentKey.substr(slash + 1);
            if (openDirectory(parentKey, &directories_[grandKey], grandKey, parentName, place,
                              at) == nullptr) {
                return nullptr;
            }
        }
        handle =
            ::openat(parent->handle, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0) {
            // Saved because entryAt() makes system calls of its own. The stat tells a link or a
            // plain file in the way from other failures; for those the error of openat is the one
            // reported, not that of the stat.
            int error = errno;
            Entry entry = entryAt(parent->handle, name, &place.error);
            place.at = at;
            place.path = key;
            if (entry == Entry::LINK) {
                place.problem = Problem::LINK;
            } else if (entry != Entry::DIRECTORY && entry != Entry::MISSING) {
                place.problem = Problem::NOT_A_DIRECTORY;
            } else {
                place.problem = Problem::SYSTEM;
                place.error = error;
            }
            return nullptr;
        }
    }
    directory.handle = handle;
    open_.push_back(&directory);
    return &directory;
}

// Splits the key for openDirectory(): "a/b/c" has the parent "a/b" and the name "c". The root
// never gets that far, since its handle is open.
ExtractTree::Directory* ExtractTree::opened(const std::string& key, Place& place, size_t at) {
    Directory& directory = directories_[key];
    if (directory.handle >= 0) {
        return &directory;
    }
    size_t slash = key.rfind('/');
    std::string parentKey = slash == std::string::npos ? "" : key.substr(0, slash);
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    return openDirectory(key, &directories_[parentKey], parentKey, name, place, at);
}

// Walks the components from the root, taking the spelling on disk where a name exists in another
// case. `key` and `directory` are where the walk stands; `base` counts the leading directories
// that are not just planned. For a/b/c/f.txt with only "a" on disk, `spelled` ends as a, b, c with
// `base` 1 and `baseKey` "a", so place.directory is the handle of "a" and place.missing is b, c.
ExtractTree::Place ExtractTree::locate(const std::vector<std::string>& components, Create create) {
    Place place;
    if (root_ < 0 || components.empty()) {
        place.problem = Problem::SYSTEM;
        place.error = EINVAL;
        return place;
    }
    // Done before the walk and not during it, so that handles opened on the way stay open until
    // the return. It also means that a place.directory from an earlier call may be closed here:
    // the tree owns it, the caller only borrows it.
    lessHandles();
    std::string key;
    Directory* directory = &directories_[key];
    // The deepest directory on the way that is not merely planned, and the spellings below it.
    std::string baseKey;
    size_t base = 0;
    std::vector<std::string> spelled;
    auto systemFailure = [&place](size_t at, const std::string& path, int error) {
        place.problem = Problem::SYSTEM;
        place.at = at;
        place.path = path;
        place.error = error;
        return place;
    };
    // Opens the directory at `key` (whose parent is open or known) for listing or making.
    auto handleOf = [&](size_t at) -> bool {
        if (directory->handle >= 0) {
            return true;
        }
        directory = opened(key, place, at);
        return directory != nullptr;
    };

    for (size_t i = 0; i < components.size(); i++) {
        const std::string& component = components[i];
        bool last = i + 1 == components.size();
        // A planned directory is listed: made empty.
        if (!directory->listed && (!handleOf(i == 0 ? 0 : i - 1) || !list(*directory))) {
            if (place.problem != Problem::NONE) {
                return place;
            }
            return systemFailure(i, key, errno);
        }
        std::string lower = lowerAscii(component);
        auto found = directory->names.find(lower);
        if (found != directory->names.end() && found->second.empty()) {
            place.problem = Problem::AMBIGUOUS;
            place.at = i;
            place.path = below(key, component);
            return place;
        }
        bool exists = found != directory->names.end();
        std::string spelling = exists ? found->second : component;
        if (last) {
            place.name = spelling;
            place.path = below(key, spelling);
            // A planned child is in the listing but not on disk, where a stat would call it
            // missing, so the answer has to come from the plan.
            auto child = exists ? directories_.find(place.path) : directories_.end();
            bool plannedChild = child != directories_.end() && child->second.planned;
            if (directory->planned) {
                place.entry = exists ? Entry::DIRECTORY : Entry::MISSING;  // nothing else yet
                if (create == Create::NO) {
                    return place;
                }
                // A planned directory has no handle, so the deepest one that is not planned is
                // opened and the rest is named relative to it.
                Directory* at = opened(baseKey, place, base == 0 ? 0 : base - 1);
                if (at == nullptr) {
                    return place;
                }
                place.directory = at->handle;
                place.missing.assign(spelled.begin() + static_cast<long>(base), spelled.end());
                if (create == Create::LATER) {
                    return place;
                }
                MadeDirectories now = makeDirectories(place.directory, place.missing);
                if (now.handle < 0) {
                    place.problem = now.problem;
                    place.at = base + now.at;
                    place.error = now.error;
                    // missingPath() needs place.path and place.missing as they were, so the failed
                    // path is worked out before either is changed.
                    std::string failed = missingPath(place, now.at);
                    place.directory = -1;
                    place.missing.clear();
                    place.path = failed;
                    return place;
                }
                // made() copies the handle and counts place.missing, so it has to run before the
                // handle is closed and the list emptied.
                made(place, now.handle, now.found);
                ::close(now.handle);
                place.missing.clear();
                directory = &directories_[key];
            }
            if (!exists) {
                place.entry = Entry::MISSING;
                if (create != Create::NO && !handleOf(i)) {
                    return place;
                }
                place.directory = directory->handle;
                return place;
            }
            if (!handleOf(i)) {
                return place;
            }
            place.directory = directory->handle;
            if (plannedChild) {
                place.entry = Entry::DIRECTORY;  // to be made for another file
                return place;
            }
            int error = 0;
            place.entry = entryAt(directory->handle, spelling, &error);
            // ENOENT here means that the name has gone since the directory was listed; that is an
            // ordinary MISSING. Any other error leaves unknown what stands there, so it ends the
            // call.
            if (place.entry == Entry::MISSING && error != ENOENT) {
                return systemFailure(i, place.path, error);
            }
            return place;
        }
        std::string childKey = below(key, spelling);
        if (!exists) {
            if (create == Create::NO) {
                // Not there yet: neither is anything below it.
                place.name = components.back();
                place.path = childKey;
                for (size_t j = i + 1; j < components.size(); j++) {
                    place.path += "/" + components[j];
                }
                return place;
            }
            // Counted as made, empty; made when a file needs it.
            Directory& planned = directories_[childKey];
            planned.listed = true;
            planned.planned = true;
            // Entered in the parent's listing at once, so that later paths find it: after "New/a",
            // the path "NEW/b" is planned in "New" too.
            directory->names[lower] = spelling;
        }
        // Opened when it is listed, made in, or holds the file: see handleOf.
        key = childKey;
        directory = &directories_[key];
        spelled.push_back(spelling);
        if (!directory->planned) {
            baseKey = key;
            base = i + 1;
        }
    }
    return place;  // not reached: the last component returns above
}

// `place` must still have the path of the file and the missing list that were given to
// makeDirectories(), for the keys and the depth are derived from them. The handle is copied, so
// the caller still has to close its own.
void ExtractTree::made(const Place& place, int handle, size_t found) {
    size_t slash = place.path.rfind('/');
    std::string key = slash == std::string::npos ? "" : place.path.substr(0, slash);
    Directory& directory = directories_[key];
    if (directory.handle < 0 && handle >= 0) {
        directory.handle = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
        if (directory.handle >= 0) {
            open_.push_back(&directory);
        }
    }
    // Up to the first one that was not planned. One that stood there already may hold more
    // than tvx put there: it is listed again when needed.
    size_t depth = place.missing.size();
    for (;;) {
        auto it = directories_.find(key);
        // Directories above one that is not planned are not planned either, so the climb can stop
        // here. Another file may have had some of them made already.
        if (it == directories_.end() || !it->second.planned) {
            break;
        }
        it->second.planned = false;
        // `depth` becomes the index of this directory in place.missing. With three missing and
        // `found` 1, indexes 2 and 1 are listed again, while index 0, newly made, keeps the
        // listing it has from the plan. If none was found, `found` is 3 and no listing is dropped.
        if (depth > 0 && --depth >= found) {
            it->second.listed = false;
            it->second.names.clear();
        }
        slash = key.rfind('/');
        key = slash == std::string::npos ? "" : key.substr(0, slash);
    }
}

// Makes the directories one inside the other, starting from `directory`, and returns a handle of
// the deepest, which the caller must close. made.found is the index of the first that stood there
// already, or the size of `missing` when there was none. On failure made.at is the index that
// failed, and directories made before it remain.
MadeDirectories makeDirectories(int directory, const std::vector<std::string>& missing) {
    MadeDirectories made;
    made.found = missing.size();
    // The loop closes each handle as it goes down; starting from a copy leaves the caller's open.
    int at = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (at < 0) {
        made.problem = ExtractTree::Problem::SYSTEM;
        made.error = errno;
        return made;
    }
    auto openChild = [&at](const char* name) {
        int handle;
        do {
            handle = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (handle < 0 && errno == EINTR);
        return handle;
    };
    for (size_t i = 0; i < missing.size(); i++) {
        const char* name = missing[i].c_str();
        // Opened first: another worker may have made it, and making takes the parent's lock
        // even when the name exists.
        int next = openChild(name);
        if (next >= 0) {
            made.found = std::min(made.found, i);
        } else if (errno == ENOENT) {
            if (::mkdirat(at, name, 0777) != 0) {
                if (errno != EEXIST) {
                    made.problem = ExtractTree::Problem::SYSTEM;
                    made.error = errno;
                    made.at = i;
                    ::close(at);
                    return made;
                }
                // Someone made it between the open and this call. That counts as found, since it
                // may hold names that the plan knows nothing of.
                made.found = std::min(made.found, i);
            }
            // Opened by name even after mkdirat succeeded, without following links, so something
            // else put in its place is refused instead of entered.
            next = openChild(name);
        }
        if (next < 0) {
            int error = errno;
            ExtractTree::Entry entry = entryAt(at, missing[i], &made.error);
            made.at = i;
            if (entry == ExtractTree::Entry::LINK) {
                made.problem = ExtractTree::Problem::LINK;
            } else if (entry != ExtractTree::Entry::DIRECTORY &&
                       entry != ExtractTree::Entry::MISSING) {
                made.problem = ExtractTree::Problem::NOT_A_DIRECTORY;
            } else {
                made.problem = ExtractTree::Problem::SYSTEM;
                made.error = error;
            }
            ::close(at);
            return made;
        }
        ::close(at);
        at = next;
    }
    made.handle = at;
    return made;
}

std::string missingPath(const ExtractTree::Place& place, size_t at) {
    // The file's directory, less the missing ones: where they are made.
    std::string path = place.path;
    // One round more than there are missing names, for the file's own name. With "a/b/c/f.txt",
    // missing b, c and `at` 0, this strips down to "a" and the next loop gives "a/b".
    for (size_t i = 0; i <= place.missing.size(); i++) {
        size_t slash = path.rfind('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
    for (size_t i = 0; i <= at && i < place.missing.size(); i++) {
        path = below(path, place.missing[i]);
    }
    return path;
}

void ExtractTree::added(const std::string& path, const std::string& name) {
    size_t slash = path.rfind('/');
    std::string key = slash == std::string::npos ? "" : path.substr(0, slash);
    auto it = directories_.find(key);
    // A directory not listed yet needs no entry: the file is found when it is read from disk.
    if (it != directories_.end() && it->second.listed) {
        it->second.names[lowerAscii(name)] = name;
    }
}

MemberFile::~MemberFile() {
    discard();
}

bool MemberFile::fail(int error) {
    error_ = error;
    return false;
}

// Any file still in progress is dropped first. `directory` is kept without a copy and used again
// for the rename or the removal, so it must stay open until finish() or discard().
bool MemberFile::create(int directory, bool program) {
    discard();
    error_ = 0;
    written_ = 0;
    directory_ = directory;
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!uniqueTemporaryName(".tvx", temporary_, sizeof temporary_)) {
            return fail(ENAMETOOLONG);
        }
        slot_ = claimTemporary(directory, temporary_);
        if (slot_ < 0) {
            return fail(EMFILE);
        }
        do {
            // O_EXCL makes the open fail when the name exists, so no file or link already there is
            // written through. EEXIST leads to another name, up to 100 times; other errors end the
            // attempt.
            handle_ = ::openat(directory, temporary_,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               program ? 0777 : 0666);
        } while (handle_ < 0 && errno == EINTR);
        // Saved before temporaryCreated(), which may change errno.
        int error = errno;
        temporaryCreated(slot_, handle_ >= 0);
        if (handle_ >= 0) {
            return true;
        }
        slot_ = -1;
        if (error != EEXIST) {
            return fail(error);
        }
    }
    return fail(EEXIST);
}

bool MemberFile::write(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(handle_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes at a given offset without moving the file position. It neither adds to `written_` nor
// sets `error_`: the error is the return value, 0 for success.
int MemberFile::writeAt(const char* data, size_t size, uint64_t offset) const {
    while (size > 0) {
        ssize_t n = ::pwrite(handle_, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

// Closes the file but keeps its temporary name, so finish() can come later. No write may follow,
// and not only because the handle is gone: it would change the modification time set here. An
// `mtime` of 0 leaves the times alone.
bool MemberFile::complete(uint32_t mtime) {
    if (handle_ < 0) {
        return fail(EBADF);
    }
    if (mtime != 0) {
        struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
        if (::futimens(handle_, times) != 0) {
            int error = errno;
            discard();
            return fail(error);
        }
    }
    // Some file systems report a failed write only at close, so this result counts as well. The
    // handle is given up even then, and must not be closed a second time by discard().
    if (::close(handle_) != 0) {
        int error = errno;
        handle_ = -1;
        discard();
        return fail(error);
    }
    handle_ = -1;
    return true;
}

// Gives the file its final name within the same directory, so the rename never crosses file
// systems. After an earlier complete() the handle is closed and `mtime` here has no effect. Any
// failure to rename removes the temporary file.
bool MemberFile::finish(const std::string& name, uint32_t mtime, Replace replace) {
    if (temporary_[0] == '\0') {
        return fail(EBADF);
    }
    if (handle_ >= 0 && !complete(mtime)) {
        return false;
    }
    int rc;
    if (replace == Replace::NEVER) {
        // RENAME_NOREPLACE checks and renames in one step; a separate test for the name would
        // leave a gap in which another process could take it.
        rc = ::renameat2(directory_, temporary_, directory_, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without it: a link fails in the same way when the name is taken.
            rc = ::linkat(directory_, temporary_, directory_, name.c_str(), 0);
            if (rc == 0) {
                ::unlinkat(directory_, temporary_, 0);
            }
        }
    } else {
        // Replaces an existing file in one step: whoever opens the name gets the old file or the
        // complete new one.
        rc = ::renameat(directory_, temporary_, directory_, name.c_str());
    }
    if (rc != 0) {
        int error = errno;
        discard();
        return fail(error);
    }
    releaseTemporary(slot_);
    slot_ = -1;
    // The temporary name no longer exists, and emptying it keeps a later discard() from trying to
    // remove it.
    temporary_[0] = '\0';
    return true;
}

// Resets `handle_` and `temporary_`, so that a second call neither closes nor unlinks again. Its
// system calls may change errno, which is why callers save theirs first.
void MemberFile::discard() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    if (temporary_[0] != '\0') {
        ::unlinkat(directory_, temporary_, 0);
        temporary_[0] = '\0';
    }
    releaseTemporary(slot_);
    slot_ = -1;
}
