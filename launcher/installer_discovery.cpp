#include "launcher/installer_discovery.h"

#include <cstdlib>
#include <cstring>

#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"

namespace {

constexpr ULONG MZ_HEADER_READ = 64;
constexpr ULONG MZ_RELOCATION_FIELD = 0x18;
constexpr ULONG MZ_NEW_HEADER_FIELD = 0x3C;
constexpr ULONG MZ_MIN_RELOCATION = 0x40;  // below: an old-style program without a new header
constexpr ULONG DESCRIPTION_READ = 500;    // covers the length byte and up to 255 characters
constexpr ULONG VERSION_TEXT_SIZE = 256;
constexpr ULONG REGISTERED_PATH_SIZE = 500;

ULONG le16(const BYTE* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8;
}

ULONG le32(const BYTE* p) {
    return le16(p) | le16(p + 2) << 16;
}

// Positions at an offset from the start of the file.
APIRET seekTo(HFILE file, ULONG offset) {
    ULONG actual = 0;
    // Offsets of 2 GiB and more become negative and are refused by the host.
    return DosSetFilePtr(file, static_cast<LONG>(offset), FILE_BEGIN, &actual);
}

// Reads up to size bytes into a zero-filled buffer, so that bytes beyond the end of the file
// read as zeros rather than as whatever the buffer held before.
APIRET readZeroFilled(HFILE file, void* buffer, ULONG size) {
    std::memset(buffer, 0, size);
    ULONG actual = 0;
    return DosRead(file, buffer, size, &actual);
}

// A number as atoi reads it (blanks, a sign, digits), kept in 32 bits as the platform's
// unsigned field, without atoi's undefined behaviour on overflow.
ULONG versionPart(const char* text) {
    return static_cast<ULONG>(static_cast<unsigned long>(std::strtol(text, nullptr, 10)));
}

}  // namespace

APIRET QueryRegisteredInstaller(char* buffer, ULONG size) {
    ULONG length = PrfQueryProfileString(HINI_USERPROFILE, "Tolvex", "Path", "", buffer, size);
    if (size > 0) {
        buffer[size - 1] = '\0';  // a value cut to the buffer stays a string
    }
    // The length counts the terminator: fewer than three characters is no directory.
    if (length <= 3) {
        return STUBERR_NOT_REGISTERED;
    }
    char path[REGISTERED_PATH_SIZE];
    BuildPath(path, buffer, "TOLVEX.EXE");
    FILESTATUS3 status;
    return DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status);
}

APIRET OpenExeHeader(const char* path, ExeHeaderInfo* info) {
    std::memset(info, 0, sizeof *info);
    HFILE file = NULLHANDLE;
    ULONG action = 0;
    APIRET rc = DosOpen(path, &file, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT |
                            OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY,
                        nullptr);
    if (rc != NO_ERROR) {
        return rc;
    }

    BYTE mz[MZ_HEADER_READ];
    rc = seekTo(file, 0);
    if (rc == NO_ERROR) {
        rc = readZeroFilled(file, mz, sizeof mz);
    }
    if (rc == NO_ERROR) {
        bool hasNewHeader = true;
        ULONG newHeader = 0;  // no MZ stub: the file may start with its LX header
        if (mz[0] == 'M' && mz[1] == 'Z') {
            if (le16(mz + MZ_RELOCATION_FIELD) >= MZ_MIN_RELOCATION) {
                newHeader = le32(mz + MZ_NEW_HEADER_FIELD);
            } else {
                hasNewHeader = false;
            }
        }
        if (hasNewHeader) {
            BYTE signature[2];
            rc = seekTo(file, newHeader);
            if (rc == NO_ERROR) {
                rc = readZeroFilled(file, signature, sizeof signature);
            }
            if (rc == NO_ERROR) {
                seekTo(file, newHeader);  // back to the header's start; checked by the read
                if (signature[0] == 'L' && signature[1] == 'X') {
                    info->format = FORMAT_LX;
                    rc = readZeroFilled(file, info->lxHeader, sizeof info->lxHeader);
                } else {
                    rc = ERROR_INVALID_EXE_SIGNATURE;
                }
            }
        }
    }

    info->handle = file;
    if (rc != NO_ERROR) {
        CloseExeHeader(info);
    }
    return rc;
}

void CloseExeHeader(ExeHeaderInfo* info) {
    if (info != nullptr && info->handle != NULLHANDLE) {
        DosClose(info->handle);
    }
}

APIRET ReadExeVersion(const char* path, VersionInfo* version, char* versionText) {
    if (versionText != nullptr) {
        versionText[0] = '\0';
    }
    ExeHeaderInfo info;
    APIRET rc = OpenExeHeader(path, &info);
    if (rc != NO_ERROR) {
        return rc;
    }

    ULONG table = le32(info.lxHeader + LX_NONRES_TABLE_FIELD);
    // One byte more than is read, so the description always ends in a terminator.
    char buffer[DESCRIPTION_READ + 1];
    if (info.format != FORMAT_LX || table == 0) {
        rc = ERROR_INVALID_EXE_SIGNATURE;
    } else {
        rc = seekTo(info.handle, table);
        if (rc == NO_ERROR) {
            rc = readZeroFilled(info.handle, buffer, DESCRIPTION_READ);
        }
    }
    if (rc == NO_ERROR) {
        ULONG length = static_cast<unsigned char>(buffer[0]);
        if (length == 0) {
            rc = ERROR_INVALID_DATA;
        } else {
            // The description is the length characters after the length byte.
            char* description = buffer + 1;
            description[length] = '\0';
            char* mark = std::strstr(description, "@#");
            char* end = mark != nullptr ? std::strstr(mark + 2, "#@") : nullptr;
            // The colon may also stand behind the "#@": the text then runs to the end.
            char* colon = mark != nullptr ? std::strchr(mark + 2, ':') : nullptr;
            if (end != nullptr && colon != nullptr) {
                *end = '\0';
                char* text = colon + 1;
                if (versionText != nullptr) {
                    // At most 252 characters fit in a description of 255: always fits.
                    std::strncpy(versionText, text, VERSION_TEXT_SIZE - 1);
                    versionText[VERSION_TEXT_SIZE - 1] = '\0';
                }
                char* firstStop = std::strchr(text, '.');
                char* secondStop = firstStop != nullptr ? std::strchr(firstStop + 1, '.') : nullptr;
                if (secondStop != nullptr) {
                    *firstStop = '\0';
                    *secondStop = '\0';
                    version->major = versionPart(text);
                    version->minor = versionPart(firstStop + 1);
                    version->revision = versionPart(secondStop + 1);
                    if (InstallerTooOld(*version)) {
                        rc = STUBERR_TOO_OLD;
                    }
                }
            }
        }
    }

    CloseExeHeader(&info);
    return rc;
}
