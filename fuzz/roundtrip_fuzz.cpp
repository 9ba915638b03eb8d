// Writer, join and reader, round trip: the input chooses an archive (stub, script, extended
// data, path prefix, block size, workers, packs and their files with data of the input's own
// bytes, stored, bzip2 or the writer's choice); the writer writes it stand-alone, the join puts
// stubs in front of it, and the reader gives back exactly what went in.
//
// Invariants, beyond no crash, leak or sanitizer report:
//  - the join of a stub and the stand-alone archive is byte for byte the file the writer
//    makes with that stub in front, also when a second stub replaces the first;
//  - the reader opens it, with the header, script, extended data, packs and catalogue as
//    written;
//  - every pack's chain is whole and every member passes the check (size and CRC);
//  - a member whose method was left to the writer is bzip2 only where that is no bigger;
//  - extracting each pack writes exactly its files, byte for byte, and nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/tl_archive.h"
#include "archive_tools/archive_check.h"
#include "archive_tools/archive_join.h"
#include "archive_tools/archive_writer.h"
#include "host/os2.h"
#include "tests/support/archive_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

#define ROUNDTRIP_ASSERT(condition)                                                              \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "roundtrip_fuzz: %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// The input read front to back; behind its end every value is 0.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // `size` bytes: the input's own as far as it reaches, then a pattern that compresses
    // poorly, so that short inputs still make members of several bzip2 blocks' worth.
    Bytes bytes(size_t size) {
        Bytes out;
        out.reserve(size);
        uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
        while (out.size() < size) {
            if (at_ < size_) {
                out.push_back(data_[at_++]);
            } else {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                out.push_back(static_cast<uint8_t>(state >> 24));
            }
        }
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// File names that the host can create once the directories below exist; lower case only,
// since the host matches names without regard to case.
const char* const NAMES[] = {"a", "b.txt", "sub\\c", "d", "e.bin", "sub\\f"};
const char* const PREFIXES[] = {"", "sub\\", "pre-"};
const char* const DIRECTORIES[] = {"sub", "sub/sub", "pre-sub"};

struct FileChoice {
    std::string name;
    int16_t method;
    Bytes data;
};

struct PackChoice {
    int16_t number;
    std::vector<FileChoice> files;
};

struct ArchiveChoice {
    Bytes stub;
    Bytes secondStub;  // replaces the first when not empty
    bool withStub = false;
    bool restub = false;
    std::string script;
    Bytes extData;
    std::string prefix;
    int blockSize = 9;
    unsigned workers = 1;
    std::vector<PackChoice> packs;
};

ArchiveChoice readChoices(FuzzInput& in) {
    ArchiveChoice chosen;
    uint8_t flags = in.byte();
    chosen.blockSize = 1 + in.byte() % 9;
    chosen.withStub = (flags & 1) != 0;
    chosen.restub = (flags & 16) != 0;
    chosen.workers = 1 + (flags >> 5) % 4;
    if (chosen.withStub) {
        chosen.stub = in.bytes(in.word() % 3000);
    }
    if (chosen.restub) {
        chosen.secondStub = in.bytes(1 + in.word() % 3000);
    }
    if ((flags & 2) != 0) {
        Bytes text = in.bytes(in.word() % 5000);
        chosen.script.assign(text.begin(), text.end());
    }
    if ((flags & 4) != 0) {
        chosen.extData = in.bytes(in.word() % 2000);
    }
    if ((flags & 8) != 0) {
        chosen.prefix = PREFIXES[in.byte() % 3];
    }
    int packs = 1 + in.byte() % 4;
    for (int p = 0; p < packs; p++) {
        PackChoice pack;
        pack.number = static_cast<int16_t>(in.word());
        int files = 1 + in.byte() % 5;
        for (int f = 0; f < files; f++) {
            FileChoice file;
            file.name = NAMES[in.byte() % (sizeof NAMES / sizeof NAMES[0])];
            uint8_t how = in.byte();
            file.method = (how & 2) != 0   ? METHOD_AUTO
                          : (how & 1) != 0 ? METHOD_BZIP2
                                           : METHOD_STORED;
            size_t size = in.word() % 4096;
            Bytes piece = in.bytes(size);
            for (int r = 0; r < 1 + (how >> 5); r++) {  // repeated: long runs
                file.data.insert(file.data.end(), piece.begin(), piece.end());
            }
            pack.files.push_back(file);
        }
        chosen.packs.push_back(pack);
    }
    return chosen;
}

std::string base;  // this process's private directory

void writeArchive(const ArchiveChoice& chosen, const Bytes* stub, const std::string& path) {
    ArchiveWriter writer;
    ROUNDTRIP_ASSERT(writer.setBlockSize(chosen.blockSize) == 0);
    writer.setWorkers(chosen.workers);
    ROUNDTRIP_ASSERT(writer.setPathPrefix(chosen.prefix.c_str()) == 0);
    ROUNDTRIP_ASSERT(writer.setScript(chosen.script.data(), chosen.script.size()) == 0);
    ROUNDTRIP_ASSERT(writer.setExtData(chosen.extData.data(), chosen.extData.size()) == 0);
    if (stub != nullptr) {
        ROUNDTRIP_ASSERT(writer.setStubData(stub->data(), stub->size()) == 0);
    }
    for (const PackChoice& pack : chosen.packs) {
        ROUNDTRIP_ASSERT(writer.addPack(pack.number) == 0);
        for (const FileChoice& file : pack.files) {
            ROUNDTRIP_ASSERT(writer.addFile(pack.number, file.name.c_str(), file.data.data(),
                                            file.data.size(), file.method, 1700000000) == 0);
        }
    }
    if (writer.write(path.c_str()) != 0) {
        std::fprintf(stderr, "roundtrip_fuzz: %s\n", writer.message());
        std::abort();
    }
}

// Joins the stub and the archive at `from` into `to`.
void join(const Bytes& stub, const std::string& from, const std::string& to) {
    std::string stubPath = base + "/stub.exe";
    ROUNDTRIP_ASSERT(fixtures::writeFile(stubPath, stub));
    TLArchive archive;
    ROUNDTRIP_ASSERT(archive.open(from.c_str()) == 0);
    StubJoin joining(archive);
    ROUNDTRIP_ASSERT(joining.plan(stub.size()).fault == StubJoin::Fault::NONE);
    ROUNDTRIP_ASSERT(joining.write(stubPath.c_str(), to.c_str()).fault == StubJoin::Fault::NONE);
}

// Every regular file below `root`, by its path relative to it.
std::map<std::string, Bytes> treeOf(const std::string& root) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).generic_string()] =
                fixtures::readFile(entry.path().string());
        }
    }
    return files;
}

