/*
 * Walks a directory tree with an explicit stack instead of recursion: next() enters the root on
 * its first call, then calls step() until a file is yielded or levels_ is empty. A step() takes
 * one entry of the topmost level, or pops that level when its names are used up; enter() lists a
 * directory and pushes it. An entry that is refused goes to report() and the walk goes on, unless
 * stopOnError_ is set. checkClash() looks for names that would meet without regard to case, within
 * one directory and across directories that would be merged.
 */
#include "disk/tree_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "archive/archive_layout.h"
#include "host/os2.h"

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

// The names of the open directory `dir` (without . and ..), sorted by their bytes, each with
// its d_type; false with errno.
bool listOpenDirectory(DIR* dir, std::vector<std::string>& names,
                       std::vector<unsigned char>& types) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    int error = 0;
    for (;;) {
        // readdir() gives null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            entries.emplace_back(name, entry->d_type);
        }
    }
    std::sort(entries.begin(), entries.end());
    names.reserve(entries.size());
    types.reserve(entries.size());
    for (auto& [name, type] : entries) {
        names.push_back(std::move(name));
        types.push_back(type);
    }
    // Set last, as the allocations and the sort above may have changed it. After an error `names`
    // holds what was read before it.
    errno = error;
    return error == 0;
}

// The names of a directory (without . and ..), sorted by their bytes; false with errno.
bool listDirectory(const std::string& native, std::vector<std::string>& names) {
    DIR* dir = ::opendir(native.c_str());
    if (dir == nullptr) {
        return false;
    }
    std::vector<unsigned char> types;
    const bool listed = listOpenDirectory(dir, names, types);
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return listed;
}

bool hasUpperCase(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether two of the sorted `names` are equal without regard to case.
bool namesClash(const std::vector<std::string>& names) {
    // Distinct names without capitals stay distinct in lower case.
    if (std::none_of(names.begin(), names.end(), hasUpperCase)) {
        return false;
    }
    std::vector<std::string> lower;
    lower.reserve(names.size());
    for (const std::string& name : names) {
        lower.push_back(lowerAscii(name));
    }
    std::sort(lower.begin(), lower.end());
    return std::adjacent_find(lower.begin(), lower.end()) != lower.end();
}

}  // namespace

TreeFeed::TreeFeed(const char* root, int16_t method, size_t prefixLength, Reporter reporter,
                   void* context)
    : root_(root != nullptr ? root : ""),
      method_(method),
      prefixLength_(prefixLength),
      reporter_(reporter),
      context_(context) {}

// stat() follows links, and device and inode are kept rather than the path, so step() recognises
// the file under any name or link. The file must exist by the time of the call, or nothing is
// recorded.
void TreeFeed::skipFile(const char* path, bool quietly) {
    struct stat status;
    if (path != nullptr && ::stat(path, &status) == 0) {
        skipped_.push_back(Skipped{status.st_dev, status.st_ino, quietly});
    }
}

// The strings in `found` may belong to locals of the caller, so a reporter that keeps them must
// copy them. With stopOnError_ the first error sets the message and later ones leave it alone.
void TreeFeed::report(const Report& found) {
    if (isError(found.finding)) {
        errors_++;
        if (stopOnError_ && message_.empty()) {
            message_ = std::string(found.native) + " cannot go into the archive";
        }
    }
    if (reporter_ != nullptr) {
        reporter_(context_, found);
    }
}

TreeFeed::Directory::~Directory() {
    if (dir != nullptr) {
        ::closedir(dir);
    }
}

