// The archive reader: opens a Tolvex archive (a file of its own or appended to an
// executable), reads its header, script, pack table and file catalogue, and extracts packs.
//
// The file is reached only through an ArchiveFile: one the reader opens with the host's crt::
// functions (open with a path, the stub's way), or one the caller hands it (the tools'). One thread
// uses an instance; it takes no locks. Operations return 0 or an ARCERR_* code (archive_errors.h)
// and never throw.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"
#include "archive/archive_format.h"
#include "archive/member_end.h"
#include "foundation/bs_root.h"
#include "foundation/owning_list.h"

extern const ClassRecord TLArchiveClass;
extern const ClassRecord TLFileLIClass;
extern const ClassRecord TLPackHeaderLIClass;
// No objects of this class exist; its record stands beside the others.
extern const ClassRecord TLFileHeaderLIClass;

// One file of the catalogue. A C-heap block owned by its TLFileLI, together with its texts.
struct FileEntry {
    char* name;   // copy of the FileHeader name, at most 255 characters
    char* extra;  // never set here; null
    int16_t packNumber;
};

// Holds a C-heap copy of one pack table record, released with free() by the destructor.
class TLPackHeaderLI : public BSRoot {
  public:
    explicit TLPackHeaderLI(PackHeader* record) : BSRoot(&TLPackHeaderLIClass), record(record) {}
    ~TLPackHeaderLI() override;

    PackHeader* record;  // may be null
};

// Holds a C-heap FileEntry; the destructor releases its name, its extra text and the entry.
class TLFileLI : public BSRoot {
  public:
    explicit TLFileLI(FileEntry* record) : BSRoot(&TLFileLIClass), record(record) {}
    ~TLFileLI() override;

    FileEntry* record;
};

// What one member came to, as extractPack reports it.
struct MemberReport {
    const FileHeader* header;
    const char* target;  // the path it was written to; null when its name was refused
    MemberEnd end;
    int error;         // errno for NOT_CREATED, WRITE_FAILED and READ_FAILED; else 0
    uint64_t written;  // bytes its file holds
};

// Told of each member that extractPack handles, and asked whether to go on.
class ExtractObserver {
  public:
    // Asked before each member and between chunks of its data; false stops the extraction,
    // which reports the member in hand as STOPPED and returns ERROR_INTERRUPT.
    virtual bool keepGoing() { return true; }
    // Before the target file of a member is created (or opened when it exists): its path as
    // it will be opened. False skips the member as one whose file cannot be created.
    virtual bool creating(const char* /*target*/) { return true; }
    // Once per member, after its file was closed (or not made).
    virtual void member(const MemberReport& report) = 0;

  protected:
    ~ExtractObserver() = default;
};

class TLArchive : public BSRoot {
  public:
    // Size of the buffers that file data stream through (one for a stored file, one each
    // for input and output of a compressed one).
    static constexpr unsigned int CHUNK_SIZE = 0x6000;

    // Empty: nothing read, no file open.
    TLArchive();
    // Releases the catalogues, the script and the extended data; closes the file if open.
    ~TLArchive() override;

    // Opens the archive file at `path` (OS/2 path) for reading, denying write access to
    // others, and reads the header, script, extended data, pack table and file catalogue.
    // ARCERR_OPEN leaves the instance empty; any other failure leaves the file open and
    // what was read so far in the instance. Call once.
    uint32_t open(const char* path);
    // The same on `file`, open for reading and positioned anywhere, which must outlive the
    // instance (or its close()). ARCERR_OPEN does not come from it.
    uint32_t open(ArchiveFile& file);
    // The archive's file while it is open; null otherwise.
    ArchiveFile* file() const { return file_; }

    // Writes every file of the first pack numbered `number` relative to the current
    // directory (path prefix in front of each name), decompressing bzip2 members through
    // fixed buffers. A member's unpackedSize is not read: a stream is decoded to its end,
    // whatever size its record declares. A file that cannot be created or whose target would
    // lead out of the
    // directory is skipped, and a copy that fails leaves its file as far as written; neither
    // changes the result, but `observer`, when given, is told how each member came out.
    // Returns 0, ARCERR_NO_PACK, ARCERR_SEEK, ARCERR_READ, ARCERR_CORRUPT, ARCERR_BAD_METHOD
    // (files written before the failure stay), or ERROR_INTERRUPT when the observer stopped it.
    uint32_t extractPack(int16_t number, ExtractObserver* observer = nullptr);

    // Closes the archive file (one handed to open() is only let go); everything read stays.
    // Always 0.
    uint32_t close();

    // The first pack of the catalogue numbered `number`, the one extractPack takes; null
    // when there is none.
    const PackHeader* findPack(int16_t number);

    ArchiveHeader header;              // all zero until read
    ArchiveExtHeader extHeader;        // all zero unless the archive has revision 4
    OwningList<TLFileLI> files;        // every pack's files, in pack order, then chain order
    OwningList<TLPackHeaderLI> packs;  // pack table order
    int32_t archiveFile;               // the crt:: handle open() opened; -1 otherwise
    int32_t outputFile;                // the file being extracted; -1 otherwise
    char* script;                      // scriptSize + 1 bytes, zero-terminated; or null
    uint8_t* extData;                  // extDataSize bytes; or null
    // Set false before open() by tools that walk the packs' chains themselves: open() then
    // checks the catalogue as it always does but keeps none of it, so `files` stays empty
    // and memory does not grow with the number of files.
    bool keepCatalogue = true;

  private:
    uint32_t readAll();
    uint32_t readHeader();
    uint32_t readPackTable();
    uint32_t readFileCatalogue();
    uint32_t decompressScript(uint8_t* input);
    // Copy one member from the current position of archiveFile to outputFile; true when
    // the copy succeeded (the member may still not be whole: `report` tells).
    bool copyStored(const FileHeader& file, ExtractObserver* observer, MemberReport& report);
    bool copyCompressed(const FileHeader& file, ExtractObserver* observer, MemberReport& report);

    CrtArchiveFile own_;  // the file open(path) opens
    ArchiveFile* file_ = nullptr;
};
