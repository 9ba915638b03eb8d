// Whether one archive member is sound, in tvx's words: decodeMembers decodes it once (into
// its file when extracting) with MemberVerifier's verdicts; this says what it found.
#pragma once

#include <cstdarg>
#include <string>

#include "archive_tools/archive_check.h"
#include "disk/extract_tree.h"
#include "tools/tvx/common.h"

namespace tvx {

class MemberCheck {
  public:
    // Reports under `path`. `ours`: the archive's writer is tvx, which puts the check
    // register in every member, so a mismatch is a failure at every size.
    MemberCheck(const std::string& path, bool ours) : path_(path), ours_(ours) {}

    // Says what `verdict` found of the member: prints each failure and warning as
    // "tvx: PATH: pack N: NAME: ..."; true when the member passes. `file` is the one it was
    // written into, when extracting.
    bool judge(const PackHeader& pack, const ChainMember& member, const MemberVerdict& verdict,
               const MemberFile* file = nullptr);

  private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warnLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void say(bool warning, const char* format, va_list args);

    const std::string& path_;
    bool ours_;
    const PackHeader* pack_ = nullptr;  // of the member being judged
    const ChainMember* member_ = nullptr;
};

}  // namespace tvx
