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

namespace {

// `text` as a JSON string: quotes, backslashes and control characters escaped, whole UTF-8
// sequences kept, any other byte U+FFFD.
void appendString(std::string& out, const char* text, size_t size) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < size) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20) {
            const char* named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
            if (named != nullptr) {
                out += named;
            } else {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
            }
            i++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else {
            size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
            bool whole = length != 0 && i + length <= size;
            for (size_t j = 1; whole && j < length; j++) {
                whole = (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80;
            }
            if (whole && length >= 3) {
                auto second = static_cast<unsigned char>(text[i + 1]);
                whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0) &&
                        !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
            }
            if (whole) {
                out.append(text + i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";  // U+FFFD for the one byte
                i++;
            }
        }
    }
    out += '"';
}

}  // namespace

void TraceFields::key(const char* name) {
    json_ += ',';
    appendString(json_, name, std::strlen(name));
    json_ += ':';
}

TraceFields& TraceFields::text(const char* name, const char* value) {
    return value != nullptr ? text(name, value, std::strlen(value)) : null(name);
}

TraceFields& TraceFields::text(const char* name, const char* value, size_t size) {
    key(name);
    appendString(json_, value, size);
    return *this;
}

TraceFields& TraceFields::number(const char* name, long long value) {
    key(name);
    json_ += std::to_string(value);
    return *this;
}

TraceFields& TraceFields::unsignedNumber(const char* name, unsigned long long value) {
    key(name);
    json_ += std::to_string(value);
    return *this;
}

TraceFields& TraceFields::null(const char* name) {
    key(name);
    json_ += "null";
    return *this;
}

void traceEvent(const char* name, const TraceFields& fields) {
    TraceFile& file = traceFile();
    std::lock_guard<std::mutex> lock(file.mutex);
    int fd = traceFd(file);
    if (fd < 0) {
        return;
    }
    std::string line = "{\"event\":";
    appendString(line, name, std::strlen(name));
    line += fields.json();
    line += "}\n";
    writeFully(fd, line.data(), line.size());
}

}  // namespace host::posix
