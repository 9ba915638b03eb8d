#include "host/posix/profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "host/posix/defaults.h"
#include "host/posix/errors.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"

namespace host::posix {
namespace {

// ---- The text -----------------------------------------------------------------------------

enum class LineKind { Other, Header, Key };

struct Line {
    size_t begin;       // first byte
    size_t contentEnd;  // the terminator ("\n" or "\r\n") starts here
    size_t end;         // one past the terminator
    LineKind kind;
    size_t section;  // index of the header line above, or npos before the first header
};

constexpr size_t NO_SECTION = static_cast<size_t>(-1);

// The parsed profile: edits produce a new text in which only the lines concerned differ.
class ProfileText {
  public:
    explicit ProfileText(std::string text) : text_(std::move(text)) { parse(); }

    const std::string& text() const { return text_; }

    bool find(std::string_view app, std::string_view key, std::string_view& value) const {
        for (const Line& line : lines_) {
            if (isKeyOf(line, app, key)) {
                value = valueOf(line);
                return true;
            }
        }
        return false;
    }

    // Applications that have at least one key, each once, in the order of the file.
    void appNames(std::vector<std::string_view>& names) const {
        for (const Line& line : lines_) {
            if (line.kind != LineKind::Key || line.section == NO_SECTION) {
                continue;
            }
            std::string_view app = headerName(lines_[line.section]);
            bool seen = false;
            for (std::string_view name : names) {
                seen = seen || name == app;
            }
            if (!seen) {
                names.push_back(app);
            }
        }
    }

    void keyNames(std::string_view app, std::vector<std::string_view>& names) const {
        for (const Line& line : lines_) {
            if (line.kind != LineKind::Key || !inApp(line, app)) {
                continue;
            }
            std::string_view key = keyOf(line);
            bool seen = false;
            for (std::string_view name : names) {
                seen = seen || name == key;
            }
            if (!seen) {
                names.push_back(key);
            }
        }
    }

    // Each edit returns whether the text changed.
    bool set(std::string_view app, std::string_view key, std::string_view value) {
        for (const Line& line : lines_) {
            if (isKeyOf(line, app, key)) {
                if (valueOf(line) == value) {
                    return false;
                }
                std::string out;
                out.reserve(text_.size() + value.size() + 1);
                out.append(text_, 0, line.begin);
                appendEntry(out, key, value);
                out.append(text_, line.contentEnd, std::string::npos);
                replace(std::move(out));
                return true;
            }
        }
        // A new key goes after the last key of the application's first section, so blank
        // lines and comments that close the section stay where they are.
        size_t header = NO_SECTION;
        size_t after = NO_SECTION;
        for (size_t i = 0; i < lines_.size(); ++i) {
            const Line& line = lines_[i];
            if (header == NO_SECTION) {
                if (line.kind == LineKind::Header && headerName(line) == app) {
                    header = after = i;
                }
            } else if (line.kind == LineKind::Header) {
                break;
            } else if (line.kind == LineKind::Key) {
                after = i;
            }
        }
        std::string out;
        out.reserve(text_.size() + app.size() + key.size() + value.size() + 8);
        if (after != NO_SECTION) {
            const Line& line = lines_[after];
            out.append(text_, 0, line.end);
            if (line.end == line.contentEnd) {
                out += closingEol();  // the file's last line had no terminator
            }
            appendEntry(out, key, value);
            out += eol();
            out.append(text_, line.end, std::string::npos);
        } else {
            out = text_;
            if (!out.empty() && out.back() != '\n') {
                out += closingEol();
            }
            out += '[';
            out += app;
            out += ']';
            out += eol();
            appendEntry(out, key, value);
            out += eol();
        }
        replace(std::move(out));
        return true;
    }

    // Every line of the key goes, should the file hold it more than once.
    bool removeKey(std::string_view app, std::string_view key) {
        return removeWhere([&](const Line& line) { return isKeyOf(line, app, key); });
    }

    // Every section of that name goes, with all its lines.
    bool removeApp(std::string_view app) {
        return removeWhere([&](const Line& line) {
            return (line.kind == LineKind::Header && headerName(line) == app) || inApp(line, app);
        });
    }

