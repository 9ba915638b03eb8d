#include "launcher/installer_launch.h"

#include <cstring>

#include "launcher/globals.h"
#include "launcher/installer_discovery.h"
#include "launcher/path_helpers.h"

const char CompletionQueueName[] = "\\queues\\tolvex_stub.que";

namespace {
constexpr ULONG STARTDATA_FULL_LENGTH = 60;  // every field up to and including ObjectBuffLen
constexpr ULONG OBJECT_BUFFER_SIZE = 260;

// The completion queue taken ahead of the launch; NULLHANDLE when none is.
HQUEUE reservedQueue = NULLHANDLE;
}  // namespace

APIRET CheckLaunchNames(const char* installerDir) {
    // A quote would end the stub's path early on the installer's command line, and the
    // installer would take the rest for other arguments.
    if (std::strchr(StubExePath, '"') != nullptr) {
        return ERROR_INVALID_NAME;
    }
    // Library path entries are separated by semicolons: a directory holding one would stand
    // there as two others.
    if (installerDir != nullptr && std::strchr(installerDir, ';') != nullptr) {
        return ERROR_INVALID_NAME;
    }
    return NO_ERROR;
}

APIRET ReserveCompletionQueue() {
    if (reservedQueue != NULLHANDLE) {
        return NO_ERROR;
    }
    HQUEUE queue = NULLHANDLE;
    APIRET rc = DosCreateQueue(&queue, QUE_FIFO | QUE_CONVERT_ADDRESS, CompletionQueueName);
    if (rc == NO_ERROR) {
        reservedQueue = queue;
    }
    return rc;
}

void ReleaseCompletionQueue() {
    if (reservedQueue != NULLHANDLE) {
        DosCloseQueue(reservedQueue);
        reservedQueue = NULLHANDLE;
    }
}

void AppendToBuffer(char* buffer, ULONG* length, const char* piece) {
    size_t pieceLength = std::strlen(piece);
    std::memcpy(buffer + *length, piece, pieceLength + 1);
    *length += static_cast<ULONG>(pieceLength);
}

APIRET LaunchInstaller(const char* installerDir, bool temporaryCopy) {
    // Room by the path limits: "-I " 3, "-S " 3, "-d" 2, a registered directory of at most
    // 249 (it names an existing TOLVEX.EXE within 259 characters), a blank, the stub path of
    // at most 259 between two quotes, and the terminator: 520.
    char inputs[LAUNCH_BUFFER_SIZE] = {};
    ULONG length = 0;
    APIRET refused = CheckLaunchNames(installerDir);
    if (refused != NO_ERROR) {
        return refused;  // nothing set, nothing started
    }
    AppendToBuffer(inputs, &length, "-I ");

    char program[LAUNCH_BUFFER_SIZE];
    BuildPath(program, installerDir, "TOLVEX.EXE");

    // The installer finds its own library in its own directory first; a failure here only
    // means the system's search order applies.
    DosSetExtLIBPATH(installerDir, BEGIN_LIBPATH);

    if (temporaryCopy) {
        AppendToBuffer(inputs, &length, "-S ");
    }

    char registered[CCHMAXPATH] = {};
    if (QueryRegisteredInstaller(registered, sizeof registered) == NO_ERROR) {
        AppendToBuffer(inputs, &length, "-d");
        AppendToBuffer(inputs, &length, registered);
        AppendToBuffer(inputs, &length, " ");
    }

    if (std::strchr(StubExePath, ' ') != nullptr) {
        AppendToBuffer(inputs, &length, "\"");
        AppendToBuffer(inputs, &length, StubExePath);
        AppendToBuffer(inputs, &length, "\"");
    } else {
        AppendToBuffer(inputs, &length, StubExePath);
    }

    return StartSessionAndWait(program, inputs);
}

APIRET StartSessionAndWait(const char* programPath, const char* inputs) {
    HQUEUE queue = reservedQueue;
    reservedQueue = NULLHANDLE;  // closed here, whatever happens
    APIRET rc = NO_ERROR;
    if (queue == NULLHANDLE) {
        rc = DosCreateQueue(&queue, QUE_FIFO | QUE_CONVERT_ADDRESS, CompletionQueueName);
        if (rc != NO_ERROR) {
            return rc;  // no queue, nothing to close
        }
    }

    PID owner = 0;
    HQUEUE opened = NULLHANDLE;
    rc = DosOpenQueue(&owner, &opened, CompletionQueueName);

    if (rc == NO_ERROR) {
        char objectBuffer[OBJECT_BUFFER_SIZE] = {};
        STARTDATA start;
        std::memset(&start, 0, sizeof start);
        start.Length = STARTDATA_FULL_LENGTH;
        start.Related = SSF_RELATED_CHILD;  // only a child's end is reported through TermQ
        start.FgBg = SSF_FGBG_BACK;
        start.TraceOpt = SSF_TRACEOPT_NONE;
        start.PgmTitle = const_cast<PSZ>(programPath);
        start.PgmName = const_cast<PSZ>(programPath);
        start.PgmInputs = reinterpret_cast<PBYTE>(const_cast<char*>(inputs));
        start.TermQ = reinterpret_cast<PBYTE>(const_cast<char*>(CompletionQueueName));
        start.Environment = nullptr;
        start.InheritOpt = SSF_INHERTOPT_PARENT;  // the environment and the library path
        start.SessionType = SSF_TYPE_DEFAULT;
        start.IconFile = nullptr;
        start.PgmHandle = 0;
        start.PgmControl = SSF_CONTROL_VISIBLE;
        start.ObjectBuffer = objectBuffer;
        start.ObjectBuffLen = sizeof objectBuffer;
        ULONG session = 0;
        PID process = 0;
        rc = DosStartSession(&start, &session, &process);
    }

    if (rc == NO_ERROR) {
        REQUESTDATA request = {};
        ULONG dataLength = 0;
        PVOID data = nullptr;
        BYTE priority = 0;
        rc = DosReadQueue(queue, &request, &dataLength, &data, 0, DCWW_WAIT, &priority, 0);
        // The element says which session ended and how; only its arrival matters.
        if (rc == NO_ERROR && data != nullptr) {
            DosFreeMem(data);
        }
    }

    // A handle of the owner's own open is released too when the host gave a second one.
    if (opened != NULLHANDLE && opened != queue) {
        DosCloseQueue(opened);
    }
    DosCloseQueue(queue);
    return rc;
}
