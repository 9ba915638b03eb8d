// Paths and drives: OS/2 names over native directories (see paths.h).
//
// Choices where the platform leaves room:
// - OS2_DRIVE_<L> must be an absolute native path; an empty or relative value leaves the
//   drive unmapped (OS2_DRIVE_C unset means C: = /, set but empty means no C:).
// - When no drive holds the working directory, the current drive is C: if mapped, else the
//   first mapped drive, at its root; with no drive at all it is C: and unmapped.
// - A component that matches two or more entries without regard to case names no single
//   file: resolution refuses it with ERROR_ACCESS_DENIED rather than guess, also when one of
//   them is spelled exactly as asked (and a creation never adds yet another spelling).
// - "." and ".." are applied to the text before any entry is looked at, as OS/2 does.
// - An empty path is ERROR_PATH_NOT_FOUND.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"

namespace host::posix {
namespace {

constexpr size_t MAX_PATH = 259;
constexpr size_t MAX_COMPONENT = 255;
constexpr int DRIVES = 26;

struct Drive {
    bool mapped = false;
    std::string root;      // as configured, without trailing slash ("/" stays "/")
    std::string realRoot;  // the same after resolving symbolic links (empty if unresolvable)
    std::vector<std::string> cwd;  // current directory below the root
};

struct DriveState {
    std::mutex mutex;
    bool loaded = false;
    Drive drives[DRIVES];
    ULONG current = 3;
};

DriveState& state() {
    static DriveState s;
    return s;
}

// The pinned directory (pinDirectory), under the drive state's lock.
struct Pin {
    ULONG drive = 0;  // 0: none
    std::vector<std::string> components;
    DirectoryRef parent;
    DirectoryRef directory;
};

Pin& pin() {
    static Pin p;
    return p;
}

// Native absolute path without repeated, trailing or "." components; ".." is kept (only
// realpath can apply it correctly across symbolic links).
std::string normalizeNative(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
        size_t j = i;
        while (j < path.size() && path[j] != '/') {
            ++j;
        }
        if (j > i) {
            std::string part = path.substr(i, j - i);
            if (part != ".") {
                out += '/';
                out += part;
            }
        }
        i = j;
    }
    return out.empty() ? "/" : out;
}

std::string realPathOf(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string joinNative(const std::string& root, const std::vector<std::string>& parts,
                       size_t count) {
    std::string out = root == "/" ? std::string() : root;
    for (size_t i = 0; i < count; ++i) {
        out += '/';
        out += parts[i];
    }
    return out.empty() ? "/" : out;
}

std::string joinOs2(ULONG drive, const std::vector<std::string>& parts) {
    std::string out;
    out += static_cast<char>('A' + drive - 1);
    out += ":\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '\\';
        }
        out += parts[i];
    }
    return out;
}

// The components of `native` below `root`, or false when root is not a prefix of it at a
// component boundary.
bool belowRoot(const std::string& native, const std::string& root,
               std::vector<std::string>& parts) {
    if (root.empty()) {
        return false;
    }
    std::string rest;
    if (root == "/") {
        rest = native;
    } else if (native == root) {
        rest = "";
    } else if (native.size() > root.size() && native.compare(0, root.size(), root) == 0 &&
               native[root.size()] == '/') {
        rest = native.substr(root.size());
    } else {
        return false;
    }
    parts.clear();
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == '/') {
            ++i;
        }
        size_t j = i;
        while (j < rest.size() && rest[j] != '/') {
            ++j;
        }
        if (j > i) {
            parts.push_back(rest.substr(i, j - i));
        }
        i = j;
    }
    return true;
}

// The drive whose root (configured or resolved) is the longest prefix of `native`.
bool findDrive(const DriveState& s, const std::string& native, ULONG& drive,
               std::vector<std::string>& parts) {
    size_t best = 0;
    bool found = false;
    std::vector<std::string> candidate;
    for (int d = 0; d < DRIVES; ++d) {
        const Drive& entry = s.drives[d];
        if (!entry.mapped) {
            continue;
        }
        for (const std::string* root : {&entry.root, &entry.realRoot}) {
            if (belowRoot(native, *root, candidate) && (!found || root->size() > best)) {
                found = true;
                best = root->size();
                drive = static_cast<ULONG>(d + 1);
                parts = candidate;
            }
        }
    }
    return found;
}

bool representable(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (part.find('\\') != std::string::npos) {
            return false;
        }
    }
    return true;
}

