#include "bzip2/bzip2_io.h"

#include <cstring>
#include <exception>

namespace bzip2 {
namespace {

// A fill hands out at most this much, which an int counts.
constexpr size_t MOST_AT_ONCE = size_t{1} << 30;
// A vector sink's room at most.
constexpr size_t VECTOR_ROOM = 64u << 10;

}  // namespace

int MemorySource::fill(const char** data) {
    size_t n = size_ - at_;
    n = n < most_ ? n : most_;
    n = n < MOST_AT_ONCE ? n : MOST_AT_ONCE;
    *data = reinterpret_cast<const char*>(data_ + at_);
    at_ += n;
    return static_cast<int>(n);
}

void VectorSink::room(char** data, unsigned int* size) {
    if (room_.empty()) {
        size_t spare = bytes.capacity() - bytes.size();
        size_t want = spare >= 4096 && spare < VECTOR_ROOM ? spare : VECTOR_ROOM;
        try {
            room_.resize(want);
        } catch (const std::exception&) {
            *data = nullptr;
            *size = 0;
            return;
        }
    }
    *data = reinterpret_cast<char*>(room_.data());
    *size = static_cast<unsigned int>(room_.size());
}

bool VectorSink::took(unsigned int size) {
    if (size > room_.size()) {
        return false;  // no room was had
    }
    try {
        bytes.insert(bytes.end(), room_.data(), room_.data() + size);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool writeAll(Bzip2Sink& sink, const void* data, size_t size) {
    const auto* from = static_cast<const char*>(data);
    while (size != 0) {
        char* room = nullptr;
        unsigned int roomSize = 0;
        sink.room(&room, &roomSize);
        if (room == nullptr || roomSize == 0) {
            return false;
        }
        unsigned int n = size < roomSize ? static_cast<unsigned int>(size) : roomSize;
        std::memcpy(room, from, n);
        if (!sink.took(n)) {
            return false;
        }
        from += n;
        size -= n;
    }
    return true;
}

}  // namespace bzip2
