// The x11 display (display.h): frames and message boxes as real windows on an X server,
// drawn by the host itself with Xlib and Xft, the libraries loaded at run time
// (x11_library.h).
//
// Threads: one display thread owns the connection and makes every X call; other threads
// hand it requests. Xlib is not thread-safe without XInitThreads, which must come before
// any other Xlib call in the process, and Xft keeps per-display state without locks, so one
// owner is the only sound arrangement; it also keeps the program's threads off the X
// server: showing, changing and hiding a frame return at once, and only WinMessageBox,
// which must wait for the person anyway, waits for the display thread. The display thread
// blocks all signals (a broken connection must not raise SIGPIPE in the process) and never
// touches the program's message queues.
//
// Frames: a frame's content is drawn into a pixmap that is the window's background, so the
// X server itself repaints every exposed part at once, also while the program's threads
// are busy or blocked; the display thread draws it anew when the frame changes. A frame
// without a title bar is an override-redirect window with a thin border drawn inside it,
// raised again when another window covers it, and takes no input. Frame positions are the
// program's, with the origin at the bottom left of the screen it was told of
// (WinQuerySysValue).
//
// Message boxes: a managed dialog window, centred on the screen, with the caption as
// title, the text word-wrapped, the style's icon and buttons; the default button has the
// focus; Tab and the arrow keys move it, Enter and Space press it, a click presses any;
// Escape and the window manager's close mean the Cancel button, or the only button of a
// box that has just OK or Enter, and are ignored by a box without such a button.
#pragma once

#include <string>

#include "host/os2.h"
#include "host/posix/display.h"

namespace host::posix {

// The sonames the x11 display loads; tests may name others (testing.h).
struct X11LibraryNames {
    const char* x11 = "libX11.so.6";
    const char* xft = "libXft.so.2";
    const char* fontconfig = "libfontconfig.so.1";
};

// The x11 display on X display `name` (a DISPLAY value, not empty), connecting on first
// use. Null, with `why` saying what failed, when the libraries can't be loaded, the display
// can't be opened or the connection was lost; a failed name is not tried again. Thread-safe.
Display* x11Display(const char* name, std::string& why);

// A frame that the x11 display shows has changed or is hidden (destroyed); any other frame
// is ignored. Thread-safe, and nothing happens before the x11 display was first used.
void x11FrameChanged(const ShownFrame& frame);
void x11FrameHidden(HWND hwnd);

}  // namespace host::posix
