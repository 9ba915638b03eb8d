// Where extraction may write: below the directory of extraction and nowhere else.
#pragma once

#include <cstddef>

// Longest target path (path prefix and file name together), without the terminator.
constexpr size_t TARGET_PATH_MAX = 255;

// True when `path` (an OS/2 path, `\` or `/` between names) stays below the directory it is
// taken relative to: it neither starts at a root (a leading separator), nor names a drive
// (a letter and a colon), nor has a parent-directory ("..") component anywhere.
bool targetPathStaysInside(const char* path);
