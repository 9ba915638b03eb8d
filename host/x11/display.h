// The x11 display (host/posix/display.h): frames and message boxes as real windows on an X
// server, drawn by the host itself with Xlib and Xft, the libraries loaded at run time
// (library.h). This header is the folder's face and holds nothing of X.
//
// Threads: one display thread owns the connection and makes every X call; other threads
// hand it requests (connection.h). Xlib is not thread-safe without XInitThreads, which must
// come before any other Xlib call in the process, and Xft keeps per-display state without
// locks, so one owner is the only sound arrangement; it also keeps the program's threads off
// the X server: showing, changing and hiding a frame return at once, and only
// WinMessageBox, which must wait for the person anyway, waits for the display thread. The
// display thread blocks all signals (a broken connection must not raise SIGPIPE in the
// process) and never touches the program's message queues.
//
// The parts: the connection with its thread, request queue and error handlers
// (connection.*), colours, fonts and drawing (drawing.*), frames with their placement and
// raise timers (frames.*), message boxes (message_box.*) with their layout, which is plain
// arithmetic on text widths (box_layout.*), and this display that joins them (display.cpp).
#pragma once

#include <string>

#include "host/os2.h"
#include "host/posix/display.h"

namespace host::x11 {

// The sonames the x11 display loads; tests may name others (host/posix/testing.h).
struct LibraryNames {
    const char* x11 = "libX11.so.6";
    const char* xft = "libXft.so.2";
    const char* fontconfig = "libfontconfig.so.1";
};

// The x11 display on X display `name` (a DISPLAY value, not empty), connecting on first
// use. Null, with `why` saying what failed, when the libraries can't be loaded, the display
// can't be opened or the connection was lost; a failed name is not tried again. It keeps the
// frames it shows (posix::Display::changeFrame and hideFrame reach them). Thread-safe.
posix::Display* display(const char* name, std::string& why);

}  // namespace host::x11
