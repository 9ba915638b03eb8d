// The stub's entry: set up Presentation Manager, find its own file and the temporary
// directory, run the decision flow and show its message, if any.
#include <cstdlib>
#include <initializer_list>

#include "host/os2.h"
#include "launcher/decision_flow.h"
#include "launcher/end_signals.h"
#include "launcher/globals.h"

// The module description of the stub, as its build tools record it.
// Kept by the linker too (retain): nothing refers to it, but tools find the stub by it.
[[gnu::used, gnu::retain]] static const char ModuleDescription[] =
    "@#OS/2 Quarnel:1.0.13#@ Tolvex self-extracting archive EXE stub";

int main(int, char**, char**) {
    // Noted, not obeyed at once, until the run's copy of the installer is gone again.
    CatchEndSignals();
    StubAnchorBlock = WinInitialize(0);
    StubMessageQueue = WinCreateMsgQueue(StubAnchorBlock, 0);

    PTIB thread = nullptr;
    PPIB process = nullptr;
    if (DosGetInfoBlocks(&thread, &process) == NO_ERROR && process != nullptr) {
        DosQueryModuleName(process->pib_hmte, sizeof StubExePath, StubExePath);
    }
    StubExePath[sizeof StubExePath - 1] = '\0';  // a string whatever the query left

    const char* tempDir = "C:\\";
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        PCSZ value = nullptr;
        if (DosScanEnv(name, &value) == NO_ERROR && value != nullptr) {
            tempDir = value;
            break;
        }
    }

    char* text = RunDecisionFlow(tempDir);
    // A stub asked to end does so now, by that signal, and shows nothing.
    if (EndSignal() != 0) {
        std::free(text);
    }
    EndIfSignalled();
    if (text == nullptr) {
        return 0;
    }
    ULONG pressed = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text, "Tolvex: Error", 1,
                                  MB_OK | MB_ERROR | MB_MOVEABLE);
    std::free(text);
    return static_cast<int>(pressed);
}
