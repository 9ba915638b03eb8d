#include "launcher/unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/tl_archive.h"
#include "host/crt.h"
#include "launcher/end_signals.h"
#include "launcher/globals.h"
#include "launcher/installer_discovery.h"
#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"
#include "launcher/run_directory.h"

HWND NotifyWindow = NULLHANDLE;

namespace {

constexpr ULONG WORKER_STACK_SIZE = 288000;
constexpr LONG WAIT_WIDTH = 600;
constexpr LONG WAIT_HEIGHT = 80;
constexpr const char* WAIT_TEXT = "Please wait while Tolvex unpacks itself...";
constexpr char WAIT_FONT[] = "9.WarpSans Bold";  // 16 bytes with the terminator

// Makes the hidden wait frame with its static-text client, coloured, with its font and text,
// and shows it centred on the screen. Returns the frame (0 when it can't be made: the unpack
// runs all the same, with nothing on the screen).
HWND ShowWaitWindow() {
    ULONG createFlags = FCF_DLGBORDER | FCF_NOBYTEALIGN;
    HWND client = NULLHANDLE;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_ANIMATE, &createFlags, WC_STATIC, nullptr,
                                    SS_TEXT | DT_CENTER | DT_VCENTER, NULLHANDLE, 0, &client);

    ULONG foreground = 0x000000;
    ULONG background = 0xFFFFFF;
    WinSetPresParam(client, PP_FOREGROUNDCOLOR, sizeof foreground, &foreground);
    WinSetPresParam(client, PP_BACKGROUNDCOLOR, sizeof background, &background);
    WinSetPresParam(client, PP_FONTNAMESIZE, sizeof WAIT_FONT, const_cast<char*>(WAIT_FONT));
    WinSetWindowText(client, WAIT_TEXT);

    LONG screenHeight = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    LONG screenWidth = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    // Signed halves truncated toward zero: a screen narrower than the window gives x <= 0.
    LONG x = (screenWidth - WAIT_WIDTH) / 2;
    LONG y = (screenHeight - WAIT_HEIGHT) / 2;
    WinSetWindowPos(frame, HWND_TOP, x, y, WAIT_WIDTH, WAIT_HEIGHT,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    return frame;
}

// The code that makes message D name why a member is not whole: a full disk (112), a file
// that may not be made (5), an archive that ends or cannot be read within the member
// (ARCERR_READ), data that are damaged or of another size than the member says
// (ARCERR_CORRUPT), and so on. Never 2, which would read as "no installer anywhere".
ULONG codeOfErrno(int error, ULONG otherwise) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL:
            return ERROR_INVALID_NAME;
        default:
            return otherwise;
    }
}

// Whether a member that was not written is one that the name rules pass over: a name that
// leads out of the directory, or one in a folder that does not exist there (the stub makes
// none). Such a member was never the installer's, and fails nothing.
bool skipped(const MemberReport& report) {
    if (report.end == MemberEnd::NAME_REFUSED) {
        return true;
    }
    return report.end == MemberEnd::NOT_CREATED && report.target != nullptr &&
           std::strchr(report.target, '\\') != nullptr &&
           (report.error == ENOENT || report.error == ENOTDIR);
}

ULONG codeOfMember(const MemberReport& report) {
    if (skipped(report)) {
        return NO_ERROR;
    }
    switch (report.end) {
        case MemberEnd::WHOLE:
        case MemberEnd::NAME_REFUSED:
            return NO_ERROR;
        case MemberEnd::NOT_CREATED:
            return codeOfErrno(report.error, ERROR_OPEN_FAILED);
        case MemberEnd::WRITE_FAILED:
            return codeOfErrno(report.error, ERROR_WRITE_FAULT);
        case MemberEnd::NO_MEMORY:
        case MemberEnd::NO_DECOMPRESSOR:
            return ERROR_NOT_ENOUGH_MEMORY;
        case MemberEnd::READ_FAILED:
        case MemberEnd::ARCHIVE_ENDS:
        case MemberEnd::UNREACHABLE:
            return ARCERR_READ;
        case MemberEnd::STOPPED:
            return ERROR_INTERRUPT;
        default:
            break;  // the data are not what the member holds (DAMAGED and those behind it)
    }
    return ARCERR_CORRUPT;
}

