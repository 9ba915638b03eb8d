// Whether one archive member is sound: its data decompress to its size and check value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "tools/tvx/common.h"
#include "tools/tvx/progress.h"

namespace tvx {

// Real archives leave no check value in their largest bzip2 members, only one that a reader
// must not check; the line falls at one bzip2 block of the largest size. Above it a mismatch
// is a warning, at or below it a failure. A stored value of 0 counts as none.
constexpr int32_t CRC_CHECKED_UP_TO = 900000;

class MemberCheck {
  public:
    // Reads through `handle`, the reader's open archive file; counts packed bytes on
    // `progress` when given. Reports under `path`.
    MemberCheck(const std::string& path, int handle, Progress* progress);

    // Reads the member's data, decompressing bzip2 without writing anything, and checks the
    // method, the stream, the size and the check value. Prints each failure and warning as
    // "tvx: PATH: pack N: NAME: ..."; true when the member passes.
    bool run(const PackHeader& pack, const Member& member);

  private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int readChunk();
    bool checkStored(const FileHeader& file);
    bool checkCompressed(const FileHeader& file);

    const std::string& path_;
    int handle_;
    Progress* progress_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    uint32_t remaining_ = 0;
    std::string subject_;
};

}  // namespace tvx
