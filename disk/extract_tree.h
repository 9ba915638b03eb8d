// The directory of extraction of the archive tool, and the files it writes below it.
//
// Every directory and file is opened relative to the directory of extraction without
// following a symbolic link in any component: with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where the kernel has it, else one component at a time with
// O_NOFOLLOW | O_DIRECTORY. A directory is checked in the same call that opens it, and a file
// is written into the directory handle that was checked, so nothing swapped in between the
// check and the write can lead elsewhere.
//
// Names are matched as OS/2 file systems match them: an entry that equals a component
// without regard to ASCII case is that component (so an existing "Docs" takes the files of
// "DOCS\..."), and a component that two entries match is ambiguous. What tvx itself creates
// is known at once; what others change meanwhile is at worst matched by its old spelling.
//
// The directories a file needs may be made later, on another thread (makeDirectories), so
// that a caller can leave the making to workers and keep the names on one thread.
//
// Native paths and POSIX calls; results are errno values or the Problem below. Nothing
// throws but std::bad_alloc. One thread, but for makeDirectories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive_tools/archive_check.h"

// True for the names OS/2 runs as programs: .EXE, .COM, .CMD and .BAT, in any case. They are
// the only files extraction gives execute bits.
bool isProgramName(const std::string& name);

class ExtractTree {
  public:
    // What stands at a name.
    enum class Entry { MISSING, FILE, READ_ONLY_FILE, DIRECTORY, LINK, OTHER };
    // Why a target cannot be reached.
    enum class Problem {
        NONE,
        LINK,             // a component on the way is a symbolic link
        NOT_A_DIRECTORY,  // a component on the way is not a directory
        AMBIGUOUS,        // two entries match a component without regard to case
        SYSTEM,           // a call failed (`error`)
    };

    struct Place {
        Problem problem = Problem::NONE;
        size_t at = 0;       // the component at fault
        int error = 0;       // SYSTEM: errno
        int directory = -1;  // the open directory that holds the file; -1 when not there yet;
                             // with Create::LATER, the one `missing` is to be made in
        std::vector<std::string> missing;  // Create::LATER: the directories still to be made
        std::string name;  // the file's name in it: an existing entry's spelling, else its own
        std::string path;  // where that is, below the directory of extraction ('/' between)
        Entry entry = Entry::MISSING;  // what stands at `name`
    };

    // What locate() does with directories that do not exist: nothing; make them now; or
    // count them as made and leave their making to makeDirectories().
    enum class Create { NO, NOW, LATER };

    ExtractTree() = default;
    ~ExtractTree();
    ExtractTree(const ExtractTree&) = delete;
    ExtractTree& operator=(const ExtractTree&) = delete;

    // Opens the directory of extraction, `root` (native; the person's own choice, so links
    // on the way to it are followed). 0 or errno.
    int open(const std::string& root);
    // The walk instead of openat2, as on kernels without it; for tests.
    void useOpenat2(bool use) { openat2_ = use; }

    // Finds the directory that holds `components` (the target's path, split) and what stands
    // at its last name. With `create`, missing directories are made (mode 0777 less the
    // umask) and `directory` is open; without, nothing is made and `directory` is -1 where
    // a directory does not exist yet. The handle stays valid until the next call.
    Place locate(const std::vector<std::string>& components, bool create) {
        return locate(components, create ? Create::NOW : Create::NO);
    }
    // The same; with LATER nothing is made, and `directory` with `missing` say what
    // makeDirectories() is to make (as long as no directory was made, the file's own
    // directory with nothing missing). Later calls count those directories as made, empty.
    Place locate(const std::vector<std::string>& components, Create create);

    // Tells the tree that `name` now stands in the directory at `path` (as locate gave it).
    void added(const std::string& path, const std::string& name);
    // Tells the tree that the directories of `place` (a locate() with LATER) were made, and
    // hands it `handle` of the file's directory (duplicated, the caller keeps its own).
    // `found`: as makeDirectories() gave it (those from there on are listed again).
    void made(const Place& place, int handle, size_t found);

  private:
    struct Directory {
        int handle = -1;
        bool listed = false;
        bool planned = false;  // counted as made by Create::LATER; not known to exist yet
        std::map<std::string, std::string> names;  // lower case -> spelling; "" ambiguous
    };

    Directory* openDirectory(const std::string& key, Directory* parent,
                             const std::string& parentKey, const std::string& name, Place& place,
                             size_t at);
    bool list(Directory& directory);
    void lessHandles();
    // Opens the directory at `key` (which exists, as do its parents) for the place.
    Directory* opened(const std::string& key, Place& place, size_t at);

    int root_ = -1;
    bool openat2_ = true;
    std::map<std::string, Directory> directories_;  // by path below the root ("" for it)
    std::vector<Directory*> open_;                  // those with a handle but the root's
};

// What makeDirectories() gives: a handle of the last directory, or where and why it failed.
struct MadeDirectories {
    int handle = -1;  // the caller's to close
    ExtractTree::Problem problem = ExtractTree::Problem::NONE;
    size_t at = 0;     // the index in `missing` of the directory at fault
    int error = 0;     // SYSTEM: errno
    size_t found = 0;  // the index in `missing` of the first that stood there already, or
                       // its size when every one was made here
};

// Makes `missing` one below the other in the open `directory`, each opened from its parent
// without following a link (one that stands there already is taken when it is a directory).
// The handle is of the last, or a duplicate of `directory` when nothing is missing. Any thread.
MadeDirectories makeDirectories(int directory, const std::vector<std::string>& missing);

// The path below the directory of extraction of the directory `at` of `place.missing`.
std::string missingPath(const ExtractTree::Place& place, size_t at);

// A member's file while it is written: a temporary file in its directory, renamed to its
// name when whole. Until then it is claimed for removeTemporaries(), and it is removed when
// the object goes without finish().
class MemberFile final : public MemberSink {
  public:
    MemberFile() = default;
    ~MemberFile();
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;

    // Creates the temporary file in `directory`, with mode 0777 (a program) or 0666 less the
    // umask. False with error() set.
    bool create(int directory, bool program);
    bool write(const char* data, size_t size) override;
    uint64_t written() const { return written_; }
    // Writes `size` bytes at `offset` without moving the file's position or touching this
    // object: any thread, several at once at different offsets, while the file is open. 0 or
    // errno; the bytes count in written() once the owner adds them (wrote()).
    int writeAt(const char* data, size_t size, uint64_t offset) const;
    void wrote(uint64_t size) { written_ += size; }

    // Gives the file `mtime` (seconds since 1970; 0 leaves the time of writing) and closes
    // it, still under its temporary name. False with error() set; the temporary file is
    // removed then. It may be called on another thread than finish(), one after the other.
    bool complete(uint32_t mtime);

    enum class Replace { NEVER, EXISTING };
    // Completes the file (unless complete() did) and renames it to `name` in its
    // directory: with NEVER only if nothing stands there (EEXIST otherwise), with EXISTING
    // over a file (not over a directory). False with error() set; the temporary file is
    // removed then.
    bool finish(const std::string& name, uint32_t mtime, Replace replace);
    // Removes the temporary file.
    void discard();

    int error() const { return error_; }

  private:
    bool fail(int error);

    int directory_ = -1;
    int handle_ = -1;
    int slot_ = -1;
    char temporary_[64] = {};
    uint64_t written_ = 0;
    int error_ = 0;
};