bool sameName(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// Judges the copy as extraction writes it: the first member that is not whole gives the
// result, and each of the installer's files must be there, whole. Notes every file in the
// run directory's marker before it is written, so that exactly those are taken away again.
// Stops the extraction when the stub is asked to end.
class CopyJudge final : public ExtractObserver {
  public:
    bool keepGoing() override { return EndSignal() == 0; }
    bool creating(const char* target) override {
        if (names.size() < MAX_NAMES) {
            names.push_back(target);
        }
        errno = 0;
        if (RecordRunFile(target) != NO_ERROR) {
            if (errno == 0) {
                errno = EIO;
            }
            return false;  // a file that could not be noted is not written: nothing removes it
        }
        return true;
    }
    void member(const MemberReport& report) override {
        ULONG code = codeOfMember(report);
        if (code != NO_ERROR && report.target != nullptr &&
            (report.end == MemberEnd::NOT_CREATED || report.end == MemberEnd::WRITE_FAILED)) {
            ExplainRunFile(report.target, report.error);
        }
        if (result == NO_ERROR) {
            result = code;
        }
        if (report.end == MemberEnd::WHOLE && report.target != nullptr) {
            for (ULONG i = 0; i < INSTALLER_FILE_COUNT; i++) {
                whole[i] = whole[i] || sameName(report.target, InstallerFiles[i]);
            }
        }
    }
    // The first installer file that is not there, whole; null when all are.
    const char* missing() const {
        for (ULONG i = 0; i < INSTALLER_FILE_COUNT; i++) {
            if (!whole[i]) {
                return InstallerFiles[i];
            }
        }
        return nullptr;
    }
    // Every file written, for a directory without a marker (a test's): at most so many.
    static constexpr size_t MAX_NAMES = 64;
    struct Names {
        char text[MAX_NAMES][CCHMAXPATH];
        size_t count = 0;
        size_t size() const { return count; }
        void push_back(const char* name) {
            std::strncpy(text[count], name, CCHMAXPATH - 1);
            text[count][CCHMAXPATH - 1] = '\0';
            count++;
        }
    } names;
    ULONG result = NO_ERROR;
    bool whole[INSTALLER_FILE_COUNT] = {};
};

// Takes a copy that will not be started away again: what the run directory's marker lists,
// or, in a directory without one, every file that was written.
void removeCopy(const CopyJudge& judge, const char* targetDir) {
    if (ClearRunDirectory()) {
        return;
    }
    for (size_t i = 0; i < judge.names.size(); i++) {
        char path[CCHMAXPATH];
        BuildPath(path, targetDir, judge.names.text[i]);
        DosDelete(path);
    }
}

// Whether the archive file the reader has open could only have been put there by the user
// the stub runs as (or by the system): its owner is one of them, and nobody else may write
// it. Checked on the open file, so that nothing can be swapped in under its name.
bool trustworthy(const TLArchive& archive) {
    crt::FileStatus status = {};
    if (archive.archiveFile < 0 || crt::fstat(archive.archiveFile, &status) != 0) {
        return false;
    }
    bool owner = status.uid == crt::getuid() || status.uid == 0;
    return owner && (status.mode & (crt::IWGRP | crt::IWOTH)) == 0;
}

}  // namespace

ULONG UnpackInstaller(const char* targetDir) {
    ULONG result = 0;
    HWND frame = ShowWaitWindow();

    NotifyWindow = WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE,
                                   HWND_BOTTOM, 0, nullptr, nullptr);
    if (NotifyWindow == NULLHANDLE) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        TID worker = 0;
        ULONG started =
            DosCreateThread(&worker, UnpackThread, reinterpret_cast<ULONG_PTR>(targetDir),
                            CREATE_READY, WORKER_STACK_SIZE);
        if (started != NO_ERROR) {
            // Never report "no installer" for a worker that did not run.
            result = started == ERROR_FILE_NOT_FOUND ? ERROR_NOT_ENOUGH_MEMORY : started;
        } else {
            QMSG message = {};
            bool arrived = false;
            while (WinGetMsg(StubAnchorBlock, &message, NULLHANDLE, 0, 0)) {
                if (message.hwnd == NotifyWindow && message.msg == WM_UNPACK_DONE) {
                    result = LONGFROMMP(message.mp1);
                    arrived = true;
                }
                WinDispatchMsg(StubAnchorBlock, &message);
                if (arrived) {
                    break;
                }
            }
            // The worker writes into targetDir: it must be done before the caller may use
            // that directory, also when the loop was told to quit.
            DosWaitThread(&worker, DCWW_WAIT);
            if (!arrived) {
                // Whatever the worker made will not be started: take the copy away again.
                if (!ClearRunDirectory()) {
                    DeleteFilesIn(targetDir, InstallerFiles, INSTALLER_FILE_COUNT);
                }
                result = ERROR_INTERRUPT;
            }
        }
        WinDestroyWindow(NotifyWindow);
    }
    WinDestroyWindow(frame);
    return result;
}