void loadLocked(DriveState& s) {
    for (int d = 0; d < DRIVES; ++d) {
        Drive& entry = s.drives[d];
        entry = Drive();
        char name[] = "OS2_DRIVE_X";
        name[10] = static_cast<char>('A' + d);
        const char* value = std::getenv(name);
        if (value == nullptr && d == 2) {
            value = "/";
        }
        if (value == nullptr || value[0] != '/') {
            continue;
        }
        entry.mapped = true;
        entry.root = normalizeNative(value);
        entry.realRoot = realPathOf(entry.root);
    }
    s.current = 0;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd != nullptr) {
        ULONG drive = 0;
        std::vector<std::string> parts;
        if (findDrive(s, cwd, drive, parts) && representable(parts)) {
            s.current = drive;
            s.drives[drive - 1].cwd = parts;
        }
        std::free(cwd);
    }
    if (s.current == 0) {
        s.current = 3;
        if (!s.drives[2].mapped) {
            for (int d = 0; d < DRIVES; ++d) {
                if (s.drives[d].mapped) {
                    s.current = static_cast<ULONG>(d + 1);
                    break;
                }
            }
        }
    }
    s.loaded = true;
}

// Without memory for the map no drive is mapped; the next call tries again.
void ensureLoaded(DriveState& s) {
    if (!s.loaded) {
        if (!allocating([&] { loadLocked(s); })) {
            for (Drive& entry : s.drives) {
                entry = Drive();
            }
            s.current = 3;
            s.loaded = false;
        }
    }
}

bool forbiddenChar(unsigned char c, bool allowWildcards) {
    if (c < 0x20) {
        return true;
    }
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        case '*':
        case '?':
            return !allowWildcards;
        default:
            return false;
    }
}

bool hasWildcard(const std::string& part) {
    return part.find_first_of("*?") != std::string::npos;
}

// The directory part of a resolution: each component looked up in the name index of the
// directory before it, without regard to case; `parts` get the spellings matched.
struct Walk {
    DirectoryRef directory;  // the last one reached: holds the last component when all went well
    size_t depth = 0;        // components leading to it
    bool exists = true;
    std::string leaf;
};

