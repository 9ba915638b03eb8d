/*
 * Builds archives in memory for tests, along with the compressed, textual and random bytes that go
 * into them. An archive starts as a RawArchive, which is given a script, packs and files;
 * finalize() then derives counts, sizes and positions from that content, and build() writes
 * everything out in order. The offset methods compute the same layout that build() writes, so a
 * change to one must be made in the other. Since build() copies header fields as they stand, a
 * test can alter a field after finalize() to get a deliberately inconsistent archive.
 */
#include "tests/support/archive_fixtures.h"

#include <bzlib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bzip2/bzip2_blocks.h"

namespace fixtures {

Bytes bzip2Compress(const void* data, size_t size, int blockSize100k) {
    // Room for the worst case, as incompressible input grows: 1000 bytes get a buffer of 1610. The
    // call overwrites length with the size actually used, and the buffer is cut to that
    // afterwards.
    Bytes out(size + size / 100 + 600);
    auto length = static_cast<unsigned int>(out.size());
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                      const_cast<char*>(static_cast<const char*>(data)),
                                      static_cast<unsigned int>(size), blockSize100k, 0, 0);
    if (rc != BZ_OK) {
        throw std::runtime_error("bzip2 compression failed");
    }
    out.resize(length);
    return out;
}

Bytes bzip2Compress(const Bytes& data) {
    return bzip2Compress(data.data(), data.size());
}

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Compresses one run of zeros once and has the joiner repeat the result, so a stream that unpacks
// to a huge size costs a single compression. The result is empty if the zeros don't make exactly
// one block or the joiner refuses a copy.
Bytes zeroBlocksStream(size_t blockZeros, uint64_t copies) {
    constexpr int LEVEL = 9;
    Bytes zeros(blockZeros, 0);
    if (bzip2::BlockFill::countBlocks(zeros.data(), zeros.size(), LEVEL) != 1) {
        return {};
    }
    Bytes block = bzip2Compress(zeros.data(), zeros.size(), LEVEL);
    bzip2::StreamJoiner joiner(LEVEL);
    for (uint64_t i = 0; i < copies; i++) {
        if (!joiner.add(block.data(), block.size(), 1)) {
            return {};
        }
    }
    joiner.finish();
    Bytes out;
    joiner.takeOutput(out);
    return out;
}

namespace {
// A state of 0 would stay 0 for good, which is why the callers add a constant to the scaled seed:
// seed 0 still works. From state 1 the first result is 270369.
uint32_t nextRandom(uint32_t& state) {
    // xorshift32: cheap, deterministic, good enough to defeat compression
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
}  // namespace

Bytes textData(size_t size, uint32_t seed) {
    static const char* const words[] = {"pack ",   "file ",  "install ", "tolvex ", "archive ",
                                        "script ", "page\n", "the ",     "of ",     "stub ",
                                        "OS/2 ",   "disk ",  "copy\n",   "version "};
    uint32_t state = seed * 2654435761u + 1;
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        // With seed 0 the state starts at 1, and 270369 % 14 = 1 picks "file " first.
        const char* word = words[nextRandom(state) % (sizeof words / sizeof words[0])];
        // The size check inside the loop cuts the last word short, so the result has exactly the
        // requested size.
        for (const char* p = word; *p != '\0' && out.size() < size; p++) {
            out.push_back(static_cast<uint8_t>(*p));
        }
    }
    return out;
}

Bytes randomData(size_t size, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 7;
    Bytes out(size);
    for (size_t i = 0; i < size; i++) {
        out[i] = static_cast<uint8_t>(nextRandom(state) >> 24);
    }
    return out;
}

Bytes readFile(const std::string& path) {
    // In one read: a byte at a time costs seconds for a sanitized stub of 20 MB.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the file size. A missing file and an
    // empty one both give an empty result.
    std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) {
        return {};
    }
    Bytes bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Drops the tail if fewer bytes arrived than the size promised.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Pads with zeros and cuts what is too long. A text that fills the field leaves no terminating
// zero: "abc" in 8 bytes is followed by five zeros, in 3 bytes by none.
void setText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

RawArchive::RawArchive() : header(), ext() {
    std::memcpy(header.magic, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    setText(header.creatorText, sizeof header.creatorText, "fixture");
    setText(header.platformText, sizeof header.platformText, "OS/2");
    header.reserved1 = 1;
    header.reserved2 = 1;
    ext.extSize = static_cast<int32_t>(ARCHIVE_EXT_HEADER_SIZE);
}

void RawArchive::setScript(const std::string& text) {
    script = text.empty() ? Bytes() : bzip2Compress(toBytes(text));
    // The unpacked length must be recorded here, because only the compressed script is kept and
    // finalize() can't recover it. The field has 16 bits, so it holds lengths up to 65535.
    header.scriptSize = static_cast<uint16_t>(text.size());
}

// The reference points into packs; don't hold it across another addPack(), which may move the
// elements.
RawPack& RawArchive::addPack(int16_t number, const char* name) {
    RawPack pack = {};
    pack.header.number = number;
    setText(pack.header.name, sizeof pack.header.name, name);
    packs.push_back(pack);
    return packs.back();
}

// The pack must be the element inside packs, not a copy, or build() won't see the file. The pack's
// number is copied now, so a later change to it doesn't reach files already added.
RawFile& RawArchive::addFile(RawPack& pack, const std::string& name, const Bytes& data,
                             int16_t method) {
    RawFile file = {};
    file.header.magic = FILE_MAGIC;
    file.header.method = method;
    file.header.packNumber = pack.header.number;
    file.header.unpackedSize = static_cast<int32_t>(data.size());
    setText(file.header.name, sizeof file.header.name, name);
    file.header.time1 = file.header.time2 = 1700000000;
    if (method == METHOD_BZIP2) {
        file.data = data.empty() ? Bytes() : bzip2Compress(data);
        // The checksum covers the unpacked data, not the compressed bytes. Other methods store the
        // data as given and leave the checksum unset.
        file.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, data.data(), data.size());
    } else {
        file.data = data;
    }
    pack.files.push_back(file);
    return pack.files.back();
}

