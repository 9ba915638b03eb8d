// What frames and message boxes draw with on the display thread: the program's colours as
// pixels and Xft colours, its fonts by name, text in them, filled and bevelled shapes, and
// the properties every window of ours carries. Colours and fonts are kept for as long as
// the connection.
#pragma once

// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/connection.h"

#include <map>
#include <optional>
#include <string>

namespace host::x11 {

// The system's colours where a window sets none: dialog grey, black text.
constexpr ULONG DIALOG_GREY = 0xCCCCCC;
constexpr ULONG SHADOW = 0x808080;
constexpr ULONG HIGHLIGHT = 0xFFFFFF;
constexpr ULONG BLACK = 0x000000;

// A font as the program names it.
struct FontPattern {
    double points = 9;
    std::string family = "WarpSans";  // the system's dialog font, 9.WarpSans
    bool bold = false;
    bool italic = false;
};

// "9.WarpSans Bold": points, a dot, the face name, whose trailing Bold and Italic are the
// style. Anything else, and no name, is the fallback.
FontPattern parseFontName(const std::optional<std::string>& name, const FontPattern& fallback);

// The program's bytes as UTF-8 for Xft: UTF-8 as it is (native paths on this host are),
// anything else read as Latin-1. Control characters other than line feeds become blanks.
std::string displayText(const std::string& bytes, bool keepLineFeeds);

class Drawing {
  public:
    explicit Drawing(const Server& server) : s_(server) {}

    unsigned long pixel(ULONG rgb);
    // Null when the colour can't be had.
    XftColor* xftColour(ULONG rgb);
    // The font of the pattern when it is installed, else the sans family in the same size
    // and style; null when not even that can be had.
    XftFont* font(const FontPattern& wanted);
    int textWidth(XftFont* f, const std::string& text);
    void drawText(XftDraw* draw, XftFont* f, ULONG rgb, int x, int baseline,
                  const std::string& text);
    void fill(Drawable d, GC gc, ULONG rgb, int x, int y, int w, int h);
    void line(Drawable d, GC gc, ULONG rgb, int x1, int y1, int x2, int y2);
    // A raised (or, pressed, sunken) edge around a rectangle.
    void bevel(Drawable d, GC gc, int x, int y, int w, int h, bool sunken);

    // The window's title, in ASCII for old window managers and in UTF-8.
    void setNames(::Window window, const std::string& utf8);
    void setCommonProperties(::Window window, Atom type, bool input);
    // Puts fresh content in as the window's background and shows it.
    void setContent(::Window window, Pixmap& current, Pixmap fresh);

    // The connection goes: fonts and colours are freed on the server when it is `alive`,
    // and forgotten either way.
    void release(bool alive);

  private:
    bool familyIs(FcPattern* match, const std::string& family);

    const Server& s_;
    std::map<std::string, XftFont*> fonts_;
    std::map<ULONG, XftColor> xftColours_;
    std::map<ULONG, unsigned long> pixels_;
};

}  // namespace host::x11
