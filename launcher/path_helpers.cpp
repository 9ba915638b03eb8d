#include "launcher/path_helpers.h"

#include <cstring>

namespace {
constexpr ULONG FIND_BUFFER_SIZE = 286;  // one FILEFINDBUF3 with a name of 255 characters
}  // namespace

const char* const InstallerFiles[INSTALLER_FILE_COUNT] = {
    "tolvex.exe", "tvxrtl.dll", "tolvex.hlp", "tolvex.tmf", "tolvex.ini",
};

void BuildPath(char* dest, const char* dir, const char* name) {
    size_t dirLength = std::strlen(dir);
    size_t nameLength = std::strlen(name);
    bool separator = dirLength > 0 && dir[dirLength - 1] != '\\';
    if (dirLength + (separator ? 1 : 0) + nameLength + 1 > CCHMAXPATH) {
        dest[0] = '\0';
        return;
    }
    std::memcpy(dest, dir, dirLength);
    if (separator) {
        dest[dirLength++] = '\\';
    }
    std::memcpy(dest + dirLength, name, nameLength + 1);
}

APIRET QueryCurrentDrivePath(char* buffer) {
    ULONG drive = 0;
    ULONG logical = 0;
    APIRET rc = DosQueryCurrentDisk(&drive, &logical);
    if (rc != NO_ERROR) {
        return rc;
    }
    buffer[0] = static_cast<char>(0x40 + drive);
    buffer[1] = ':';
    buffer[2] = '\\';
    buffer[3] = '\0';  // stays a valid string when the directory can't be read
    ULONG room = CCHMAXPATH - 3;
    return DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(buffer + 3), &room);
}

APIRET ChangeDrivePath(const char* dir) {
    if (dir == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (dir[0] != '\0' && dir[1] == ':') {
        // Clearing bit 0x20 folds a lower-case letter to upper case: c and C are both drive 3.
        ULONG letter = static_cast<unsigned char>(dir[0]) & ~0x20U;
        DosSetDefaultDisk(letter - 0x40);
    }
    return DosSetCurrentDir(dir);
}

APIRET DeleteFilesIn(const char* dir, const char* const* names, ULONG count) {
    APIRET rc = NO_ERROR;
    char path[CCHMAXPATH];
    for (ULONG i = 0; i < count; i++) {
        BuildPath(path, dir, names[i]);
        rc = DosDelete(path);
        if (rc != NO_ERROR) {
            break;
        }
    }
    return rc;
}

APIRET ForEachMatch(const char* dir, const char* pattern, ULONG attributes, MatchFn each,
                    void* context) {
    char searchPattern[CCHMAXPATH];
    BuildPath(searchPattern, dir, pattern);
    // Room for one entry of the standard level, name and terminator included.
    alignas(FILEFINDBUF3) unsigned char findBuffer[FIND_BUFFER_SIZE] = {};
    auto* match = reinterpret_cast<FILEFINDBUF3*>(findBuffer);
    HDIR search = HDIR_CREATE;
    ULONG count = 1;
    APIRET rc = DosFindFirst(searchPattern, &search, attributes, findBuffer, FIND_BUFFER_SIZE,
                             &count, FIL_STANDARD);
    while (rc == NO_ERROR && count == 1) {
        if (!each(context, match->achName)) {
            break;
        }
        count = 1;
        rc = DosFindNext(search, findBuffer, FIND_BUFFER_SIZE, &count);
    }
    DosFindClose(search);
    // A call that succeeds without a match has no more files either.
    return rc == NO_ERROR && count == 0 ? ERROR_NO_MORE_FILES : rc;
}
