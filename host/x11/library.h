// What the x11 display uses of libX11, libXft and fontconfig, loaded at run time with dlopen
// of the libraries' stable sonames, so that the host starts on a machine without X. The
// headers give the types only; nothing here is linked against the libraries.
#pragma once

// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/display.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace host::x11 {

// Each member is the library's function of the same name.
struct Library {
#define HOST_X11_FUNCTION(name) decltype(&::name) name = nullptr
    // libX11
    HOST_X11_FUNCTION(XOpenDisplay);
    HOST_X11_FUNCTION(XCloseDisplay);
    HOST_X11_FUNCTION(XSetErrorHandler);
    HOST_X11_FUNCTION(XSetIOErrorHandler);
    HOST_X11_FUNCTION(XInternAtom);
    HOST_X11_FUNCTION(XCreateWindow);
    HOST_X11_FUNCTION(XDestroyWindow);
    HOST_X11_FUNCTION(XMapRaised);
    HOST_X11_FUNCTION(XUnmapWindow);
    HOST_X11_FUNCTION(XMoveResizeWindow);
    HOST_X11_FUNCTION(XRaiseWindow);
    HOST_X11_FUNCTION(XSelectInput);
    HOST_X11_FUNCTION(XChangeProperty);
    HOST_X11_FUNCTION(XStoreName);
    HOST_X11_FUNCTION(XSetWMProtocols);
    HOST_X11_FUNCTION(XSetWMNormalHints);
    HOST_X11_FUNCTION(XSetWMHints);
    HOST_X11_FUNCTION(XSetClassHint);
    HOST_X11_FUNCTION(XSetInputFocus);
    HOST_X11_FUNCTION(XSetWindowBackgroundPixmap);
    HOST_X11_FUNCTION(XClearWindow);
    HOST_X11_FUNCTION(XCreatePixmap);
    HOST_X11_FUNCTION(XFreePixmap);
    HOST_X11_FUNCTION(XCreateGC);
    HOST_X11_FUNCTION(XFreeGC);
    HOST_X11_FUNCTION(XSetForeground);
    HOST_X11_FUNCTION(XSetLineAttributes);
    HOST_X11_FUNCTION(XSetDashes);
    HOST_X11_FUNCTION(XFillRectangle);
    HOST_X11_FUNCTION(XDrawRectangle);
    HOST_X11_FUNCTION(XDrawLine);
    HOST_X11_FUNCTION(XFillArc);
    HOST_X11_FUNCTION(XFillPolygon);
    HOST_X11_FUNCTION(XAllocColor);
    HOST_X11_FUNCTION(XLookupKeysym);
    HOST_X11_FUNCTION(XPending);
    HOST_X11_FUNCTION(XNextEvent);
    HOST_X11_FUNCTION(XFlush);
    HOST_X11_FUNCTION(XSync);
    // Since libX11 1.7; without it a lost connection ends the process, as Xlib always did.
    decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
    // libXft
    HOST_X11_FUNCTION(XftFontMatch);
    HOST_X11_FUNCTION(XftFontOpenPattern);
    HOST_X11_FUNCTION(XftFontClose);
    HOST_X11_FUNCTION(XftDrawCreate);
    HOST_X11_FUNCTION(XftDrawDestroy);
    HOST_X11_FUNCTION(XftDrawStringUtf8);
    HOST_X11_FUNCTION(XftTextExtentsUtf8);
    HOST_X11_FUNCTION(XftColorAllocValue);
    HOST_X11_FUNCTION(XftColorFree);
    // fontconfig
    HOST_X11_FUNCTION(FcPatternCreate);
    HOST_X11_FUNCTION(FcPatternDestroy);
    HOST_X11_FUNCTION(FcPatternAddString);
    HOST_X11_FUNCTION(FcPatternAddInteger);
    HOST_X11_FUNCTION(FcPatternAddDouble);
    HOST_X11_FUNCTION(FcPatternGetString);
#undef HOST_X11_FUNCTION
};

// Loads the three libraries and every function above (all but XSetIOErrorExitHandler are
// required). Null, with `why` saying which library or function failed, when one is missing,
// or that memory ran out (left as it was when not even that can be said). Never throws.
// The libraries stay loaded for the rest of the process (Xlib and fontconfig keep state that
// outlives any use). Thread-safe; each call gives a new table.
const Library* loadLibrary(const LibraryNames& names, std::string& why);

}  // namespace host::x11
