// The regular files below a directory, one at a time, for a pack of the archive writer.
//
// The order is the archive tool's: names sorted by their bytes within each directory, depth
// first, each subdirectory's files where its name sorts. A symbolic link to a regular file
// counts as that file under the link's name. Memory holds the names of the directories on
// the way down only, never a list of all the files.
//
// What cannot go into an archive is found on the way and told to a reporter: errors (the
// archive would be refused) and skips (the entry is left out). Two names of one pack that
// differ only in case are an error, as OS/2 file systems would keep one of them.
//
// Native paths; POSIX calls. Nothing throws; not thread-safe.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive_tools/archive_writer.h"
#include "disk/code_page.h"

class TreeFeed : public ArchiveFeed {
  public:
    enum class Finding {
        // Errors.
        BAD_NAME,              // `character`: a control character, one OS/2 refuses, or `\`
        UNREADABLE,            // a directory or entry that cannot be read: `error`
        NAME_TOO_LONG,         // its name in the archive has `length` bytes (with the prefix)
        TOO_LARGE,             // `size` bytes: more than an archive holds
        CASE_CLASH,            // differs only in case from the file `other`
        CASE_CLASH_DIRECTORY,  // differs only in case from a directory that holds `other`
        UNREPRESENTABLE,       // the code page has no place for the character `other`
        BAD_ENDING,            // ends in `character`, a dot or a blank, which OS/2 drops
        // Skips.
        LINK_TO_DIRECTORY,  // not followed
        LINK_TO_NOTHING,
        NOT_REGULAR,      // a device, FIFO or socket
        THE_OUTPUT,       // the archive being written
        EMPTY_DIRECTORY,  // no files below it
        EXCLUDED,         // the filter leaves it out
    };
    struct Report {
        Finding finding;
        const char* native;  // the entry
        const char* other = "";
        unsigned char character = 0;
        int error = 0;
        size_t length = 0;
        uint64_t size = 0;
        bool directory = false;  // UNREADABLE: a directory that cannot be listed
        const char* relative =
            "";  // CASE_CLASH: the entry's path below the root, as filters see it
    };
    static bool isError(Finding finding) { return finding < Finding::LINK_TO_DIRECTORY; }

    using Reporter = void (*)(void* context, const Report& report);

    // Files below `root` (a directory), each yielded with `method`; `prefixLength` is the
    // archive's path prefix, which counts towards the length of a name. `reporter` may be
    // null.
    TreeFeed(const char* root, int16_t method, size_t prefixLength, Reporter reporter,
             void* context);

    // Names go into the archive in `codePage` (which must outlive the feed); without one,
    // as the native bytes are.
    void setCodePage(CodePage* codePage) { codePage_ = codePage; }
    // Leaves out the file at `path` (the output being written), when it exists; may be
    // called for more than one. `quietly`: without a report (a file of this process's own).
    void skipFile(const char* path, bool quietly = false);
    // Asked of every entry first, with its path below the root as the native side spells it
    // (`/` between names) and its native path: true leaves it out (a directory with all
    // below it): nothing is checked of it, and it clashes with no other name.
    using Filter = bool (*)(void* context, const std::string& archiveName,
                            const std::string& native);
    void setFilter(Filter filter, void* context) {
        filter_ = filter;
        filterContext_ = context;
    }
    // An error found makes next() fail (the tree changed since it was checked) instead of
    // only counting it.
    void stopOnError(bool stop) { stopOnError_ = stop; }

    uint32_t next(Item& item, bool& more) override;
    const char* message() const override { return message_.c_str(); }

    size_t errors() const { return errors_; }
    size_t files() const { return files_; }
    uint64_t bytes() const { return bytes_; }

  private:
    // A directory open while its entries are walked: they are looked at through it, not by
    // their paths from the root again.
    struct Directory {
        DIR* dir = nullptr;
        Directory() = default;
        Directory(Directory&& other) noexcept : dir(other.dir) { other.dir = nullptr; }
        Directory& operator=(Directory&& other) noexcept {
            std::swap(dir, other.dir);
            return *this;
        }
        ~Directory();
    };
    struct Level {
        std::string native;    // the directory, with '/' at the end
        std::string archive;   // its name in the archive, with '\' at the end ("" at the root)
        std::string relative;  // its native path below the root, with '/' at the end
        Directory open;
        std::vector<std::string> names;
        std::vector<unsigned char> types;  // readdir's d_type of each name
        std::vector<bool> excluded;        // by the filter, one for each name
        size_t next = 0;
        size_t found = 0;                               // files yielded below it
        bool clashes = false;                           // two of its names differ only in case
        std::map<std::string, std::string> lowerFiles;  // when clashes: files yielded so far
        bool group = false;  // a directory whose name a sibling shares without regard to case
    };

    uint32_t step(Item& item, bool& yielded);
    bool enter(int parent, const std::string& name, const std::string& native,
               const std::string& archive, const std::string& relative, bool group);
    bool archiveComponent(const std::string& name, const std::string& native, std::string& archive);
    void report(const Report& report);
    bool hasFiles(const std::string& native, std::string& first);
    bool checkClash(Level& level, const std::string& name, const std::string& component,
                    const std::string& native);

    std::string root_;
    int16_t method_;
    size_t prefixLength_;
    Reporter reporter_;
    void* context_;
    CodePage* codePage_ = nullptr;
    Filter filter_ = nullptr;
    void* filterContext_ = nullptr;
    bool stopOnError_ = false;
    bool started_ = false;
    struct Skipped {
        dev_t device;
        ino_t inode;
        bool quietly;
    };
    std::vector<Skipped> skipped_;
    std::vector<Level> levels_;
    // Below directories whose names differ only in case, which one file system merges: the
    // files and directories seen there, by their lower-case archive names.
    std::map<std::string, std::string> groupFiles_;
    std::map<std::string, std::string> groupDirectories_;
    size_t groupDepth_ = 0;          // group directories on the way down
    size_t groupParent_ = SIZE_MAX;  // the level that holds the outermost group
    std::string current_;            // the native path of the file last yielded
    std::string currentName_;
    std::string message_;
    size_t errors_ = 0;
    size_t files_ = 0;
    uint64_t bytes_ = 0;
};
