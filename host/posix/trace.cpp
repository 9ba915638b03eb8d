#include "host/posix/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/posix/syscall.h"

namespace host::posix {
namespace {

struct TraceFile {
    int fd = -1;
    std::string path;   // what OS2_TRACE said when fd was opened
    std::string noted;  // the setting last refused with a note
    std::mutex mutex;
};

TraceFile& traceFile() {
    static TraceFile file;
    return file;
}

// The trace is kept only as a plain file of the user's, reached without a link and opened
// without waiting: a link planted there would have the host append to a file it leads to,
// and a FIFO would block it for ever. Anything else gets one note and no trace.
int openTrace(const std::string& path, std::string& noted) {
    int fd = retryOnEintr([&] {
        return ::open(
            path.c_str(),
            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    });
    struct stat st;
    std::string why;
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    } else if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is no plain file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (why.empty()) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (noted != path) {
        notice("OS2_TRACE " + path + " is not used: " + why + "; name a file of your own");
        noted = path;
    }
    return -1;
}

// Reopened when OS2_TRACE changes (tests point it at a new file); O_APPEND keeps each line
// whole among processes appending to the same file.
int traceFd(TraceFile& file) {
    const char* value = std::getenv("OS2_TRACE");
    std::string path = value != nullptr ? value : "";
    if (path != file.path || (file.fd < 0 && !path.empty())) {
        if (file.fd >= 0) {
            ::close(file.fd);
            file.fd = -1;
        }
        file.path = path;
        if (!path.empty()) {
            file.fd = openTrace(path, file.noted);
        }
    }
    return file.fd;
}

}  // namespace

bool traceEnabled() {
    TraceFile& file = traceFile();
    std::lock_guard<std::mutex> lock(file.mutex);
    // The setting is copied to be compared; without memory for that no event could be made.
    return allocating(false, [&] { return traceFd(file) >= 0; });
}

void traceEvent(const char* name, nlohmann::json fields) {
    TraceFile& file = traceFile();
    std::lock_guard<std::mutex> lock(file.mutex);
    int fd = traceFd(file);
    if (fd < 0) {
        return;
    }
    nlohmann::json event = nlohmann::json::object();
    event["event"] = name;
    for (auto& [key, value] : fields.items()) {
        event[key] = value;
    }
    // Program texts are code-page bytes, not necessarily UTF-8: replace what is not.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    writeFully(fd, line.data(), line.size());
}

}  // namespace host::posix
