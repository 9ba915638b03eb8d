/*
 * Judges a path by its text alone, in one pass that checks each component when its separator or
 * terminator is reached.
 */
#include "archive/target_path.h"

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool targetPathStaysInside(const char* path) {
    if (isSeparator(path[0])) {
        return false;
    }
    if (isLetter(path[0]) && path[1] == ':') {
        return false;
    }
    const char* component = path;
    for (const char* p = path;; p++) {
        if (*p == '\0' || isSeparator(*p)) {
            // For "a/../b" this holds at the second slash; "..." has length 3 and passes.
            if (p - component == 2 && component[0] == '.' && component[1] == '.') {
                return false;
            }
            if (*p == '\0') {
                return true;
            }
            component = p + 1;
        }
    }
}
