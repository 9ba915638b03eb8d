// Small helpers shared by the POSIX host: system calls retried on EINTR, writing everything,
// allocating without letting an exception out, and the ASCII case rules of OS/2 names.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>
#include <type_traits>

namespace host::posix {

// Calls f until it does not fail with EINTR; f returns -1 and sets errno on failure.
template <class F>
auto retryOnEintr(F f) -> decltype(f()) {
    decltype(f()) result;
    do {
        result = f();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Writes all `size` bytes unless a write fails; `written` says how many went out. A short
// write is continued, EINTR retried. False with errno set when a write failed.
inline bool writeFully(int fd, const void* data, size_t size, size_t& written) {
    written = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written < size) {
        ssize_t n = retryOnEintr([&] { return ::write(fd, bytes + written, size - written); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

inline bool writeFully(int fd, const void* data, size_t size) {
    size_t written = 0;
    return writeFully(fd, data, size, written);
}

// For work that allocates through the standard library where no exception may get out (every
// call of the host): f's result, or `onNoMemory` when an allocation failed.
template <class F>
std::invoke_result_t<F&> allocating(std::invoke_result_t<F&> onNoMemory, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return onNoMemory;
    }
}

// The same for work without a result: false when an allocation failed.
template <class F>
bool allocating(F&& f) {
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// One line on standard error that tells the person why the host refused something and what
// to do: "os2 host: TEXT". One write, so that it stays whole beside other writers; best
// effort (nothing is reported when it cannot be written).
inline void notice(std::string_view text) {
    char line[1024];
    size_t length = 0;
    auto put = [&](std::string_view part) {
        for (char c : part) {
            if (length + 1 < sizeof line) {
                line[length++] = c == '\n' ? ' ' : c;
            }
        }
    };
    put("os2 host: ");
    put(text);
    line[length++] = '\n';
    size_t written = 0;
    writeFully(STDERR_FILENO, line, length, written);
}

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equality of two names without regard to ASCII case (other bytes compare exactly).
inline bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Order of names without regard to ASCII case; names equal that way fall back to byte order,
// so the order is total and the same on every run.
inline bool lessNoCase(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(asciiLower(a[i]));
        auto y = static_cast<unsigned char>(asciiLower(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return a < b;
}

}  // namespace host::posix
