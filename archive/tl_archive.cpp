// TLArchive: construction, opening (header, script, pack table, file catalogue), closing.
#include "archive/tl_archive.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "archive/header_scan.h"
#include "bzip2/bzip2_decompress.h"
#include "host/crt.h"

constinit const ClassRecord TLArchiveClass = {"TLArchive", &BSRootClass};
constinit const ClassRecord TLFileLIClass = {"TLFileLI", &BSRootClass};
constinit const ClassRecord TLPackHeaderLIClass = {"TLPackHeaderLI", &BSRootClass};
constinit const ClassRecord TLFileHeaderLIClass = {"TLFileHeaderLI", &BSRootClass};

TLPackHeaderLI::~TLPackHeaderLI() {
    std::free(record);
}

TLFileLI::~TLFileLI() {
    if (record != nullptr) {
        std::free(record->name);
        std::free(record->extra);
        std::free(record);
    }
}

TLArchive::TLArchive()
    : BSRoot(&TLArchiveClass),
      header(),
      extHeader(),
      files(true),
      packs(true),
      archiveFile(-1),
      outputFile(-1),
      script(nullptr),
      extData(nullptr) {}

TLArchive::~TLArchive() {
    packs.removeAll();
    files.removeAll();
    std::free(script);
    std::free(extData);
    close();
}

uint32_t TLArchive::open(const char* path) {
    if (!own_.open(path)) {
        return ARCERR_OPEN;
    }
    archiveFile = own_.handle();
    file_ = &own_;
    return readAll();
}

uint32_t TLArchive::open(ArchiveFile& file) {
    file_ = &file;
    return readAll();
}

uint32_t TLArchive::readAll() {
    uint32_t rc = readHeader();
    if (rc == 0) {
        rc = readPackTable();
    }
    if (rc == 0) {
        rc = readFileCatalogue();
    }
    return rc;
}

uint32_t TLArchive::close() {
    own_.close();
    archiveFile = -1;
    file_ = nullptr;
    return 0;
}

uint32_t TLArchive::readHeader() {
    // Bytes that a short read leaves unread count as zero, never as an earlier read's.
    uint8_t bytes[ARCHIVE_HEADER_SIZE] = {};

    // The trailing copy first; a file too short for it is scanned.
    long trailer = trailingCopyOffset(file_->length());
    bool found = false;
    if (trailer >= 0) {
        file_->seek(trailer);
        file_->read(bytes, ARCHIVE_HEADER_SIZE);
        found = hasArchiveMagic(bytes);
    }
    if (!found) {
        long offset = 0;
        uint32_t rc = scanForHeader(*file_, bytes, &offset);
        if (rc != 0) {
            return rc;
        }
    }
    decodeArchiveHeader(bytes, header);

    // Widened and compared as unsigned, so negative revisions count as unknown.
    uint32_t revision = static_cast<uint32_t>(static_cast<int32_t>(header.revision));
    if (revision <= 2) {
        return ARCERR_REVISION_TOO_OLD;
    }
    if (revision == 4) {
        uint8_t ext[ARCHIVE_EXT_HEADER_SIZE] = {};
        if (file_->read(ext, ARCHIVE_EXT_HEADER_SIZE) < 0) {
            return ARCERR_NO_HEADER;
        }
        decodeArchiveExtHeader(ext, extHeader);
        // The script follows the front copy and its extension; a position that cannot be
        // reached shows as a script that cannot be read.
        file_->seek(scriptOffset(extHeader));
    } else if (revision != 3) {
        return ARCERR_REVISION_UNKNOWN;
    }

    if (header.scriptPackedSize != 0) {
        auto* input = static_cast<uint8_t*>(std::malloc(header.scriptPackedSize));
        if (input == nullptr) {
            return ARCERR_NO_MEMORY;
        }
        script = static_cast<char*>(std::malloc(header.scriptSize + 1u));
        if (script == nullptr) {
            std::free(input);
            return ARCERR_NO_MEMORY;
        }
        std::memset(script, 0, header.scriptSize + 1u);
        int got = file_->read(input, header.scriptPackedSize);
        if (got <= 0) {
            std::free(input);
            return ARCERR_NO_HEADER;
        }
        std::memset(input + got, 0, header.scriptPackedSize - static_cast<unsigned>(got));
        uint32_t rc = decompressScript(input);
        std::free(input);
        if (rc != 0) {
            return rc;
        }
        script[header.scriptSize] = '\0';
    }

    if (header.extDataSize > 0) {
        // Zeroed by the allocator: what a short read leaves counts as zero, and a size far
        // beyond the file's end costs no more than its pages that are read.
        extData = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(header.extDataSize), 1));
        if (extData == nullptr) {
            return ARCERR_NO_MEMORY;
        }
        if (file_->read(extData, static_cast<unsigned int>(header.extDataSize)) <= 0) {
            return ARCERR_NO_HEADER;
        }
    }
    return 0;
}

