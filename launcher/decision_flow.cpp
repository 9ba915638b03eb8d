#include "launcher/decision_flow.h"

#include <cstdio>

#include "host/os2.h"
#include "launcher/installer_discovery.h"
#include "launcher/installer_launch.h"
#include "launcher/message_text.h"
#include "launcher/path_helpers.h"
#include "launcher/result_codes.h"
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
        // A broken entry: forget it, so the next run does not trip over it again.
        PrfWriteProfileString(HINI_USERPROFILE, "Tolvex", "Path", nullptr);
        ComposeInvalidEntry(&text, registeredDir);
        composed = true;
    } else if (result != NO_ERROR || preferCopy) {
        ULONG unpacked = UnpackInstaller(tempDir);
        if (unpacked == NO_ERROR) {
            chosenDir = tempDir;
            temporary = true;
            result = NO_ERROR;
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
        result = LaunchInstaller(chosenDir, temporary);
        if (result == NO_ERROR && temporary) {
            DeleteFilesIn(tempDir, InstallerFiles, INSTALLER_FILE_COUNT);
        }
    }

    if (result != NO_ERROR && !composed) {
        ComposeUnhandled(&text, result);
    }
    return text;
}