// The directory `name` of the open directory `parent`, not through a link (the root,
// parent -1, by its path), its entries listed.
bool TreeFeed::enter(int parent, const std::string& name, const std::string& native,
                     const std::string& archive, const std::string& relative, bool group) {
    Level level;
    level.native = native;
    if (level.native.empty() || level.native.back() != '/') {
        level.native += '/';
    }
    level.archive = archive;
    level.relative = relative;
    level.group = group;
    // O_NOFOLLOW makes the open fail if the name has become a link since it was listed. Only the
    // root is opened by its path, and it may itself be a link.
    int handle = parent < 0 ? ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(parent, name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool listed = false;
    if (handle >= 0) {
        // On success the DIR owns the handle and ~Directory() closes both; when fdopendir() fails
        // the handle is still ours to close.
        level.open.dir = ::fdopendir(handle);
        if (level.open.dir == nullptr) {
            int error = errno;
            ::close(handle);
            errno = error;
        } else {
            listed = listOpenDirectory(level.open.dir, level.names, level.types);
        }
    }
    int error = errno;
    if (!listed) {
        // A listing cut short by an error is dropped whole. With no names left, step() pops the
        // level before it gets to dirfd(), which needs an open directory.
        level.names.clear();
        level.types.clear();
        Report found{Finding::UNREADABLE, native.c_str()};
        found.error = error;
        found.directory = true;
        report(found);
    }
    // What the filter leaves out is as good as not there.
    level.excluded.assign(level.names.size(), false);
    std::vector<std::string> kept;
    for (size_t i = 0; i < level.names.size(); i++) {
        level.excluded[i] = filter_ != nullptr && filter_(filterContext_, relative + level.names[i],
                                                          level.native + level.names[i]);
        if (!level.excluded[i]) {
            kept.push_back(level.names[i]);
        }
    }
    level.clashes = kept.size() > 1 && namesClash(kept);
    if (group) {
        groupDepth_++;
    }
    // Pushed even when the listing failed: the pop in step() undoes the group count, and with an
    // unreadable root the loop in next() still runs once, which is where stopOnError_ takes
    // effect.
    levels_.push_back(std::move(level));
    return listed;
}

// Whether a regular file lies below the directory `native`; the first found goes to `first`.
bool TreeFeed::hasFiles(const std::string& native, std::string& first) {
    std::vector<std::string> names;
    if (!listDirectory(native, names)) {
        return false;
    }
    for (const std::string& name : names) {
        std::string path = native + "/" + name;
        struct stat own;
        struct stat status;
        // lstat() describes the entry itself, stat() what it leads to: a link to a regular file
        // counts, but a link to a directory is not descended, so a loop of links cannot trap the
        // recursion. An entry that cannot be looked at is passed over.
        if (::lstat(path.c_str(), &own) != 0 || ::stat(path.c_str(), &status) != 0) {
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            first = path;
            return true;
        }
        if (S_ISDIR(own.st_mode) && hasFiles(path, first)) {
            return true;
        }
    }
    return false;
}

// The checks of a file's name against the names that one file system would merge with it.
// False when it clashes (reported).
bool TreeFeed::checkClash(Level& level, const std::string& name, const std::string& component,
                          const std::string& native) {
    bool clean = true;
    const std::string relative = level.relative + name;
    if (level.clashes) {
        std::string lower = lowerAscii(name);
        // emplace() keeps the first entry: "README" is stored under "readme", then a file "readme"
        // fails to go in and is reported against the path of README.
        auto [it, added] = level.lowerFiles.emplace(lower, native);
        if (!added) {
            Report found{Finding::CASE_CLASH, native.c_str(), it->second.c_str()};
            found.relative = relative.c_str();
            report(found);
            clean = false;
        }
        // A file can also meet a directory. The directory counts only if a file lies below it, as
        // the feed yields nothing for an empty one: "Data" beside an empty directory "data" is no
        // clash.
        for (size_t i = 0; i < level.names.size(); i++) {
            const std::string& sibling = level.names[i];
            std::string below;
            struct stat own;
            if (!level.excluded[i] && sibling != name && lowerAscii(sibling) == lower &&
                ::lstat((level.native + sibling).c_str(), &own) == 0 && S_ISDIR(own.st_mode) &&
                hasFiles(level.native + sibling, below)) {
                Report found{Finding::CASE_CLASH_DIRECTORY, native.c_str(), below.c_str()};
                report(found);
                clean = false;
                break;
            }
        }
    }
    if (groupDepth_ > 0) {
        // Whole archive names are compared here, since the two files lie in different directories:
        // A\x.txt and a\X.TXT both give "a\x.txt".
        std::string lower = lowerAscii(level.archive + component);
        auto file = groupFiles_.find(lower);
        if (file != groupFiles_.end() && !level.clashes) {
            Report found{Finding::CASE_CLASH, native.c_str(), file->second.c_str()};
            found.relative = relative.c_str();
            report(found);
            clean = false;
        }
        // This file has the name of a directory seen earlier: A\b\c.txt left "a\b" here, and now
        // a\b is a file.
        auto directory = groupDirectories_.find(lower);
        if (directory != groupDirectories_.end()) {
            Report found{Finding::CASE_CLASH_DIRECTORY, native.c_str(), directory->second.c_str()};
            report(found);
            clean = false;
        }
        // The opposite order: "a\b\c.txt" gives the prefixes "a" and "a\b" in turn, and if "a\b"
        // was seen as a file, that earlier file is reported with this one as `other`. Each prefix
        // is recorded for the files still to come.
        for (size_t at = lower.find('\\'); at != std::string::npos; at = lower.find('\\', at + 1)) {
            std::string prefix = lower.substr(0, at);
            auto earlier = groupFiles_.find(prefix);
            if (earlier != groupFiles_.end()) {
                Report found{Finding::CASE_CLASH_DIRECTORY, earlier->second.c_str(),
                             native.c_str()};
                report(found);
                clean = false;
            }
            groupDirectories_.emplace(prefix, native);
        }
        groupFiles_.emplace(lower, native);
    }
    return clean;
}

// The name of one entry as the archive holds it: in the code page, and without the dot or
// blank at its end that OS/2 would drop (two names would meet in one). False when it
// cannot be (reported).
bool TreeFeed::archiveComponent(const std::string& name, const std::string& native,
                                std::string& archive) {
    std::string bad;
    if (codePage_ == nullptr) {
        archive = name;
    } else if (!codePage_->toArchive(name, archive, &bad)) {
        Report found{Finding::UNREPRESENTABLE, native.c_str(), bad.c_str()};
        report(found);
        return false;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        Report found{Finding::BAD_ENDING, native.c_str()};
        found.character = static_cast<unsigned char>(name.back());
        report(found);
        return false;
    }
    return true;
}

// Handles one entry or one pop. It returns 0 for refused and left-out entries too, with `yielded`
// false, so that next() simply goes on. `level` refers into levels_ and must not be used after
// enter() or the pop, which can move or destroy it.
uint32_t TreeFeed::step(Item& item, bool& yielded) {
    yielded = false;
    Level& level = levels_.back();
    if (level.next == level.names.size()) {
        size_t found = level.found;
        bool group = level.group;
        if (levels_.size() > 1 && found == 0) {
            std::string native = level.native.substr(0, level.native.size() - 1);
            report(Report{Finding::EMPTY_DIRECTORY, native.c_str()});
        }
        levels_.pop_back();
        if (group) {
            groupDepth_--;
        }
        // The names of a group stay until the directory that holds its members is done.
        if (levels_.size() == groupParent_) {
            // After the pop, the size equals the index of the level just removed: for groups held
            // by the root groupParent_ is 0, and the names go when levels_ is empty.
            groupFiles_.clear();
            groupDirectories_.clear();
            groupParent_ = SIZE_MAX;
        }
        if (!levels_.empty()) {
            // Passed up so that a parent whose files all lie deeper is not called empty: one file
            // in a/b/ gives b a count of 1, and then a.
            levels_.back().found += found;
        }
        return 0;
    }
    const unsigned char type = level.types[level.next];
    const std::string name = level.names[level.next++];
    const std::string native = level.native + name;
    if (level.excluded[level.next - 1]) {
        report(Report{Finding::EXCLUDED, native.c_str()});
        return 0;
    }
    // A directory refused here or by archiveComponent() is not entered, so nothing below it is
    // looked at or reported.
    NameCheck check = checkNameCharacters(name.data(), name.size(), false);
    if (check.fault != NameFault::NONE) {
        Report found{Finding::BAD_NAME, native.c_str()};
        found.character = check.character;
        report(found);
        return 0;
    }
    std::string component;
    if (!archiveComponent(name, native, component)) {
        return 0;
    }
    // Looked at through the directory's handle; one the listing says is a directory needs no
    // look at all.
    const int at = ::dirfd(level.open.dir);
    struct stat own;
    // A link, or an entry whose file system gives no type (DT_UNKNOWN), takes the fstatat()
    // branch. Of the zeroed `own` only the mode is read, as a directory goes straight to enter().
    if (type == DT_DIR) {
        std::memset(&own, 0, sizeof own);
        own.st_mode = S_IFDIR;
    } else if (::fstatat(at, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        Report found{Finding::UNREADABLE, native.c_str()};
        found.error = errno;
        report(found);
        return 0;
    }
    struct stat status = own;
    if (S_ISLNK(own.st_mode)) {
        if (::fstatat(at, name.c_str(), &status, 0) != 0) {
            report(Report{Finding::LINK_TO_NOTHING, native.c_str()});
            return 0;
        }
        if (S_ISDIR(status.st_mode)) {
            report(Report{Finding::LINK_TO_DIRECTORY, native.c_str()});
            return 0;
        }
    }
    if (S_ISDIR(status.st_mode)) {
        // A sibling spelt alike without regard to case is merged with this one on OS/2.
        bool group = false;
        if (level.clashes) {
            std::string lower = lowerAscii(name);
            for (size_t i = 0; i < level.names.size(); i++) {
                const std::string& sibling = level.names[i];
                struct stat other;
                if (!level.excluded[i] && sibling != name && lowerAscii(sibling) == lower &&
                    ::lstat((level.native + sibling).c_str(), &other) == 0 &&
                    S_ISDIR(other.st_mode)) {
                    group = true;
                }
            }
        }
        // The index of this level. A group found inside another leaves it alone, as the names must
        // last until the outermost holder is done: those of A are still needed when its sibling a
        // is walked.
        if (group && groupParent_ == SIZE_MAX) {
            groupParent_ = levels_.size() - 1;
        }
        // A directory at any depth below a group is marked as one too, so that its files are
        // compared by their whole names and each pop takes off just what its enter() added.
        enter(at, name, native, level.archive + component + "\\", level.relative + name + "/",
              group || groupDepth_ > 0);
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        report(Report{Finding::NOT_REGULAR, native.c_str()});
        return 0;
    }
    auto skipped = std::find_if(skipped_.begin(), skipped_.end(), [&status](const Skipped& file) {
        return file.device == status.st_dev && file.inode == status.st_ino;
    });
    if (skipped != skipped_.end()) {
        if (!skipped->quietly) {
            report(Report{Finding::THE_OUTPUT, native.c_str()});
        }
        return 0;
    }
    std::string archiveName = level.archive + component;
    if (!targetPathFits(prefixLength_, archiveName.size())) {
        Report found{Finding::NAME_TOO_LONG, native.c_str()};
        found.length = archiveName.size();
        report(found);
        return 0;
    }
    auto size = static_cast<uint64_t>(status.st_size);
    if (size > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
        Report found{Finding::TOO_LARGE, native.c_str()};
        found.size = size;
        report(found);
        return 0;
    }
    level.found++;  // a file clashing in case is found, though refused
    if (!checkClash(level, name, component, native)) {
        return 0;
    }
    files_++;
    bytes_ += size;
    // `item` gets bare pointers, so the strings live in members: they stay valid until a later
    // step() yields another file.
    current_ = native;
    currentName_ = archiveName;
    item.name = currentName_.c_str();
    item.sourcePath = current_.c_str();
    item.method = method_;
    item.size = size;
    yielded = true;
    return 0;
}

uint32_t TreeFeed::next(Item& item, bool& more) {
    more = false;
    try {
        if (!started_) {
            started_ = true;
            enter(-1, "", root_, "", "", false);
        }
        while (!levels_.empty()) {
            bool yielded = false;
            uint32_t rc = step(item, yielded);
            // Tested before `yielded`, so that no file is handed out once an error has been
            // counted.
            if (rc == 0 && stopOnError_ && errors_ != 0) {
                rc = ERROR_INVALID_DATA;
            }
            if (rc != 0) {
                return rc;
            }
            if (yielded) {
                more = true;
                return 0;
            }
        }
        return 0;
    } catch (const std::exception&) {
        message_ = "not enough memory to walk the tree";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
