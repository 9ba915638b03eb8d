// The names of native directories without regard to case, for path resolution (paths.cpp)
// and for the file calls that create, open and remove entries (files.cpp).
//
// Looking a name up without regard to case means reading the whole directory, so each
// directory that resolution passes through is opened once and its names are kept in an index
// (by the ASCII-folded name), read on first use. The index is kept current by the host's own
// creations and removals (noteCreated, noteRemoved) and follows changes made by others:
// - on local file systems through a kernel watch (inotify) on the directory: every change,
//   by this process or any other, is queued by the kernel before the changing call returns,
//   and each lookup takes in what is queued first, so an answer reflects every change that
//   was complete when the lookup began;
// - elsewhere (network and FUSE file systems, where others' changes raise no notification,
//   or when no watch can be had) by the directory's status: device, inode, modification and
//   change times, size and link count, compared at each lookup. Time stamps are coarse (a
//   clock tick, a second or two on some file systems), so a change within the tick of the
//   status that was read can leave the status as it was: an index is trusted only while its
//   status is older than a margin beyond any such granularity, and one made or changed
//   within the margin (the host's own changes included) is read again at its next use.
// Memory is bounded: at most a fixed number of directories are kept (the least recently
// used go first) and a fixed number of names in all; a directory with more names than that
// is read at every lookup, as without an index.
//
// Thread-safe: one lock guards the index; a NameLookup holds it for one resolution.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "host/os2.h"

namespace host::posix {

// An open native directory: its descriptor stays valid as long as a reference lives, also
// when the index has let the directory go meanwhile.
class Directory;
using DirectoryRef = std::shared_ptr<Directory>;

// The descriptor of a directory, for the *at calls (openat, fstatat, unlinkat). It may be an
// O_PATH descriptor (a directory that can be searched but not read).
int directoryFd(const DirectoryRef& directory);

// True when `st` (of a native path) is the directory itself.
bool isDirectory(const DirectoryRef& directory, const struct stat& st);

// One resolution's view of the index: holds its lock and has taken in the changes that
// were queued when it began. Errors are OS/2 error numbers.
class NameLookup {
  public:
    NameLookup();
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // The directory at a native absolute path (a drive's root). `fresh` opens it anew instead
    // of taking the one opened before under that path.
    APIRET root(const std::string& native, bool fresh, DirectoryRef& out);
    // The directory that entry `name` (spelled as in the directory) of `parent` leads to, a
    // symbolic link followed; ERROR_PATH_NOT_FOUND when it is none. `fresh` as for root.
    APIRET child(const DirectoryRef& parent, const std::string& name, bool fresh,
                 DirectoryRef& out);
    // The directory that descriptor `fd` has open (the caller keeps its own descriptor).
    APIRET held(int fd, DirectoryRef& out);
    // Every entry of `directory` that equals `name` without regard to ASCII case, as
    // spelled there (the rule that picks one is chooseEntry, paths.h). ERROR_ACCESS_DENIED
    // when the directory cannot be read and `name` is not spelled as an entry is.
    APIRET matches(const DirectoryRef& directory, const std::string& name,
                   std::vector<std::string>& spellings);
};

// The host made, or took away, entry `name` of `directory` itself.
void noteCreated(const DirectoryRef& directory, const std::string& name);
void noteRemoved(const DirectoryRef& directory, const std::string& name);
// An answer about `directory` proved wrong (a name that was missing exists, say): its index
// is read again at its next use.
void noteDoubt(const DirectoryRef& directory);

}  // namespace host::posix