namespace {

// The compressed script, read whole: handed out in one piece.
class ScriptSource final : public Bzip2Source {
  public:
    ScriptSource(const uint8_t* data, uint32_t size) : data_(data), left_(size) {}
    int fill(const char** data) override {
        *data = reinterpret_cast<const char*>(data_);
        int count = static_cast<int>(left_);
        left_ = 0;
        return count;
    }
    uint64_t left() const override { return left_; }

  private:
    const uint8_t* data_;
    uint32_t left_;
};

// The script block: decompressed straight into it, and no further than its end.
class ScriptSink final : public Bzip2Sink {
  public:
    ScriptSink(char* block, unsigned int size) : block_(block), size_(size) {}
    void room(char** data, unsigned int* size) override {
        *data = block_ + used_;
        *size = size_ - used_;
    }
    bool took(unsigned int size) override {
        used_ += size;
        return true;
    }

  private:
    char* block_;
    unsigned int size_;
    unsigned int used_ = 0;
};

}  // namespace

uint32_t TLArchive::decompressScript(uint8_t* input) {
    // A script longer than its block stalls once the block is full.
    ScriptSource source(input, header.scriptPackedSize);
    ScriptSink sink(script, header.scriptSize + 1u);
    Bzip2Result result = decompressBzip2(source, sink);
    return result.status == bzip2::Status::Ok ? 0 : ARCERR_SCRIPT;
}

uint32_t TLArchive::readPackTable() {
    if (header.packCount < 0) {
        return ARCERR_CORRUPT;
    }
    for (int i = 0; i < header.packCount; i++) {
        auto* record = static_cast<PackHeader*>(std::malloc(sizeof(PackHeader)));
        if (record == nullptr) {
            return ARCERR_NO_MEMORY;
        }
        uint8_t bytes[PACK_HEADER_SIZE] = {};
        if (file_->read(bytes, PACK_HEADER_SIZE) <= 0) {
            std::free(record);
            return ARCERR_READ;
        }
        decodePackHeader(bytes, *record);
        auto* item = new (std::nothrow) TLPackHeaderLI(record);
        if (item == nullptr) {
            std::free(record);
            return ARCERR_NO_MEMORY;
        }
        if (packs.append(item) == nullptr) {
            delete item;
            return ARCERR_NO_MEMORY;
        }
    }
    return 0;
}

namespace {

// A catalogue entry for one file; null when memory is out.
TLFileLI* newFileItem(const FileHeader& file, size_t nameLength) {
    auto* entry = static_cast<FileEntry*>(std::malloc(sizeof(FileEntry)));
    if (entry == nullptr) {
        return nullptr;
    }
    entry->name = static_cast<char*>(std::malloc(nameLength + 1));
    if (entry->name == nullptr) {
        std::free(entry);
        return nullptr;
    }
    std::memcpy(entry->name, file.name, nameLength);
    entry->name[nameLength] = '\0';
    entry->extra = nullptr;
    entry->packNumber = file.packNumber;
    auto* item = new (std::nothrow) TLFileLI(entry);
    if (item == nullptr) {
        std::free(entry->name);
        std::free(entry);
    }
    return item;
}

}  // namespace

uint32_t TLArchive::readFileCatalogue() {
    // In a sound archive every record has 285 bytes of the file to itself. Chains that two
    // packs share, or that overlap, would let a small file make the walk (and the catalogue)
    // as large as 32,767 packs of 32,767 records: the walk ends, as corrupt, once it has
    // read more records than the file could hold.
    long length = file_->length();
    if (length < 0) {
        return ARCERR_READ;
    }
    long budget = length / static_cast<long>(FILE_HEADER_SIZE);
    for (auto it = packs.begin(); it != packs.end(); ++it) {
        const PackHeader& pack = *(*it)->record;
        if (pack.fileCount <= 0) {
            return ARCERR_CORRUPT;
        }
        PackChain chain(*file_, pack);
        while (chain.more()) {
            if (budget-- == 0) {
                return ARCERR_CORRUPT;
            }
            if (chain.seek() != 0) {
                return ARCERR_SEEK;
            }
            FileHeader file;
            if (chain.read(file) <= 0) {
                return ARCERR_READ;
            }
            size_t nameLength = textFieldLength(file.name, sizeof file.name);
            if (nameLength == sizeof file.name) {
                return ARCERR_CORRUPT;  // no terminator: longer than 255 characters
            }
            // A negative size would walk the chain backwards, over the same records again.
            if (file.packedSize < 0) {
                return ARCERR_CORRUPT;
            }
            if (!keepCatalogue) {
                continue;
            }
            TLFileLI* item = newFileItem(file, nameLength);
            if (item == nullptr) {
                return ARCERR_NO_MEMORY;
            }
            if (files.append(item) == nullptr) {
                delete item;
                return ARCERR_NO_MEMORY;
            }
        }
    }
    return 0;
}
