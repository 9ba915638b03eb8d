#include "tools/tvx/common.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "archive/archive_errors.h"
#include "host/native.h"
#include "host/os2.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;

namespace tvx {

void report(const std::string& subject, const char* format, ...) {
    Progress::clearActive();
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "tvx: %s: %s\n", subject.c_str(), message);
}

namespace {

struct ResultText {
    uint32_t code;
    const char* name;
    const char* meaning;
};

// The reader's own codes, and the OS/2 errors that opening, reading, positioning, creating
// files and resolving paths can give.
constexpr ResultText RESULTS[] = {
    {ARCERR_READ, "ARCERR_READ", "a pack or file record cannot be read"},
    {ARCERR_SEEK, "ARCERR_SEEK", "a position in the archive lies outside the file"},
    {ARCERR_CORRUPT, "ARCERR_CORRUPT",
     "the archive is damaged: a count, a name or a record's magic is wrong"},
    {ARCERR_REVISION_TOO_OLD, "ARCERR_REVISION_TOO_OLD",
     "the archive's revision is too old (0 to 2)"},
    {ARCERR_NO_HEADER, "ARCERR_NO_HEADER",
     "no archive header found, or its script or extended data cannot be read"},
    {ARCERR_SCRIPT, "ARCERR_SCRIPT", "the installation script does not decompress"},
    {ARCERR_OPEN, "ARCERR_OPEN", "the archive file cannot be opened for reading"},
    {ARCERR_REVISION_UNKNOWN, "ARCERR_REVISION_UNKNOWN",
     "the archive's revision is not supported (above 4, or negative)"},
    {ARCERR_BAD_METHOD, "ARCERR_BAD_METHOD",
     "a file has a compression method other than stored (0) and bzip2 (1)"},
    {ARCERR_NO_PACK, "ARCERR_NO_PACK", "no pack has the requested number"},
    {ARCERR_NO_MEMORY, "ARCERR_NO_MEMORY", "not enough memory"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "file not found"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND",
     "path not found, or not on a drive of the drive map (OS2_DRIVE_<letter>)"},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", "too many open files"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED",
     "access denied (or a name that matches several entries differing only in case)"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "invalid file handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE", "the drive has no mapping"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION",
     "another process holds the file open in a conflicting way"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED", "the file cannot be opened"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", "the disk is full"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME",
     "the name holds a character that OS/2 file systems refuse"},
    {ERROR_NEGATIVE_SEEK, "ERROR_NEGATIVE_SEEK", "a position before the start of the file"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE",
     "the path is too long (OS/2 paths have at most 259 characters, names at most 255)"},
};

}  // namespace

std::string describeResult(uint32_t code) {
    for (const ResultText& entry : RESULTS) {
        if (entry.code == code) {
            return std::string(entry.meaning) + " (" + entry.name + ", " + std::to_string(code) +
                   ")";
        }
    }
    return (code < 15000 ? "OS/2 error " : "error ") + std::to_string(code);
}

uint32_t hostPath(const std::string& native, std::string& os2) {
    std::error_code error;
    fs::path absolute = fs::absolute(native, error);
    if (error) {
        return ERROR_PATH_NOT_FOUND;
    }
    // The kernel's view of the directories; the last name stays as given, so a link there
    // is opened as the host opens it.
    fs::path name = absolute.filename();
    fs::path resolved;
    if (name.empty() || name == "." || name == "..") {
        resolved = fs::weakly_canonical(absolute, error);
    } else {
        resolved = fs::weakly_canonical(absolute.parent_path(), error) / name;
    }
    if (error) {
        return ERROR_PATH_NOT_FOUND;
    }
    return host::nativeToOs2(resolved.string(), os2);
}

bool openArchive(const std::string& path, TLArchive& archive) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        report(path, "no such file");
        return false;
    }
    if (fs::is_directory(status)) {
        report(path, "is a directory, not an archive");
        return false;
    }
    std::string os2;
    uint32_t rc = hostPath(path, os2);
    if (rc == 0) {
        host::ResolvedPath resolved;
        rc = host::resolvePath(os2.c_str(), host::Need::Existing, resolved);
    }
    if (rc != 0) {
        report(path, "the OS/2 host cannot reach this path: %s", describeResult(rc).c_str());
        return false;
    }
    rc = archive.open(os2.c_str());
    if (rc != 0) {
        // Without its trailing copy the reader falls back on the front copy, and a file cut
        // short then fails in ways that do not say so.
        const char* hint = "";
        if (rc != ARCERR_OPEN && archive.archiveFile >= 0 &&
            !hasTrailingCopy(archive.archiveFile)) {
            hint = "; it has no trailing header copy: is the file cut short?";
        }
        report(path, "not a sound Tolvex archive: %s%s", describeResult(rc).c_str(), hint);
        return false;
    }
    return true;
}

std::string packLabel(const PackHeader& pack) {
    std::string label = "pack " + std::to_string(pack.number);
    size_t length = textFieldLength(pack.name, sizeof pack.name);
    if (length != 0) {
        label += " (" + std::string(pack.name, length) + ")";
    }
    return label;
}

std::string describeChainBreak(const ChainBreak& broken) {
    std::string where = "file " + std::to_string(broken.index + 1) + " of " +
                        std::to_string(broken.count) + " at offset " + std::to_string(broken.at);
    switch (broken.fault) {
        case ChainFault::NONE:
            break;
        case ChainFault::BEYOND_END:
            return where + ": its record lies beyond the end of the file";
        case ChainFault::UNREADABLE:
            return where + ": its record cannot be read";
        case ChainFault::NOT_A_RECORD:
            return where + ": not a file record";
        case ChainFault::NO_TERMINATOR:
            return where + ": its name has no terminator";
        case ChainFault::NEGATIVE_SIZE:
            return where + " (" + broken.name + "): negative packed size";
        case ChainFault::DATA_CUT_SHORT:
            return where + " (" + broken.name + "): the file ends " +
                   std::to_string(broken.missing) + " bytes before its data";
    }
    return "";
}

std::string readMembers(TLArchive& archive, const PackHeader& pack,
                        std::vector<ChainMember>& members) {
    members.clear();
    CheckedChain chain(archive.archiveFile, pack);
    ChainMember member;
    while (chain.next(member)) {
        members.push_back(member);
    }
    return describeChainBreak(chain.broken());
}

std::string methodName(int16_t method) {
    if (method == METHOD_STORED) {
        return "stored";
    }
    if (method == METHOD_BZIP2) {
        return "bzip2";
    }
    return "method " + std::to_string(method);
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace tvx