std::string nativeName(const std::string& name) {
    std::string native = name;
    for (char& c : native) {
        c = c == '\\' ? '/' : c;
    }
    return native;
}

void readBack(const ArchiveChoice& chosen, const Bytes& stub, const std::string& path) {
    TLArchive archive;
    ROUNDTRIP_ASSERT(archive.open(path.c_str()) == 0);
    const ArchiveHeader& header = archive.header;
    ROUNDTRIP_ASSERT(header.revision == REVISION_TRAILING);
    ROUNDTRIP_ASSERT(archive.extHeader.stubSize == static_cast<int32_t>(stub.size()));
    ROUNDTRIP_ASSERT(chosen.prefix == header.pathPrefix);
    ROUNDTRIP_ASSERT(header.scriptSize == chosen.script.size());
    if (chosen.script.empty()) {
        ROUNDTRIP_ASSERT(archive.script == nullptr);
    } else {
        ROUNDTRIP_ASSERT(archive.script != nullptr);
        ROUNDTRIP_ASSERT(std::memcmp(archive.script, chosen.script.data(), chosen.script.size()) ==
                         0);
    }
    ROUNDTRIP_ASSERT(header.extDataSize == static_cast<int32_t>(chosen.extData.size()));
    ROUNDTRIP_ASSERT(chosen.extData.empty() || std::memcmp(archive.extData, chosen.extData.data(),
                                                           chosen.extData.size()) == 0);
    ROUNDTRIP_ASSERT(header.packCount == static_cast<int16_t>(chosen.packs.size()));

    // The catalogue: every pack's files, in order, and each chain whole and sound.
    auto item = archive.files.begin();
    auto chosenPack = chosen.packs.begin();
    MemberVerifier verifier(*archive.file());
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it, ++chosenPack) {
        const PackHeader& pack = *(*it)->record;
        ROUNDTRIP_ASSERT(pack.number == chosenPack->number);
        ROUNDTRIP_ASSERT(pack.fileCount == static_cast<int16_t>(chosenPack->files.size()));
        CheckedChain chain(*archive.file(), pack);
        ChainMember member;
        for (const FileChoice& file : chosenPack->files) {
            ROUNDTRIP_ASSERT(item != archive.files.end());
            ROUNDTRIP_ASSERT(file.name == (*item)->record->name);
            ++item;
            ROUNDTRIP_ASSERT(chain.next(member));
            ROUNDTRIP_ASSERT(file.name == member.header.name);
            if (file.method == METHOD_AUTO) {
                // bzip2 only where it does not make the file bigger.
                ROUNDTRIP_ASSERT(member.header.method == METHOD_STORED ||
                                 (member.header.method == METHOD_BZIP2 &&
                                  member.header.packedSize <= member.header.unpackedSize));
            } else {
                ROUNDTRIP_ASSERT(member.header.method == file.method);
            }
            ROUNDTRIP_ASSERT(member.header.unpackedSize == static_cast<int32_t>(file.data.size()));
            MemberVerdict verdict = verifier.check(member);
            ROUNDTRIP_ASSERT(verdict.end == MemberEnd::WHOLE);
            ROUNDTRIP_ASSERT(verdict.behind == 0 && !verdict.crcNotCarried);
        }
        ROUNDTRIP_ASSERT(!chain.next(member) && chain.broken().fault == ChainFault::NONE);
    }

    // Extraction: the first pack with a number is the one taken; a name given twice in it
    // ends as its last file.
    std::set<int16_t> done;
    for (const PackChoice& pack : chosen.packs) {
        if (!done.insert(pack.number).second) {
            continue;
        }
        std::string inside = base + "/out";
        std::error_code ignored;
        fs::remove_all(inside, ignored);
        for (const char* dir : DIRECTORIES) {
            fs::create_directories(inside + "/" + dir);
        }
        ROUNDTRIP_ASSERT(DosSetCurrentDir(inside.c_str()) == NO_ERROR);
        ROUNDTRIP_ASSERT(archive.extractPack(pack.number) == 0);
        ROUNDTRIP_ASSERT(DosSetCurrentDir(base.c_str()) == NO_ERROR);
        std::map<std::string, Bytes> expected;
        for (const FileChoice& file : pack.files) {
            expected[nativeName(chosen.prefix + file.name)] = file.data;
        }
        ROUNDTRIP_ASSERT(treeOf(inside) == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Native paths serve as OS/2 paths on the default drive map (C: = /). Set before the
    // host first looks at its drive map.
    ::setenv("OS2_DRIVE_C", "/", 1);
    static fixtures::TempDir dir;  // for the whole run
    base = fs::canonical(dir.path()).string();
    return 0;
}

// Puts `stub` in front of the archive at `from`, by the writer and by the join; both must
// give the same bytes. Returns the joined file's path.
std::string withStub(const ArchiveChoice& chosen, const Bytes& stub, const std::string& from,
                     const std::string& name) {
    std::string written = base + "/" + name + "-written.exe";
    std::string joined = base + "/" + name + "-joined.exe";
    writeArchive(chosen, &stub, written);
    join(stub, from, joined);
    ROUNDTRIP_ASSERT(fixtures::readFile(joined) == fixtures::readFile(written));
    return joined;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    ArchiveChoice chosen = readChoices(in);
    std::string result = base + "/plain.tvx";
    writeArchive(chosen, nullptr, result);
    const Bytes none;
    const Bytes* stub = &none;
    if (chosen.withStub) {
        result = withStub(chosen, chosen.stub, result, "first");
        stub = &chosen.stub;
        if (chosen.restub) {
            result = withStub(chosen, chosen.secondStub, result, "second");
            stub = &chosen.secondStub;
        }
    }
    readBack(chosen, *stub, result);
    return 0;
}