size_t RawArchive::scriptOffset() const {
    return frontOffset() + ARCHIVE_HEADER_SIZE + (frontExtension ? ARCHIVE_EXT_HEADER_SIZE : 0);
}

// Walks the files in the order build() writes them, adding a header and the stored data for each.
// A pack index equal to packs.size() matches nothing, so the walk yields the end of the last file,
// which trailerOffset() relies on.
size_t RawArchive::fileHeaderOffset(size_t pack, size_t file) const {
    size_t at = packTableOffset() + PACK_HEADER_SIZE * packs.size();
    for (size_t p = 0; p < packs.size(); p++) {
        for (size_t f = 0; f < packs[p].files.size(); f++) {
            if (p == pack && f == file) {
                return at;
            }
            at += FILE_HEADER_SIZE + packs[p].files[f].data.size();
        }
        if (p == pack) {
            return at;  // a pack without files: where its first would be
        }
    }
    return at;
}

size_t RawArchive::trailerOffset() const {
    size_t end = fileHeaderOffset(packs.size(), 0);
    // Rounds up to the alignment: with 16, an end of 33 becomes 48, while 48 stays.
    return (end + ARCHIVE_ALIGNMENT - 1) / ARCHIVE_ALIGNMENT * ARCHIVE_ALIGNMENT;
}

// Call it after the last change to the stub, script, extension data or files, since each of them
// shifts the positions. Packed sizes come from the stored data, but unpacked totals add up what
// the file headers say.
void RawArchive::finalize() {
    header.packCount = static_cast<int16_t>(packs.size());
    header.scriptPackedSize = static_cast<uint16_t>(script.size());
    header.extDataSize = static_cast<int32_t>(extData.size());
    ext.stubSize = static_cast<int32_t>(stub.size());
    for (size_t p = 0; p < packs.size(); p++) {
        RawPack& pack = packs[p];
        pack.header.fileCount = static_cast<int16_t>(pack.files.size());
        pack.header.position = static_cast<int32_t>(fileHeaderOffset(p, 0));
        pack.header.unpackedTotal = 0;
        pack.header.packedTotal = 0;
        for (RawFile& file : pack.files) {
            file.header.packedSize = static_cast<int32_t>(file.data.size());
            pack.header.unpackedTotal += file.header.unpackedSize;
            pack.header.packedTotal += file.header.packedSize;
        }
    }
}

Bytes RawArchive::build() const {
    Bytes out(stub);
    auto append = [&out](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
    };
    // Reused for every kind of header, so none may be larger than the archive header.
    uint8_t record[ARCHIVE_HEADER_SIZE];

    // The front and trailing headers come from this one copy and differ only in their revision.
    ArchiveHeader copy = header;
    copy.revision = frontRevision;
    encodeArchiveHeader(copy, record);
    append(record, ARCHIVE_HEADER_SIZE);
    if (frontExtension) {
        encodeArchiveExtHeader(ext, record);
        append(record, ARCHIVE_EXT_HEADER_SIZE);
    }
    append(script.data(), script.size());
    append(extData.data(), extData.size());
    for (const RawPack& pack : packs) {
        encodePackHeader(pack.header, record);
        append(record, PACK_HEADER_SIZE);
    }
    // A second pass, because all pack headers come before the first file.
    for (const RawPack& pack : packs) {
        for (const RawFile& file : pack.files) {
            encodeFileHeader(file.header, record);
            append(record, FILE_HEADER_SIZE);
            append(file.data.data(), file.data.size());
        }
    }
    // The zero padding has to agree with trailerOffset(). The extension header is written here
    // even when the front one is left out.
    if (trailingCopy) {
        out.resize((out.size() + ARCHIVE_ALIGNMENT - 1) / ARCHIVE_ALIGNMENT * ARCHIVE_ALIGNMENT, 0);
        copy.revision = trailingRevision;
        encodeArchiveHeader(copy, record);
        append(record, ARCHIVE_HEADER_SIZE);
        encodeArchiveExtHeader(ext, record);
        append(record, ARCHIVE_EXT_HEADER_SIZE);
    }
    append(behind.data(), behind.size());
    return out;
}

}  // namespace fixtures