void UnpackThread(ULONG_PTR argument) {
    const char* targetDir = reinterpret_cast<const char*>(argument);

    // First, because every attempt makes targetDir the current directory.
    char startDir[CCHMAXPATH] = {};
    ULONG startKnown = QueryCurrentDrivePath(startDir);

    ULONG result = UnpackFromArchive(StubExePath, targetDir);
    // Without a start directory there is nowhere to search: the result stays "no pack".
    if (result == ARCERR_NO_PACK && startKnown == NO_ERROR && EndSignal() == 0) {
        result = SearchAndUnpack(startDir, "*.tvx", targetDir);
        if (result != NO_ERROR && EndSignal() == 0) {
            result = SearchAndUnpack(startDir, "tolvex-*.exe", targetDir);
        }
    }
    WinPostMsg(NotifyWindow, WM_UNPACK_DONE, MPFROMLONG(result), MPFROMLONG(0));
}

ULONG UnpackFromArchive(const char* sourcePath, const char* targetDir, bool candidate) {
    TLArchive archive;
    ULONG result = archive.open(sourcePath);
    // Another's archive beside the person's download would have its installer run as the
    // person: such a candidate is passed over like a file that is no archive.
    if (candidate && archive.archiveFile >= 0 && !trustworthy(archive)) {
        return ERROR_ACCESS_DENIED;
    }
    if (result != NO_ERROR) {
        return result;  // the destructor closes what open left open
    }
    result = ChangeDrivePath(targetDir);
    if (result != NO_ERROR) {
        return result;
    }
    CopyJudge judge;
    result = archive.extractPack(INSTALLER_PACK, &judge);
    if (result == NO_ERROR) {
        result = judge.result;
    }
    if (result == NO_ERROR && judge.missing() != nullptr) {
        // A pack without one of the installer's files is not the installer.
        std::fprintf(stderr,
                     "os2stub: the installer pack of \"%s\" has no %s; its copy is not used\n",
                     sourcePath, judge.missing());
        result = ARCERR_CORRUPT;
    }
    if (result == NO_ERROR) {
        // The bare name means targetDir, the current directory now.
        VersionInfo version = {};
        result = ReadExeVersion("TOLVEX.EXE", &version, nullptr);
    }
    if (result != NO_ERROR && result != ARCERR_NO_PACK) {
        // A copy that is not whole, or fails the check, is never started: none of it stays.
        removeCopy(judge, targetDir);
    }
    archive.close();
    return result;
}

namespace {

struct Search {
    const char* startDir;
    const char* targetDir;
    ULONG result;               // of the candidate that ended the search
    char previous[CCHMAXPATH];  // the name before, to tell two spellings of one
};

// One candidate of the search: false, and so the end of the search, once it gave a copy or
// the stub was asked to end.
bool tryCandidate(void* context, const char* name) {
    auto* search = static_cast<Search*>(context);
    // Names come in order without regard to case, so two spellings of one name come
    // together: neither can be opened as that name, and the person is told why.
    if (sameName(name, search->previous)) {
        std::fprintf(stderr,
                     "os2stub: \"%s\" and \"%s\" in \"%s\" differ only in case, so neither is "
                     "used; remove the one you do not want\n",
                     search->previous, name, search->startDir);
        return true;
    }
    std::strncpy(search->previous, name, sizeof search->previous - 1);
    char path[CCHMAXPATH];
    BuildPath(path, search->startDir, name);
    if (UnpackFromArchive(path, search->targetDir, true) == NO_ERROR) {
        search->result = NO_ERROR;
        return false;
    }
    if (EndSignal() != 0) {
        search->result = ERROR_INTERRUPT;
        return false;
    }
    return true;
}

}  // namespace

ULONG SearchAndUnpack(const char* startDir, const char* pattern, const char* targetDir) {
    Search search = {startDir, targetDir, ERROR_NO_MORE_FILES, {}};
    ULONG rc = ForEachMatch(startDir, pattern, FILE_NORMAL, tryCandidate, &search);
    if (rc == NO_ERROR) {
        return search.result;
    }
    return rc == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : rc;
}
