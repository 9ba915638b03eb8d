// What a file holds of an archive when the reader cannot open it: where its header is, and
// the pack table as far as the file still holds it, so that a tool can list the members of
// a cut-short archive and say where it ends. Also whether a file is a stub of ours.
//
// Reads through an open file (the reader's TLArchive::file()), moving its position.
// Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_file.h"
#include "archive/archive_format.h"
#include "foundation/heap_block.h"

// The end of the module description that every stub of ours carries in its image.
constexpr char STUB_MARK[] = "#@ Tolvex self-extracting archive EXE stub";

struct ArchiveSurvey {
    long length = 0;         // of the file
    bool header = false;     // an archive header was found
    bool trailer = false;    // it is the trailing copy
    long headerAt = 0;       // where it starts
    ArchiveHeader fields{};  // as read; bytes the file lacks read as zero
    bool headerWhole = false;
    bool extension = false;  // an extension follows it (revision 4, or a front copy with one)
    ArchiveExtHeader ext{};
    long scriptAt = 0;
    long tableAt = 0;
    int packs = 0;  // records of the pack table the file holds whole
    HeapBlock<PackHeader> table;
    bool stubMark = false;  // the file carries STUB_MARK (before the header, if any)
};

// Surveys the open file `file`; false only when it cannot be read at all (or no memory).
bool surveyArchive(ArchiveFile& file, ArchiveSurvey& survey);

// Whether the native file at `path` is a stub of ours, and whether it carries an archive.
enum class StubKind { STUB, SELF_EXTRACTING, NOT_A_STUB, UNREADABLE };
// `error` gets the errno of UNREADABLE.
StubKind checkStub(const char* path, int* error);
