#include "launcher/decision_flow.h"

#include <cstdio>

#include "host/os2.h"
#include "launcher/end_signals.h"
#include "launcher/installer_discovery.h"
#include "launcher/installer_launch.h"
#include "launcher/message_text.h"
#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"
#include "launcher/run_directory.h"
#include "launcher/unpack.h"

namespace {

// The registered directory can't hold a usable installer; its profile entry is gone.
void ComposeInvalidEntry(char** text, const char* registeredDir) {
    AppendMessage(text, "The Tolvex OS2.INI entry points to the directory \"");
    AppendMessage(text, registeredDir);
    AppendMessage(text,
                  "\", but that directory is invalid. To avoid further problems, the Tolvex "
                  "OS2.INI entry has been deleted. If you did have an existing TOLVEX.EXE in "
                  "that directory, you can run that executable to re-register it as the "
                  "active Tolvex installation. Otherwise you should install a fresh Tolvex. ");
    AppendHomePage(text);
}

// The registered installer is too old and no copy could be had.
void ComposeTooOld(char** text, const char* registeredDir, const char* versionText) {
    AppendMessage(text,
                  "The Tolvex that is currently installed on your system is too old to "
                  "support this archive. Your version in \"");
    AppendMessage(text, registeredDir);
    AppendMessage(text, "\" is ");
    AppendMessage(text, versionText);
    AppendMessage(text, ".");
    AppendMessage(text,
                  ", but self-installing executables require at least Tolvex version 0.9.14 "
                  "to install. ");
    AppendHomePage(text);
}

// Nothing is registered and no copy could be had.
void ComposeNotInstalled(char** text) {
    AppendMessage(text,
                  "To install this archive, you need to install Tolvex 0.9.14 or higher "
                  "first. ");
    AppendHomePage(text);
}

void ComposeUnhandled(char** text, ULONG result) {
    char decimal[16];
    std::snprintf(decimal, sizeof decimal, "%lu", static_cast<unsigned long>(result));
    AppendMessage(text,
                  "An unhandled error occurred in the self-extracting archive. The following "
                  "error was reported: ");
    AppendMessage(text, decimal);
}

// Whether the registered directory can hold no usable installer: no such directory or file,
// or a file that is not an executable of the right format (whatever in it points out of
// reach included). A passing fault (the file held
// open by another process, a drive not mapped in this session, no memory, ...) says nothing
// about the entry, which stays.
bool EntryIsInvalid(ULONG result) {
    switch (result) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_OPEN_FAILED:  // what opening a missing file gives
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_DATA:
        case ERROR_INVALID_EXE_SIGNATURE:
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_NEGATIVE_SEEK:  // a header offset of 2 GiB or more: no such executable
            return true;
        default:
            return false;
    }
}

// Unpacks a copy into a fresh run directory: the completion queue's name is taken first, so
// that a stub that another one of the same user is waiting for says so before it writes
// anything (ERROR_QUE_DUPLICATE), and no copy is made that could not be started. On success
// run holds the copy; on failure nothing of it is left. *final is set when the failure
// must be reported even though a registered installer could be started instead.
ULONG UnpackCopy(const char* tempDir, RunDirectory* run, bool* final) {
    run->area = nullptr;
    ULONG result = CheckLaunchNames(nullptr);
    if (result == NO_ERROR) {
        result = ReserveCompletionQueue();
    }
    if (result != NO_ERROR) {
        *final = true;  // the launch of any installer would fail alike
        return result;
    }
    result = CreateRunDirectory(tempDir, run);
    if (result == NO_ERROR) {
        // A copy that could not be started is not made.
        result = CheckLaunchNames(run->path);
    }
    if (result == NO_ERROR) {
        result = UnpackInstaller(run->path);
    }
    if (EndSignal() != 0) {
        *final = true;
        result = ERROR_INTERRUPT;
    }
    if (result != NO_ERROR) {
        RemoveRunDirectory(run);
    }
    return result;
}

}  // namespace

char* RunDecisionFlow(const char* tempDir) {
    ULONG result = NO_ERROR;
    VersionInfo version = {};
    char registeredDir[CCHMAXPATH] = {};
    char installerPath[CCHMAXPATH] = {};
    char versionText[256] = {};
    const char* chosenDir = nullptr;
    bool preferCopy = false;
    bool temporary = false;
    bool composed = false;
    char* text = nullptr;
    RunDirectory run = {};

    result = QueryRegisteredInstaller(registeredDir, sizeof registeredDir);
    if (result == NO_ERROR) {
        BuildPath(installerPath, registeredDir, "TOLVEX.EXE");
        result = ReadExeVersion(installerPath, &version, versionText);
    }
    if (result == NO_ERROR) {
        chosenDir = registeredDir;
        preferCopy = PreferFreshCopy(version);
    }

    if (result != NO_ERROR && result != STUBERR_NOT_REGISTERED && result != STUBERR_TOO_OLD) {
        if (EntryIsInvalid(result)) {
            // A broken entry: forget it, so the next run does not trip over it again.
            PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", nullptr);
            ComposeInvalidEntry(&text, registeredDir);
            composed = true;
        }
        // Otherwise the entry stays, and message D names the fault.
    } else if (result != NO_ERROR || preferCopy) {
        bool final = false;
        ULONG unpacked = UnpackCopy(tempDir, &run, &final);
        if (unpacked == NO_ERROR) {
            chosenDir = run.path;
            temporary = true;
            result = NO_ERROR;
        } else if (final) {
            result = unpacked;
            chosenDir = nullptr;
        } else if (preferCopy) {
            result = NO_ERROR;  // the registered installer will do
        } else if (unpacked == ERROR_FILE_NOT_FOUND) {
            result = ERROR_FILE_NOT_FOUND;
            // The version text is filled exactly when the registered one was too old.
            if (versionText[0] != '\0') {
                ComposeTooOld(&text, registeredDir, versionText);
            } else {
                ComposeNotInstalled(&text);
            }
            composed = true;
        } else {
            result = unpacked;
        }
    }

    if (result == NO_ERROR && chosenDir != nullptr) {
        // Asked to end before the start: nothing is started.
        result = EndSignal() != 0 ? ERROR_INTERRUPT : LaunchInstaller(chosenDir, temporary);
    }
    // The copy goes on every path: after its installer ended, and when it could not start.
    if (temporary) {
        RemoveRunDirectory(&run);
    }
    ReleaseCompletionQueue();

    if (result != NO_ERROR && !composed) {
        ComposeUnhandled(&text, result);
    }
    return text;
}
