// Test hooks of the POSIX host, in one place (the shape of LevelDB's EnvPosixTestHelper):
// what a test may do to, or see of, the host's process-wide state beyond the OS/2 calls. The
// stub never calls them.
//
// The host's own tests (tests/host/) include this header; every other test, fuzz target and
// benchmark reaches the hooks through the test kit (tests/support/host_kit.h), which
// scripts/check-includes.sh enforces. None of them may run while another thread uses the
// area it touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/os2.h"

namespace host::x11 {
struct LibraryNames;  // host/x11/display.h
}

namespace host::posix {

// A copy of one window's record.
struct WindowRecord {
    HWND hwnd = NULLHANDLE;
    HWND parent = NULLHANDLE;  // HWND_DESKTOP, HWND_OBJECT or a window
    HWND owner = NULLHANDLE;
    ULONG id = 0;
    ULONG windowClass = 0;  // the system class, e.g. 0xFFFF0005 for WC_STATIC
    ULONG style = 0;        // as created
    std::string text;
    std::map<ULONG, std::string> presParams;  // id -> bytes
    LONG x = 0;
    LONG y = 0;
    LONG cx = 0;
    LONG cy = 0;
    bool visible = false;
    ULONG frameFlags = 0;        // a frame's creation flags
    HWND client = NULLHANDLE;    // a frame's client
    HMQ queue = NULLHANDLE;      // the queue its messages go to
    ULONG positionFlags = 0;     // of the last WinSetWindowPos
    std::vector<HWND> children;  // top first
};

// What the index of directory names (names.cpp) holds and has done.
struct NameIndexCounters {
    size_t directories = 0;  // kept
    size_t names = 0;        // kept, in all
    uint64_t reads = 0;      // whole reads of a directory since the last configuration
    bool watching = false;   // kernel watches in use
};

// How the index of directory names works.
struct NameIndexSettings {
    bool watches = true;                      // kernel watches where they see every change
    size_t maxDirectories = 64;               // kept at once
    size_t maxNames = 131072;                 // kept at once, in all (some 6-12 MiB)
    int64_t stampGranularityNs = 1;           // directory times cut to this, as coarse ones are
    int64_t stampMarginNs = 3'000'000'000LL;  // age beyond which a directory's status is trusted
};

class TestHelper {
  public:
    TestHelper() = delete;

    // ---- Paths and drives (paths.cpp) ----------------------------------------------------

    // Rereads OS2_DRIVE_<L> and resets the current drive and directories as at start-up, for
    // a test that changed the drive map.
    static void reloadDriveMap();

    // ---- The index of directory names (names.cpp) ----------------------------------------

    // Forgets every directory kept and works with `settings` from here on (the defaults are
    // the host's own).
    static void configureNameIndex(const NameIndexSettings& settings);
    static NameIndexCounters nameIndexCounters();

    // ---- Presentation Manager (presentation.cpp) -----------------------------------------

    // False when hwnd is no live window.
    static bool inspectWindow(HWND hwnd, WindowRecord& record);
    // Every live window, in creation order.
    static std::vector<HWND> liveWindows();
    // The window made active last (NULLHANDLE when none or destroyed).
    static HWND activeWindow();
    // Messages waiting in a queue.
    static size_t pendingMessages(HMQ hmq);
    // Forgets every anchor block, queue and window, as at start.
    static void resetPresentation();

    // ---- The x11 display (host/x11/display.cpp) ------------------------------------------

    // The library names loaded from now on (null: the real ones). The connection is opened
    // afresh at the next use, also to a display of the same name.
    static void setX11LibraryNames(const x11::LibraryNames* names);
    // Waits until the display thread has handled every request made before and the X server
    // has processed what it sent. False when there is no connection.
    static bool x11Sync();

    // ---- Threads (process.cpp) -----------------------------------------------------------

    // How many threads started by DosCreateThread have ended so far, each counted once its
    // record is marked ended (and the oldest records beyond those kept are forgotten).
    static uint64_t threadsEnded();
    // Waits until threadsEnded() reaches `count`, `timeoutMs` at most; false when it did not.
    static bool waitForThreadsEnded(uint64_t count, int timeoutMs);

    // ---- Queues and sessions (queues.cpp, sessions.cpp) ----------------------------------

    // The queue directory that a creation would use now (not made or checked).
    static std::string queueDirectory();
    // The arguments an OS/2 C runtime makes of a command tail, as a session without a runner
    // gets them.
    static std::vector<std::string> splitCommandTail(const char* tail);

    // ---- The run directory (run_area.cpp) ------------------------------------------------

    // Where the 64 bits of each run directory's name come from: `source` instead of random
    // bits; null gives the random ones again.
    static void setRunNameBits(uint64_t (*source)());

    // ---- The profile's text (profile.cpp), without the file ------------------------------

    // The value of app's key; false when absent.
    static bool profileLookup(const std::string& text, std::string_view app, std::string_view key,
                              std::string& value);
    // Every (application, key) that a lookup finds, each once, in the order of the text.
    static std::vector<std::pair<std::string, std::string>> profileEntries(const std::string& text);
    // Whether PrfWriteProfileString takes these arguments.
    static bool profileAcceptable(PCSZ app, PCSZ key, PCSZ value);
    // Makes the change PrfWriteProfileString makes, for acceptable arguments; true when the
    // text changed.
    static bool profileApply(std::string& text, PCSZ app, PCSZ key, PCSZ value);
};

}  // namespace host::posix
