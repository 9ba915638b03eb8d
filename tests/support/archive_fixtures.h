// Builders of archives for tests, fuzz seeds and benchmarks.
//
// RawArchive lays an archive out record by record from the same encoders the writer uses,
// with every field open to change, so a test can build sound archives and break any part
// of them. The other helpers make test data and temporary directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

Bytes bzip2Compress(const void* data, size_t size, int blockSize100k = 9);
Bytes bzip2Compress(const Bytes& data);
Bytes toBytes(const std::string& text);

// One bzip2 stream of `copies` blocks, each of `blockZeros` zero bytes (at most 45,000,000,
// what fits one block at level 9), joined bit for bit: some forty bytes a block, so a few
// kilobytes expand to gigabytes. Empty when the blocks cannot be made.
Bytes zeroBlocksStream(size_t blockZeros, uint64_t copies);

// Deterministic data: text that compresses well, and bytes that do not compress.
Bytes textData(size_t size, uint32_t seed);
Bytes randomData(size_t size, uint32_t seed);

// The whole file; empty when it cannot be read.
Bytes readFile(const std::string& path);
// Creates or replaces the file; false on failure.
bool writeFile(const std::string& path, const Bytes& bytes);

using testsupport::TempDir;

struct RawFile {
    FileHeader header;
    Bytes data;  // exactly the bytes behind the header
};

struct RawPack {
    PackHeader header;
    std::vector<RawFile> files;
};

struct RawArchive {
    RawArchive();

    Bytes stub;            // the executable in front
    ArchiveHeader header;  // `revision` is set per copy from the two fields below
    int16_t frontRevision = REVISION_FRONT;
    int16_t trailingRevision = REVISION_TRAILING;
    ArchiveExtHeader ext;        // extSize 40
    bool frontExtension = true;  // the extension follows the front copy
    bool trailingCopy = true;    // padding and the trailing copy with its extension
    Bytes script;                // as stored (compressed)
    Bytes extData;
    std::vector<RawPack> packs;
    Bytes behind;  // other data behind the trailing copy

    // Compresses `text` into `script` and sets scriptSize.
    void setScript(const std::string& text);
    RawPack& addPack(int16_t number, const char* name = "");
    // A file of `pack`: data stored as given, or bzip2-compressed (none for an empty file);
    // sets magic, method, packNumber, unpackedSize, crc, name and times.
    RawFile& addFile(RawPack& pack, const std::string& name, const Bytes& data, int16_t method);

    // Sets every count, size and position from the parts as they stand. A test may change
    // any field afterwards; build() encodes the fields as they are.
    void finalize();
    Bytes build() const;

    // Offsets of the parts in build()'s result.
    size_t frontOffset() const { return stub.size(); }
    size_t scriptOffset() const;
    size_t packTableOffset() const { return scriptOffset() + script.size() + extData.size(); }
    size_t fileHeaderOffset(size_t pack, size_t file) const;
    size_t trailerOffset() const;  // where the trailing copy starts
};

// Fills a text field with `text` and zeros behind it.
void setText(char* field, size_t size, const std::string& text);

}  // namespace fixtures
