// Opens any bytes as an archive and extracts every pack, each into a fresh directory.
//
// Invariants, beyond no crash, leak or sanitizer report: every file that extraction opens for
// writing resolves to a place inside its directory of extraction; afterwards nothing new
// exists outside it; open and extraction answer only with their own codes; a successful
// open catalogues exactly the files its packs count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "archive/archive_errors.h"
#include "archive/tl_archive.h"
#include "host/crt.h"
#include "host/native.h"
#include "host/os2.h"
#include "host/services.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/host_kit.h"

namespace {

namespace fs = std::filesystem;

// Bytes that extraction may write per input: enough for every real member, but a small
// input that decompresses to gigabytes is cut off rather than filling the disk.
constexpr long WRITE_BUDGET = 8 << 20;

std::string base;     // this process's private directory
std::string work;     // base/work: holds only the directory of extraction
std::string inside;   // base/work/in: the directory of extraction
std::string archive;  // base/input.tvx

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "archive_fuzz: invariant violated: %s\n", what.c_str());
    std::abort();
}

bool isBelow(const std::string& native, const std::string& dir) {
    return native.size() > dir.size() && native.compare(0, dir.size(), dir) == 0 &&
           native[dir.size()] == '/';
}

// What extraction is doing now; the guard on the file service checks it.
struct Extraction {
    bool running = false;
    long written = 0;
} extraction;

long guardFiles(testsupport::FileCall& call) {
    if (call.op == testsupport::FileOp::CrtSopen) {
        bool writing =
            (call.value & (crt::WRONLY | crt::RDWR | crt::CREAT | crt::TRUNC | crt::APPEND)) != 0;
        if (writing) {
            if (!extraction.running) {
                violated(std::string("a file opened for writing outside extraction: ") + call.path);
            }
            host::ResolvedPath resolved;
            if (host::resolvePath(call.path, host::Need::Parent, resolved) == NO_ERROR &&
                !isBelow(resolved.native, inside)) {
                violated(std::string("extraction opens ") + call.path + " = " + resolved.native);
            }
        }
    } else if (call.op == testsupport::FileOp::CrtWrite) {
        extraction.written += call.value;
        if (extraction.written > WRITE_BUDGET) {
            return -1;
        }
    }
    return call.proceed();
}

// Everything below `dir`, by path.
std::set<std::string> entriesBelow(const std::string& dir) {
    std::set<std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        entries.insert(it->path().string());
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Native paths serve as OS/2 paths on the default drive map (C: = /).
    ::setenv("OS2_DRIVE_C", "/", 1);
    testsupport::HostHooks::reloadDriveMap();
    // For the whole run; released in reverse order at exit.
    static fixtures::TempDir dir;
    static testsupport::RecordingFiles files(host::fileService());
    files.recording = false;  // a long run would pile up records
    files.hook = guardFiles;
    static host::ScopedService<host::FileService> guard(files);
    base = fs::canonical(dir.path()).string();
    work = base + "/work";
    inside = work + "/in";
    archive = base + "/input.tvx";
    fs::create_directories(work);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fixtures::writeFile(archive, fixtures::Bytes(data, data + size))) {
        violated("cannot write the input");
    }
    const std::set<std::string> before = entriesBelow(base);
    {
        TLArchive reader;
        uint32_t opened = reader.open(archive.c_str());
        switch (opened) {
            case 0:
            case ARCERR_OPEN:
            case ARCERR_SEEK:
            case ARCERR_NO_HEADER:
            case ARCERR_REVISION_TOO_OLD:
            case ARCERR_REVISION_UNKNOWN:
            case ARCERR_NO_MEMORY:
            case ARCERR_SCRIPT:
            case ARCERR_CORRUPT:
            case ARCERR_READ:
                break;
            default:
                violated("open returned " + std::to_string(opened));
        }
        if (opened == 0) {
            long counted = 0;
            for (auto it = reader.packs.begin(); it != reader.packs.end(); ++it) {
                counted += (*it)->record->fileCount;
            }
            if (counted != listCount(&reader.files.list)) {
                violated("the catalogue does not hold the packs' files");
            }
        }
        // A partly open archive is extracted as well: it must not misbehave either.
        std::set<int16_t> done;
        for (auto it = reader.packs.begin(); opened != ARCERR_OPEN && it != reader.packs.end();
             ++it) {
            int16_t number = (*it)->record->number;
            if (!done.insert(number).second) {
                continue;  // the first pack with a number is the one extracted
            }
            fs::create_directories(inside + "/sub");
            if (DosSetCurrentDir(inside.c_str()) != NO_ERROR) {
                violated("cannot enter the directory of extraction");
            }
            extraction.running = true;
            extraction.written = 0;
            uint32_t rc = reader.extractPack(number);
            extraction.running = false;
            if (rc != 0 && rc != ARCERR_SEEK && rc != ARCERR_READ && rc != ARCERR_CORRUPT &&
                rc != ARCERR_BAD_METHOD) {
                violated("extractPack returned " + std::to_string(rc));
            }
            if (reader.outputFile != -1) {
                violated("an output file is left open");
            }
            std::set<std::string> after = entriesBelow(base);
            for (const std::string& entry : after) {
                if (before.count(entry) == 0 && entry != inside && !isBelow(entry, inside)) {
                    violated("extraction made " + entry);
                }
            }
            DosSetCurrentDir(base.c_str());
            std::error_code ignored;
            fs::remove_all(inside, ignored);
        }
    }
    return 0;
}
