#include "tools/tvx/patterns.h"

namespace tvx {
namespace {

// Letters match exactly, as tar's do, so that one of two names that differ only in case can
// be chosen; only the two separators are one.
char fold(char c) {
    return c == '/' ? '\\' : c;
}

bool hasSeparator(const std::string& text) {
    return text.find_first_of("\\/") != std::string::npos;
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& name) {
    // The usual backtracking over the last star: linear in practice, never exponential.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string::npos;
    size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            p++;
            n++;
        } else if (star != std::string::npos) {
            // The star takes one more character and the rest is tried again: "*.o" on "a.b.o"
            // fails at 'b', then matches from the second dot.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        p++;
    }
    return p == pattern.size();
}

namespace {

// A leading "./" anchors a pattern at the top, as in tar's member names: "./a.txt" is only the
// a.txt at the top, not one in every directory.
std::string unanchored(const std::string& pattern) {
    size_t start = 0;
    while (pattern.size() >= start + 2 && pattern[start] == '.' &&
           (pattern[start + 1] == '/' || pattern[start + 1] == '\\')) {
        start += 2;
    }
    return pattern.substr(start);
}

}  // namespace

bool selects(const std::string& anchored, const std::string& name) {
    const std::string pattern = unanchored(anchored);
    if (globMatch(pattern, name)) {
        return true;
    }
    for (size_t i = 0; i < name.size(); i++) {
        if ((name[i] == '\\' || name[i] == '/') && globMatch(pattern, name.substr(0, i))) {
            return true;
        }
    }
    return false;
}

bool excludes(const std::string& pattern, const std::string& name) {
    if (selects(pattern, name)) {
        return true;
    }
    // A pattern with a separator is tied to the start of the name, so the components are not tried
    // one by one.
    if (hasSeparator(pattern)) {
        return false;
    }
    size_t start = 0;
    // The step at name.size() closes the last component, which no separator follows.
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            if (globMatch(pattern, name.substr(start, i - start))) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

bool selectsAny(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& pattern : patterns) {
        if (selects(pattern, name)) {
            return true;
        }
    }
    return false;
}

bool excludesAny(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& pattern : patterns) {
        if (excludes(pattern, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace tvx
