// Displays of the POSIX host's Presentation Manager: what showing a frame window and a
// message box does. OS2_PM chooses one at each use: "console" (the default), "none", or
// "x11", which is not built yet and falls back to the console with one note on standard
// error (as does any other value; the note comes again only after the setting changed).
#pragma once

#include <optional>
#include <string>

#include "host/os2.h"

namespace host::posix {

// A frame window at the moment it is shown.
struct ShownFrame {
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
    // Modal; returns the button that closed the box.
    virtual ULONG messageBox(const char* title, const char* text, ULONG style) = 0;
};

// The display OS2_PM names now. Thread-safe; the display lives for the whole run.
Display& currentDisplay();

}  // namespace host::posix
