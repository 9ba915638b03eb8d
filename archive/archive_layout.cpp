/*
 * Computes where the parts of an archive lie, walks the file records of a pack, and decides which
 * names and target paths are acceptable. The offset functions are pure arithmetic on lengths and
 * header fields. PackChain holds the only state: seek() goes to the expected record, and read()
 * decodes it and derives the next position from its packed size.
 */
#include "archive/archive_layout.h"

#include <cstring>

#include "archive/archive_errors.h"

long trailingCopyOffset(long length) {
    long trailer = length - static_cast<long>(ARCHIVE_TRAILER_SIZE);
    if (length < 0 || trailer < 0) {
        return -1;
    }
    // Clearing the low nine bits rounds down: a length of 2000 gives 2000 - 572 = 1428, and so
    // 1024.
    return trailer & ~static_cast<long>(ARCHIVE_ALIGNMENT - 1);
}

size_t trailerPadding(long end) {
    // The outer remainder turns a full 512 into 0 when `end` is already aligned; an end of 1000
    // gives 512 - 488 = 24.
    return (ARCHIVE_ALIGNMENT - static_cast<size_t>(end) % ARCHIVE_ALIGNMENT) % ARCHIVE_ALIGNMENT;
}

long scriptOffset(const ArchiveExtHeader& ext) {
    return static_cast<long>(ext.stubSize) + static_cast<long>(ext.extSize) +
           static_cast<long>(ARCHIVE_HEADER_SIZE);
}

PackChain::PackChain(ArchiveFile& file, const PackHeader& pack)
    : file_(file), next_(pack.position), left_(pack.fileCount) {}

uint32_t PackChain::seek() {
    long at = file_.seek(next_);
    return at < 0 || at != next_ ? ARCERR_SEEK : 0;
}

int PackChain::read(FileHeader& header) {
    uint8_t bytes[FILE_HEADER_SIZE] = {};
    int got = file_.read(bytes, FILE_HEADER_SIZE);
    // Decoded even after a short or failed read, and the chain moves on as well, so the caller
    // must check the returned count before trusting the fields.
    decodeFileHeader(bytes, header);
    dataStart_ = next_ + static_cast<long>(FILE_HEADER_SIZE);
    packedSize_ = header.packedSize;
    next_ = dataStart_ + packedSize_;
    left_--;
    index_++;
    return got;
}

void PackChain::dataAt(long dataStart) {
    dataStart_ = dataStart;
    next_ = dataStart + packedSize_;
}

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
            // Only a component of exactly two dots counts, so a name such as "a..b" passes.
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

bool targetNamesAnEntry(const char* path) {
    const char* last = path;
    for (const char* p = path; *p != '\0'; p++) {
        if (isSeparator(*p)) {
            last = p + 1;
        }
    }
    return *last != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0;
}

bool targetPathFits(size_t prefixLength, size_t nameLength) {
    return prefixLength + nameLength <= TARGET_PATH_MAX;
}

bool buildTargetPath(const ArchiveHeader& header, const FileHeader& file,
                     char target[TARGET_PATH_MAX + 1]) {
    size_t prefixLength = textFieldLength(header.pathPrefix, sizeof header.pathPrefix);
    size_t nameLength = textFieldLength(file.name, sizeof file.name);
    if (!targetPathFits(prefixLength, nameLength)) {
        return false;
    }
    std::memcpy(target, header.pathPrefix, prefixLength);
    std::memcpy(target + prefixLength, file.name, nameLength);
    target[prefixLength + nameLength] = '\0';
    // The joined text is checked, since two harmless halves can form a parent step: "data\." and
    // ".\x" give "data\..\x".
    return targetPathStaysInside(target) && targetNamesAnEntry(target);
}

NameCheck checkNameCharacters(const char* name, size_t length, bool separatorsAllowed) {
    for (size_t i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            return {NameFault::CONTROL_CHARACTER, c};
        }
        // strchr would also match the terminator for a zero byte, but the control character test
        // has returned by then.
        if (std::strchr("\"<>|*?:", c) != nullptr) {
            return {NameFault::REFUSED_CHARACTER, c};
        }
        if (c == '\\' && !separatorsAllowed) {
            return {NameFault::BACKSLASH, c};
        }
    }
    return {NameFault::NONE, 0};
}
