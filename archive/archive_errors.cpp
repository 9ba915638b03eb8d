/*
 * Turns a numeric result into its symbolic name and a phrase for messages. One constant table
 * holds both the reader's codes, from 15003 up, and the OS/2 error numbers that file access can
 * give, so a caller need not know which of the two ranges a code comes from. The lookup hands out
 * pointers into that table and neither copies nor formats anything. Zero, the success code, has no
 * row and is reported like an unknown code.
 */
#include "archive/archive_errors.h"

#include "host/os2.h"

namespace {

// Both strings are literals, so the pointers a caller receives stay valid for the whole run and
// must not be freed.
struct ResultText {
    uint32_t code;
    const char* name;
    const char* meaning;
};

// The reader's own codes, and the OS/2 errors that the archive code's opening, reading,
// positioning, writing and creating files can give.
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

// Searches the rows from the top: 15010, for instance, stops at the row of ARCERR_CORRUPT. Both
// output pointers must be valid, because a hit writes through them without a test.
bool resultText(uint32_t code, const char** name, const char** meaning) {
    for (const ResultText& entry : RESULTS) {
        if (entry.code == code) {
            *name = entry.name;
            *meaning = entry.meaning;
            return true;
        }
    }
    // Neither output has been written here, so a caller has to look at the result before it uses
    // them.
    return false;
}