// `from` components of `parts` lead to `start` when it is given (a pinned directory); the
// walk then begins there instead of at the root.
APIRET walk(const std::string& root, std::vector<std::string>& parts, Need need,
            bool allowWildcards, bool fresh, Walk& out, const DirectoryRef& start = nullptr,
            size_t from = 0) {
    NameLookup lookup;
    APIRET rc = NO_ERROR;
    if (start != nullptr) {
        out.directory = start;
        out.depth = from;
    } else {
        rc = lookup.root(root, fresh, out.directory);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    std::vector<std::string> spellings;
    for (size_t i = from; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        if (last && allowWildcards && hasWildcard(parts[i])) {
            out.exists = false;
            out.leaf = parts[i];
            break;
        }
        rc = lookup.matches(out.directory, parts[i], spellings);
        std::string match;
        if (rc == NO_ERROR) {
            rc = chooseEntry(parts[i], spellings, match);
        }
        if (rc == ERROR_FILE_NOT_FOUND) {
            if (!last) {
                return ERROR_PATH_NOT_FOUND;
            }
            if (need == Need::Existing) {
                return ERROR_FILE_NOT_FOUND;
            }
            out.exists = false;
            out.leaf = parts[i];
            break;
        }
        if (rc != NO_ERROR) {
            return rc;
        }
        parts[i] = match;
        if (last) {
            out.leaf = std::move(match);
        } else {
            DirectoryRef next;
            rc = lookup.child(out.directory, parts[i], fresh, next);
            if (rc != NO_ERROR) {
                return rc;
            }
            out.directory = std::move(next);
            out.depth = i + 1;
        }
    }
    return NO_ERROR;
}

APIRET resolveImpl(PCSZ path, Need need, Resolution& out, bool allowWildcards) {
    if (path == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    size_t length = std::strlen(path);
    if (length == 0) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (length > MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    const char* rest = path;
    ULONG drive = 0;
    bool hasDrive = length >= 2 && path[1] == ':' &&
                    ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (hasDrive) {
        drive = static_cast<ULONG>((path[0] & ~0x20) - 'A' + 1);
        rest = path + 2;
    }

    Drive snapshot;
    {
        DriveState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ensureLoaded(s);
        if (drive == 0) {
            drive = s.current;
        }
        snapshot = s.drives[drive - 1];
    }
    if (!snapshot.mapped) {
        return ERROR_INVALID_DRIVE;
    }

    // Build the component list from the text alone.
    std::vector<std::string> parts;
    bool absolute = *rest == '\\' || *rest == '/';
    if (!absolute) {
        parts = snapshot.cwd;
    }
    const char* p = rest;
    std::vector<std::string> given;
    while (*p != '\0') {
        while (*p == '\\' || *p == '/') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != '\\' && *p != '/') {
            ++p;
        }
        if (p > start) {
            given.emplace_back(start, p);
        }
    }
    for (size_t i = 0; i < given.size(); ++i) {
        const std::string& part = given[i];
        if (part.size() > MAX_COMPONENT) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        bool last = i + 1 == given.size();
        for (char c : part) {
            if (forbiddenChar(static_cast<unsigned char>(c), allowWildcards && last)) {
                return ERROR_INVALID_NAME;
            }
        }
    }
    for (const std::string& part : given) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    // The fully qualified form obeys the same limit as the text.
    size_t qualified = 3;
    for (size_t i = 0; i < parts.size(); ++i) {
        qualified += parts[i].size() + (i > 0 ? 1 : 0);
    }
    if (qualified > MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }

    // A path into the pinned directory goes through its descriptor from there on.
    Pin pinned;
    {
        DriveState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Pin& p = pin();
        bool inside = p.drive == drive && parts.size() >= p.components.size();
        for (size_t i = 0; inside && i < p.components.size(); ++i) {
            inside = equalNoCase(parts[i], p.components[i]);
        }
        if (inside) {
            pinned = p;
        }
    }
    Walk found;
    if (pinned.drive != 0) {
        size_t depth = pinned.components.size();
        for (size_t i = 0; i < depth; ++i) {
            parts[i] = pinned.components[i];
        }
        if (parts.size() == depth) {
            found.directory = pinned.parent;
            found.depth = depth - 1;
            found.leaf = parts.back();
        } else {
            APIRET rc = walk(snapshot.root, parts, need, allowWildcards, false, found,
                             pinned.directory, depth);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
    } else if (!parts.empty()) {
        // A directory kept open may no longer be the one its native path leads to (a symbolic
        // link or a mount on the way changed): then the walk is made again, each opened anew.
        std::vector<std::string> given = parts;
        for (int round = 0; round < 2; ++round) {
            found = Walk();
            parts = given;
            APIRET rc = walk(snapshot.root, parts, need, allowWildcards, round > 0, found);
            if (found.directory == nullptr) {
                return rc;
            }
            std::string reached = joinNative(snapshot.root, parts, found.depth);
            struct stat st;
            bool current = ::stat(reached.c_str(), &st) == 0 && isDirectory(found.directory, st);
            if (current || round > 0) {
                if (rc != NO_ERROR) {
                    return rc;
                }
                break;
            }
        }
    }

    out.drive = drive;
    out.path.native = joinNative(snapshot.root, parts, parts.size());
    out.path.os2 = joinOs2(drive, parts);
    out.path.exists = found.exists;
    out.components = std::move(parts);
    if (!out.components.empty()) {
        out.parent = std::move(found.directory);
        out.leaf = std::move(found.leaf);
    }
    return NO_ERROR;
}

}  // namespace

APIRET chooseEntry(const std::string&, const std::vector<std::string>& spellings,
                   std::string& match) {
    if (spellings.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Two entries that differ only in case are one name to a program that ignores case: one
    // of them may be written and the other judged or started. Neither is taken, not even
    // the one spelled exactly as asked.
    if (spellings.size() > 1) {
        return ERROR_ACCESS_DENIED;
    }
    match = spellings.front();
    return NO_ERROR;
}

APIRET resolveDetailed(PCSZ path, Need need, Resolution& out, bool allowWildcards) {
    return allocating(ERROR_NOT_ENOUGH_MEMORY,
                      [&]() -> APIRET { return resolveImpl(path, need, out, allowWildcards); });
}

}  // namespace host::posix

// The public face, host/native.h.
namespace host {
using namespace posix;

APIRET resolvePath(PCSZ path, Need need, ResolvedPath& out, bool allowWildcards) {
    Resolution full;
    APIRET rc = resolveDetailed(path, need, full, allowWildcards);
    if (rc == NO_ERROR) {
        out = std::move(full.path);
    }
    return rc;
}

APIRET nativeToOs2(const std::string& native, std::string& os2) {
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        if (native.empty() || native[0] != '/') {
            return ERROR_PATH_NOT_FOUND;
        }
        ULONG drive = 0;
        std::vector<std::string> parts;
        bool found;
        {
            DriveState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            ensureLoaded(s);
            found = findDrive(s, normalizeNative(native), drive, parts);
            if (!found) {
                std::string real = realPathOf(native);
                found = !real.empty() && findDrive(s, real, drive, parts);
            }
        }
        if (!found) {
            return ERROR_PATH_NOT_FOUND;
        }
        if (!representable(parts)) {
            return ERROR_INVALID_NAME;
        }
        os2 = joinOs2(drive, parts);
        return NO_ERROR;
    });
}

std::string currentNativeDirectory() {
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    const Drive& entry = s.drives[s.current - 1];
    if (!entry.mapped) {
        return std::string();
    }
    return allocating(std::string(),
                      [&] { return joinNative(entry.root, entry.cwd, entry.cwd.size()); });
}

}  // namespace host

