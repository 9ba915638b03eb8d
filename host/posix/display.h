// Displays of the POSIX host's Presentation Manager: what showing a frame window and a
// message box does. OS2_PM chooses one at each use: "x11" (host/x11/), "console" or
// "none"; unset, x11 when DISPLAY is set and its server opens, else the console. An x11
// that can't be had, and any other value, fall back to the console with one note on
// standard error (again only when the reason changes).
#pragma once

#include <optional>
#include <string>

#include "host/os2.h"

namespace host::posix {

// A frame window at the moment it is shown.
struct ShownFrame {
    HWND hwnd = NULLHANDLE;
    std::string text;  // its client's text (its own when it has no client)
    LONG x = 0;
    LONG y = 0;
    LONG cx = 0;
    LONG cy = 0;
    ULONG flags = 0;  // the SWP_* flags that showed it; 0 when WS_VISIBLE did at creation
    ULONG style = 0;  // the frame's style
    ULONG fcf = 0;    // its creation flags
    std::optional<ULONG> clientStyle;
    std::optional<ULONG> fg;          // RGB of PP_FOREGROUNDCOLOR, of the client or else the frame
    std::optional<ULONG> bg;          // RGB of PP_BACKGROUNDCOLOR
    std::optional<std::string> font;  // PP_FONTNAMESIZE text
};

class Display {
  public:
    virtual ~Display() = default;
    virtual void showFrame(const ShownFrame& frame) = 0;
    // A frame this display shows moved, was resized or got new text or presentation
    // parameters; or it was hidden or destroyed. Any other frame is ignored, and a display
    // that keeps no windows (console, none) ignores them all.
    virtual void changeFrame(const ShownFrame&) {}
    virtual void hideFrame(HWND) {}
    // Modal; returns the button that closed the box.
    virtual ULONG messageBox(const char* title, const char* text, ULONG style) = 0;
    // The size of the display's own screen; false for a display without one.
    virtual bool screenSize(LONG&, LONG&) { return false; }
};

// The display OS2_PM names now. Thread-safe; the display lives for the whole run.
Display& currentDisplay();
Display& consoleDisplay();

// The display to tell of a shown frame's changes and hiding: the one that keeps windows
// (x11) once OS2_PM chose it, whatever OS2_PM says later, so that no window of it is left
// behind; before that, one that keeps none. Thread-safe.
Display& framesDisplay();

// Writes "os2 host: WHY; windows and message boxes go to the console" on standard error,
// unless it was the last such note.
void noteConsoleFallback(const std::string& why);

// The screen as the program sees it: OS2_SCREEN when it is set, else the current display's
// own screen, else 1024x768.
void screenSize(LONG& cx, LONG& cy);
// OS2_SCREEN "WIDTHxHEIGHT" (each 1..32767). False when unset or empty, and when malformed,
// which gets one note on standard error (again only for another value).
bool screenSetting(LONG& cx, LONG& cy);

}  // namespace host::posix
