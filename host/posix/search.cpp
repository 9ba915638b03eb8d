// DosFindFirst, DosFindNext and DosFindClose of the POSIX host.
//
// A search takes a snapshot of the directory at DosFindFirst: the matching entries, sorted by
// name without regard to case, with their status at that time; each call delivers the next.
// Choices where the platform leaves room:
// - `*` and `?` match any run and any single character without regard to ASCII case; a
//   pattern ending in ".*" also matches names without a dot, so "*.*" matches every name.
// - Entries that are neither regular files nor directories (pipes, sockets, devices) count
//   as system files; names starting with a dot as hidden. The may-have bits FILE_HIDDEN,
//   FILE_SYSTEM and FILE_DIRECTORY admit them; must-have bits are the attribute bits << 8.
// - A failed DosFindFirst (no match, small buffer, bad path) hands out no handle.
// - A buffer too small for the next match gives ERROR_BUFFER_OVERFLOW and keeps that match
//   for the next call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/files.h"
#include "host/posix/paths.h"
#include "host/posix/syscall.h"

namespace host::posix {
namespace {

struct Match {
    std::string name;
    FILEFINDBUF3 entry;
};

struct Search {
    std::vector<Match> matches;
    size_t next = 0;
};

class SearchTable {
  public:
    ~SearchTable() {
        for (auto& [handle, search] : searches_) {
            delete search;
        }
    }

    // Installs `search` under *handle (HDIR_CREATE: a new handle), replacing a search that
    // handle had. ERROR_INVALID_HANDLE for a handle that is neither.
    APIRET install(HDIR& handle, Search* search) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without memory the caller still owns the search.
        return allocating(ERROR_NOT_ENOUGH_MEMORY, [&] { return installLocked(handle, search); });
    }

    APIRET installLocked(HDIR& handle, Search* search) {
        if (handle == HDIR_CREATE) {
            HDIR candidate = next_;
            while (candidate == HDIR_SYSTEM || candidate == HDIR_CREATE || candidate == 0 ||
                   searches_.count(candidate) != 0) {
                ++candidate;
            }
            next_ = candidate + 1;
            searches_[candidate] = search;
            handle = candidate;
            return NO_ERROR;
        }
        auto it = searches_.find(handle);
        if (it != searches_.end()) {
            delete it->second;
            it->second = search;
            return NO_ERROR;
        }
        if (handle == HDIR_SYSTEM) {
            searches_[handle] = search;
            return NO_ERROR;
        }
        return ERROR_INVALID_HANDLE;
    }

    bool known(HDIR handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return handle == HDIR_CREATE || handle == HDIR_SYSTEM || searches_.count(handle) != 0;
    }

    // Runs f on the search under the table's lock.
    template <class F>
    APIRET with(HDIR handle, F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = searches_.find(handle);
        if (it == searches_.end()) {
            return ERROR_INVALID_HANDLE;
        }
        return f(*it->second);
    }

    APIRET close(HDIR handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = searches_.find(handle);
        if (it == searches_.end()) {
            return ERROR_INVALID_HANDLE;
        }
        delete it->second;
        searches_.erase(it);
        return NO_ERROR;
    }

