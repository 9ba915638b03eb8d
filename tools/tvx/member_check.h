// Whether one archive member is sound, in tvx's words: the archive's MemberVerifier checks
// it, this says what it found.
#pragma once

#include <cstdarg>
#include <string>

#include "archive/archive_check.h"
#include "tools/tvx/common.h"
#include "tools/tvx/progress.h"

namespace tvx {

class MemberCheck {
  public:
    // Reads through `handle`, the reader's open archive file; counts packed bytes on
    // `progress` when given. Reports under `path`.
    MemberCheck(const std::string& path, int handle, Progress* progress);

    // Checks the member's method, data, size and check value. Prints each failure and
    // warning as "tvx: PATH: pack N: NAME: ..."; true when the member passes.
    bool run(const PackHeader& pack, const ChainMember& member);

  private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void say(const char* kind, const char* format, va_list args);

    const std::string& path_;
    MemberVerifier verifier_;
    std::string subject_;
};

}  // namespace tvx