namespace host::posix {

void TestHelper::reloadDriveMap() {
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded = false;
    ensureLoaded(s);
}

ULONG currentDrive() {
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    return s.current;
}

ULONG mappedDrives() {
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    ULONG bits = 0;
    for (int d = 0; d < DRIVES; ++d) {
        if (s.drives[d].mapped) {
            bits |= 1U << d;
        }
    }
    return bits;
}

APIRET setCurrentDrive(ULONG drive) {
    if (drive < 1 || drive > DRIVES) {
        return ERROR_INVALID_DRIVE;
    }
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    if (!s.drives[drive - 1].mapped) {
        return ERROR_INVALID_DRIVE;
    }
    s.current = drive;
    return NO_ERROR;
}

APIRET currentDirectory(ULONG drive, std::string& directory) {
    if (drive > DRIVES) {
        return ERROR_INVALID_DRIVE;
    }
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    if (drive == 0) {
        drive = s.current;
    }
    const Drive& entry = s.drives[drive - 1];
    if (!entry.mapped) {
        return ERROR_INVALID_DRIVE;
    }
    if (!allocating([&] {
            directory.clear();
            for (size_t i = 0; i < entry.cwd.size(); ++i) {
                if (i > 0) {
                    directory += '\\';
                }
                directory += entry.cwd[i];
            }
        })) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

APIRET setCurrentDirectory(const Resolution& directory) {
    if (directory.drive < 1 || directory.drive > DRIVES) {
        return ERROR_INVALID_DRIVE;
    }
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    if (!allocating([&] { s.drives[directory.drive - 1].cwd = directory.components; })) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

APIRET pinDirectory(ULONG drive, const std::vector<std::string>& components, int parentFd, int fd) {
    if (drive < 1 || drive > DRIVES || components.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    Pin p;
    APIRET rc = allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        NameLookup lookup;
        APIRET held = lookup.held(parentFd, p.parent);
        if (held == NO_ERROR) {
            held = lookup.held(fd, p.directory);
        }
        p.components = components;
        return held;
    });
    if (rc != NO_ERROR) {
        return rc;
    }
    p.drive = drive;
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    if (!s.drives[drive - 1].mapped) {
        return ERROR_INVALID_DRIVE;
    }
    pin() = std::move(p);
    return NO_ERROR;
}

void unpinDirectory() {
    Pin gone;
    DriveState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::swap(gone, pin());
    // A directory about to go is current no longer: its parent is.
    if (gone.drive != 0 && s.drives[gone.drive - 1].cwd == gone.components) {
        s.drives[gone.drive - 1].cwd.pop_back();
    }
}

bool isCurrentDirectory(const struct stat& st) {
    std::vector<std::string> current;
    {
        DriveState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ensureLoaded(s);
        if (!allocating([&] {
                for (const Drive& entry : s.drives) {
                    if (entry.mapped) {
                        current.push_back(joinNative(entry.root, entry.cwd, entry.cwd.size()));
                    }
                }
            })) {
            return true;  // cannot tell: better kept than removed from under a drive
        }
    }
    // By identity, not by name: two drives, or a link, may lead to the same directory.
    for (const std::string& native : current) {
        struct stat cwd;
        if (::stat(native.c_str(), &cwd) == 0 && cwd.st_dev == st.st_dev &&
            cwd.st_ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace host::posix