  private:
    std::mutex mutex_;
    std::map<HDIR, Search*> searches_;
    HDIR next_ = 2;
};

SearchTable& searches() {
    static SearchTable table;
    return table;
}

bool globMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' &&
                   (*pattern == '?' || asciiLower(*pattern) == asciiLower(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

bool patternMatches(const std::string& pattern, const std::string& name) {
    if (globMatch(pattern.c_str(), name.c_str())) {
        return true;
    }
    // "NAME.*" also stands for NAME without any extension.
    size_t n = pattern.size();
    if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' &&
        name.find('.') == std::string::npos) {
        return globMatch(pattern.substr(0, n - 2).c_str(), name.c_str());
    }
    return false;
}

void fillEntry(const std::string& full, const struct stat& st, const std::string& name,
               ULONG attributes, FILEFINDBUF3& entry) {
    std::memset(&entry, 0, sizeof entry);
    toOs2DateTime(creationTime(AT_FDCWD, full.c_str(), st), entry.fdateCreation,
                  entry.ftimeCreation);
    toOs2DateTime(st.st_atime, entry.fdateLastAccess, entry.ftimeLastAccess);
    toOs2DateTime(st.st_mtime, entry.fdateLastWrite, entry.ftimeLastWrite);
    bool directory = S_ISDIR(st.st_mode);
    auto clamp = [](long long v) {
        return v > 0xFFFFFFFFLL ? 0xFFFFFFFFU : static_cast<ULONG>(v < 0 ? 0 : v);
    };
    entry.cbFile = directory ? 0 : clamp(st.st_size);
    entry.cbFileAlloc = directory ? 0 : clamp(static_cast<long long>(st.st_blocks) * 512);
    entry.attrFile = attributes;
    entry.cchName = static_cast<UCHAR>(name.size());
    std::memcpy(entry.achName, name.c_str(), name.size() + 1);
}

APIRET snapshot(const std::string& directory, const std::string& pattern, ULONG attributes,
                Search& search) {
    DIR* handle = ::opendir(directory.c_str());
    if (handle == nullptr) {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
    }
    ULONG mayHave = attributes & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY);
    ULONG mustHave = (attributes >> 8) & 0x37;
    APIRET rc = NO_ERROR;
    if (!allocating([&] {
            for (;;) {
                struct dirent* dirent = ::readdir(handle);
                if (dirent == nullptr) {
                    break;
                }
                std::string name = dirent->d_name;
                if (name == "." || name == ".." || name.size() >= CCHMAXPATHCOMP ||
                    name.find('\\') != std::string::npos || !patternMatches(pattern, name)) {
                    continue;
                }
                std::string full = directory == "/" ? "/" + name : directory + "/" + name;
                struct stat st;
                if (::stat(full.c_str(), &st) != 0) {
                    continue;  // vanished, or a dangling link: nothing to deliver
                }
                ULONG found = os2Attributes(st, name.c_str());
                if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                    found |= FILE_SYSTEM;
                }
                if ((found & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY) & ~mayHave) != 0 ||
                    (found & mustHave) != mustHave) {
                    continue;
                }
                Match match;
                match.name = name;
                fillEntry(full, st, name, found, match.entry);
                search.matches.push_back(std::move(match));
            }
            std::sort(search.matches.begin(), search.matches.end(),
                      [](const Match& a, const Match& b) { return lessNoCase(a.name, b.name); });
        })) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    ::closedir(handle);
    return rc;
}

// Copies the search's next match into the caller's buffer.
APIRET deliver(Search& search, PVOID buffer, ULONG size, PULONG count) {
    if (search.next >= search.matches.size()) {
        return ERROR_NO_MORE_FILES;
    }
    const Match& match = search.matches[search.next];
    size_t needed = offsetof(FILEFINDBUF3, achName) + match.name.size() + 1;
    if (size < needed) {
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, &match.entry, needed);
    ++search.next;
    *count = 1;
    return NO_ERROR;
}

}  // namespace

APIRET PosixFileService::DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute,
                                      PVOID pfindbuf, ULONG cbBuf, PULONG pcFileNames,
                                      ULONG ulInfoLevel) {
    if (ulInfoLevel != FIL_STANDARD) {
        return ERROR_INVALID_LEVEL;
    }
    if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
        pcFileNames == nullptr || *pcFileNames == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!searches().known(*phdir)) {
        return ERROR_INVALID_HANDLE;
    }
    return allocating(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
        Resolution resolved;
        APIRET rc = resolveDetailed(pszFileSpec, Need::Parent, resolved, true);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (resolved.components.empty()) {
            return ERROR_NO_MORE_FILES;  // a bare root names no entry to find
        }
        const std::string& native = resolved.path.native;
        size_t slash = native.rfind('/');
        std::string directory = slash == 0 ? "/" : native.substr(0, slash);
        auto* search = new (std::nothrow) Search;
        if (search == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        rc = snapshot(directory, resolved.components.back(), flAttribute, *search);
        if (rc == NO_ERROR) {
            rc = deliver(*search, pfindbuf, cbBuf, pcFileNames);
        }
        if (rc == NO_ERROR) {
            HDIR handle = *phdir;
            rc = searches().install(handle, search);
            if (rc == NO_ERROR) {
                *phdir = handle;
                return NO_ERROR;
            }
        }
        if (rc == ERROR_NO_MORE_FILES) {
            *pcFileNames = 0;
        }
        delete search;
        return rc;
    });
}

APIRET PosixFileService::DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf,
                                     PULONG pcFilenames) {
    if (pfindbuf == nullptr || pcFilenames == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return searches().with(hDir, [&](Search& search) {
        APIRET rc = deliver(search, pfindbuf, cbfindbuf, pcFilenames);
        if (rc == ERROR_NO_MORE_FILES) {
            *pcFilenames = 0;
        }
        return rc;
    });
}

APIRET PosixFileService::DosFindClose(HDIR hDir) {
    return searches().close(hDir);
}

}  // namespace host::posix
