// Private directories and environment settings for tests, undone when the test ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory of its own (mode 0700) under TMPDIR, or /tmp when TMPDIR is not an
// absolute path (TMP and TEMP may hold OS/2 paths in these tests). Removed with everything
// in it, read-only entries included. Throws when it cannot be made.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string file(const std::string& name) const { return *this / name; }

  private:
    std::string path_;
};

// The names of the entries of a directory, sorted; none when it cannot be read.
std::vector<std::string> entryNames(const std::string& dir);

// Sets an environment variable (or, with no value, removes it) until the guard ends, then
// restores what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(const char* name, std::nullptr_t) : ScopedEnv(name, std::nullopt) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