  private:
    void parse() {
        lines_.clear();
        size_t section = NO_SECTION;
        size_t pos = 0;
        while (pos < text_.size()) {
            size_t newline = text_.find('\n', pos);
            Line line{};
            line.begin = pos;
            line.end = newline == std::string::npos ? text_.size() : newline + 1;
            line.contentEnd = newline == std::string::npos ? text_.size() : newline;
            if (line.contentEnd > line.begin && newline != std::string::npos &&
                text_[line.contentEnd - 1] == '\r') {
                --line.contentEnd;
            }
            std::string_view content = contentOf(line);
            if (content.size() >= 2 && content.front() == '[' && content.back() == ']') {
                line.kind = LineKind::Header;
                section = lines_.size();
            } else if (content.find('=') != std::string_view::npos) {
                line.kind = LineKind::Key;
            } else {
                line.kind = LineKind::Other;
            }
            line.section = line.kind == LineKind::Header ? NO_SECTION : section;
            lines_.push_back(line);
            pos = line.end;
        }
    }

    template <class Predicate>
    bool removeWhere(Predicate drop) {
        std::string out;
        out.reserve(text_.size());
        bool changed = false;
        for (const Line& line : lines_) {
            if (drop(line)) {
                changed = true;
            } else {
                out.append(text_, line.begin, line.end - line.begin);
            }
        }
        if (changed) {
            replace(std::move(out));
        }
        return changed;
    }

    void replace(std::string text) {
        text_ = std::move(text);
        parse();
    }

    std::string_view contentOf(const Line& line) const {
        return std::string_view(text_).substr(line.begin, line.contentEnd - line.begin);
    }
    std::string_view headerName(const Line& line) const {
        std::string_view content = contentOf(line);
        return content.substr(1, content.size() - 2);
    }
    std::string_view keyOf(const Line& line) const {
        std::string_view content = contentOf(line);
        return content.substr(0, content.find('='));
    }
    std::string_view valueOf(const Line& line) const {
        std::string_view content = contentOf(line);
        return content.substr(content.find('=') + 1);
    }
    bool inApp(const Line& line, std::string_view app) const {
        return line.section != NO_SECTION && headerName(lines_[line.section]) == app;
    }
    bool isKeyOf(const Line& line, std::string_view app, std::string_view key) const {
        return line.kind == LineKind::Key && inApp(line, app) && keyOf(line) == key;
    }
    // New lines end as the file's first line does.
    const char* eol() const {
        if (!lines_.empty() && lines_[0].end - lines_[0].contentEnd == 2) {
            return "\r\n";
        }
        return "\n";
    }
    // The terminator for a last line that had none. A line that ends in "\r" keeps it as
    // part of its value only when "\r\n" follows.
    const char* closingEol() const { return text_.back() == '\r' ? "\r\n" : eol(); }
    static void appendEntry(std::string& out, std::string_view key, std::string_view value) {
        out += key;
        out += '=';
        out += value;
    }

