#include "archive/member_source.h"

int MemberSource::fill(const char** data) {
    if (remaining_ == 0) {
        return 0;
    }
    unsigned int n = remaining_ < bufferSize_ ? remaining_ : bufferSize_;
    int got = file_.read(buffer_, n);
    if (got < 0) {
        return -1;
    }
    // An archive cut short: as if the packed bytes were used up.
    fileEnded_ = fileEnded_ || got == 0;
    remaining_ = got == 0 ? 0 : remaining_ - static_cast<uint32_t>(got);
    if (got > 0 && counted_ != nullptr) {
        counted_(context_, static_cast<uint64_t>(got));
    }
    *data = buffer_;
    return got;
}
