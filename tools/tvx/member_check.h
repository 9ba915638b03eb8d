// Whether one archive member is sound, in tvx's words: the archive's MemberVerifier decodes
// and checks it (into a sink when extracting), this says what it found.
#pragma once

#include <cstdarg>
#include <string>

#include "archive/archive_check.h"
#include "archive/extract_tree.h"
#include "tools/tvx/common.h"
#include "tools/tvx/progress.h"

namespace tvx {

class MemberCheck {
  public:
    // Reads through `handle`, the reader's open archive file; counts packed bytes on
    // `progress` when given. Reports under `path`.
    MemberCheck(const std::string& path, int handle, Progress* progress);

    // Decodes the member into `file` (none: only checked) and checks its method, data, size
    // and check value. Prints each failure and warning as "tvx: PATH: pack N: NAME: ...";
    // true when the member passes.
    bool run(const PackHeader& pack, const ChainMember& member, MemberFile* file = nullptr);
    // What the last run found.
    const MemberVerdict& verdict() const { return verdict_; }

  private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warnLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void say(bool warning, const char* format, va_list args);

    const std::string& path_;
    MemberVerifier verifier_;
    MemberVerdict verdict_{};
    std::string subject_;
};

}  // namespace tvx