    std::string text_;
    std::vector<Line> lines_;
};

// ---- The file -----------------------------------------------------------------------------

int openRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool flockRetry(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// The sidecar lock; closing the descriptor releases it.
class ProfileLock {
  public:
    ProfileLock() = default;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    ~ProfileLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool exclusive(const std::string& lockPath) {
        fd_ = openRetry(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        return fd_ >= 0 && flockRetry(fd_, LOCK_EX);
    }

    // Readers do not create the lock file: until some writer has made it there has been no
    // change to wait for, and each version of the profile is whole thanks to the rename.
    void shared(const std::string& lockPath) {
        fd_ = openRetry(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ >= 0) {
            flockRetry(fd_, LOCK_SH);
        }
    }

  private:
    int fd_ = -1;
};

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with mode 0700 for what is missing.
bool ensureDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    std::string parent = parentOf(dir);
    if (parent != dir && !ensureDirectory(parent)) {
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A profile reached through a symbolic link is changed where the link points, so the link
// survives the rename.
std::string fileBehind(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return path;
}

enum class ReadResult { Ok, Missing, Failed };

// The file's owner and permissions, which a change keeps.
struct FileMode {
    mode_t mode = 0600;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

ReadResult readProfile(const std::string& path, std::string& text, FileMode& mode) {
    int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Failed;
    }
    mode.mode = st.st_mode & 0777;
    mode.uid = st.st_uid;
    mode.gid = st.st_gid;
    text.clear();
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return ReadResult::Ok;
}

// Writes text to a new file beside path, flushes it and renames it over path.
bool replaceProfile(const std::string& path, const std::string& text, const FileMode& mode) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Root changing a user's profile leaves it the user's.
    if (mode.uid != static_cast<uid_t>(-1) && mode.uid != ::geteuid()) {
        ::fchown(fd, mode.uid, mode.gid);
    }
    bool ok = ::fchmod(fd, mode.mode) == 0 && writeFully(fd, text.data(), text.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk too.
    int dirFd = openRetry(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "";
}

bool hasLineBreak(PCSZ text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Copies a zero-terminated text truncated to the buffer; returns the bytes copied.
ULONG copyTerminated(std::string_view text, char* buffer, ULONG size) {
    size_t count = text.size() + 1 < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<ULONG>(count + 1);
}

// A list of zero-terminated names and one more zero, truncated to the buffer.
ULONG copyNameList(const std::vector<std::string_view>& names, char* buffer, ULONG size) {
    std::string list;
    for (std::string_view name : names) {
        list += name;
        list += '\0';
    }
    list += '\0';
    size_t count = list.size() < size ? list.size() : size;
    std::memcpy(buffer, list.data(), count);
    buffer[count - 1] = '\0';
    return static_cast<ULONG>(count);
}

// The native form of an OS/2 path to a file whose directories may be missing; with create
// they are made (mode 0700) on the way.
APIRET resolveOs2File(const std::string& os2, bool create, std::string& native) {
    ResolvedPath resolved;
    APIRET rc = resolvePath(os2.c_str(), Need::Parent, resolved);
    if (rc == ERROR_PATH_NOT_FOUND && create) {
        size_t cut = os2.find_last_of("\\/");
        if (cut == std::string::npos || cut == 0 || (cut == 2 && os2[1] == ':')) {
            return rc;  // the root itself is missing
        }
        std::string parent;
        rc = resolveOs2File(os2.substr(0, cut), true, parent);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            return errnoToApiret(errno);
        }
        rc = resolvePath(os2.c_str(), Need::Parent, resolved);
    }
    if (rc == NO_ERROR) {
        native = resolved.native;
    }
    return rc;
}

// The native path of the user profile as the settings name it now. 0, or the error of an
// OS/2-form USER_INI that does not resolve (ERROR_PATH_NOT_FOUND for a missing directory,
// unless createDirectories makes them), or ERROR_PATH_NOT_FOUND when no home is known.
APIRET userProfilePath(std::string& native, bool createDirectories) {
    const char* setting = std::getenv("USER_INI");
    if (setting != nullptr && setting[0] != '\0') {
        if (setting[0] == '/') {
            native = setting;
            return NO_ERROR;
        }
        return resolveOs2File(setting, createDirectories, native);
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        native = std::string(config) + "/os2/OS2.INI";
        return NO_ERROR;
    }
    std::string home = homeDirectory();
    if (home.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    native = home + "/.config/os2/OS2.INI";
    return NO_ERROR;
}

// Whether PrfWriteProfileString takes these arguments (see profile.h).
bool acceptable(PCSZ app, PCSZ key, PCSZ value) {
    if (app == nullptr || app[0] == '\0' || hasLineBreak(app)) {
        return false;
    }
    if (key != nullptr && (key[0] == '\0' || key[0] == '[' || std::strchr(key, '=') != nullptr ||
                           hasLineBreak(key))) {
        return false;
    }
    return key == nullptr || value == nullptr || !hasLineBreak(value);
}

// Applies one edit under the exclusive lock; true when the profile holds the change.
template <class Edit>
bool changeProfile(Edit edit) {
    std::string path;
    if (userProfilePath(path, true) != NO_ERROR || !ensureDirectory(parentOf(path))) {
        return false;
    }
    std::string target = fileBehind(path);
    ProfileLock lock;
    if (!lock.exclusive(target + ".lock")) {
        return false;
    }
    std::string text;
    FileMode mode;
    if (readProfile(target, text, mode) == ReadResult::Failed) {
        return false;
    }
    ProfileText profile(std::move(text));
    if (!edit(profile)) {
        return true;  // already as asked
    }
    return replaceProfile(target, profile.text(), mode);
}

}  // namespace

ULONG PosixProfileService::PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey,
                                                 PCSZ pszDefault, PVOID pBuffer,
                                                 ULONG cchBufferMax) {
    if (pBuffer == nullptr || cchBufferMax == 0) {
        return 0;
    }
    char* buffer = static_cast<char*>(pBuffer);
    buffer[0] = '\0';
    if (hini != HINI_USERPROFILE) {
        return 0;
    }
    // Copying comes last: when memory runs out the buffer still holds the empty string.
    return allocating(0, [&]() -> ULONG {
        std::string path;
        APIRET located = userProfilePath(path, false);
        if (located != NO_ERROR && located != ERROR_PATH_NOT_FOUND) {
            return 0;
        }
        std::string target = located == NO_ERROR ? fileBehind(path) : std::string();
        std::string text;
        FileMode mode;
        ReadResult read = ReadResult::Missing;  // a directory on the way is missing
        if (located == NO_ERROR) {
            ProfileLock lock;
            lock.shared(target + ".lock");
            read = readProfile(target, text, mode);
        }
        if (read == ReadResult::Failed) {
            return 0;
        }
        ProfileText profile(std::move(text));
        if (pszApp == nullptr) {
            std::vector<std::string_view> names;
            profile.appNames(names);
            return copyNameList(names, buffer, cchBufferMax);
        }
        if (pszKey == nullptr) {
            std::vector<std::string_view> names;
            profile.keyNames(pszApp, names);
            return copyNameList(names, buffer, cchBufferMax);
        }
        std::string_view value;
        if (profile.find(pszApp, pszKey, value)) {
            return copyTerminated(value, buffer, cchBufferMax);
        }
        if (pszDefault == nullptr) {
            return 0;
        }
        return copyTerminated(pszDefault, buffer, cchBufferMax);
    });
}

BOOL PosixProfileService::PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    if (hini != HINI_USERPROFILE || !acceptable(pszApp, pszKey, pszData)) {
        return FALSE;
    }
    return allocating(FALSE, [&]() -> BOOL {
        bool done = changeProfile([&](ProfileText& profile) {
            if (pszKey == nullptr) {
                return profile.removeApp(pszApp);
            }
            if (pszData == nullptr) {
                return profile.removeKey(pszApp, pszKey);
            }
            return profile.set(pszApp, pszKey, pszData);
        });
        if (!done) {
            return FALSE;
        }
        if (traceEnabled()) {
            traceEvent("profile-write", TraceFields()
                                            .text("app", pszApp)
                                            .text("key", pszKey)
                                            .text("value", pszKey != nullptr ? pszData : nullptr));
        }
        return TRUE;
    });
}

// ---- Test hooks (testing.h) -------------------------------------------------------------

bool TestHelper::profileLookup(const std::string& text, std::string_view app, std::string_view key,
                               std::string& value) {
    ProfileText profile(text);
    std::string_view found;
    if (!profile.find(app, key, found)) {
        return false;
    }
    value = found;
    return true;
}

std::vector<std::pair<std::string, std::string>> TestHelper::profileEntries(
    const std::string& text) {
    ProfileText profile(text);
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<std::string_view> apps;
    profile.appNames(apps);
    for (std::string_view app : apps) {
        std::vector<std::string_view> keys;
        profile.keyNames(app, keys);
        for (std::string_view key : keys) {
            all.emplace_back(app, key);
        }
    }
    return all;
}

bool TestHelper::profileApply(std::string& text, PCSZ app, PCSZ key, PCSZ value) {
    ProfileText profile(std::move(text));
    bool changed = key == nullptr     ? profile.removeApp(app)
                   : value == nullptr ? profile.removeKey(app, key)
                                      : profile.set(app, key, value);
    text = profile.text();
    return changed;
}

bool TestHelper::profileAcceptable(PCSZ app, PCSZ key, PCSZ value) {
    return acceptable(app, key, value);
}

ProfileService& defaultProfileService() {
    static PosixProfileService service;
    return service;
}

}  // namespace host::posix
