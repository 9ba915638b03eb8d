/*
 * Turns what the program supplies, RGB values, font names and raw bytes, into what Xlib and Xft
 * can draw with, and draws on the windows and pixmaps that callers pass in. parseFontName and
 * displayText are plain string functions; Drawing reaches the server through the Server it refers
 * to, so its drawing calls need an open connection. Colours and fonts are looked up on first use
 * and kept in maps. What xftColour and font return belongs to those maps and is dead after
 * release, which has to run before the object serves another connection.
 */
#include "host/x11/drawing.h"

#include <X11/Xatom.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::x11 {
namespace {

// Points are pixels at the system's 96 dots per inch, as the program's coordinates are.
constexpr double PIXELS_PER_POINT = 96.0 / 72.0;

// Needs a blank before the word and compares without regard to case: "Helv bold" ends with "Bold",
// while "Semibold" and a bare "Bold" do not.
bool endsWithWord(const std::string& text, const char* word) {
    size_t n = std::strlen(word);
    return text.size() > n && text[text.size() - n - 1] == ' ' &&
           strcasecmp(text.c_str() + text.size() - n, word) == 0;
}

bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0xC3 starts two bytes, 0xE2 three, 0xF0
        // four. A stray continuation byte such as 0xA9 gets 0 and fails.
        size_t length = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII. The size test keeps the loop
        // below from reading past a sequence cut off at the end.
        if (length == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; k++) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

FontPattern parseFontName(const std::optional<std::string>& name, const FontPattern& fallback) {
    if (!name) {
        return fallback;
    }
    const std::string& text = *name;
    size_t dot = text.find('.');
    // One to three digits must stand before the first dot and at least one character after it, so
    // ".Helv", "1000.Helv" and "9." all give the fallback.
    if (dot == 0 || dot == std::string::npos || dot > 3 || dot + 1 >= text.size()) {
        return fallback;
    }
    int points = 0;
    for (size_t i = 0; i < dot; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return fallback;
        }
        points = points * 10 + (text[i] - '0');
    }
    if (points == 0) {
        return fallback;
    }
    FontPattern pattern;
    pattern.points = points;
    pattern.family = text.substr(dot + 1);
    // Styles are peeled off the end until none is left, so both orders work. "WarpSans Bold
    // Italic" loses 7 characters, then 5 (each word with its blank), leaving "WarpSans" with both
    // flags set.
    for (;;) {
        if (endsWithWord(pattern.family, "Bold")) {
            pattern.bold = true;
            pattern.family.resize(pattern.family.size() - 5);
        } else if (endsWithWord(pattern.family, "Italic")) {
            pattern.italic = true;
            pattern.family.resize(pattern.family.size() - 7);
        } else {
            break;
        }
    }
    return pattern;
}

std::string displayText(const std::string& bytes, bool keepLineFeeds) {
    std::string out;
    // Decided once for the whole string: a single invalid sequence makes every byte from 0x80 up
    // count as Latin-1.
    bool utf8 = validUtf8(bytes);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n' && keepLineFeeds) {
            // With line feeds kept, a CR LF pair comes out as one line feed, since the CR is
            // dropped. Otherwise both turn into blanks.
            out += '\n';
        } else if (c == '\r' && keepLineFeeds) {
            continue;
        } else if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c < 0x80 || utf8) {
            out += ch;
        } else {
            // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

unsigned long Drawing::pixel(ULONG rgb) {
    rgb &= 0xFFFFFF;
    auto found = pixels_.find(rgb);
    if (found != pixels_.end()) {
        return found->second;
    }
    XColor colour{};
    // X colour channels have 16 bits; multiplying by 257 repeats the byte, so 0xCC becomes 0xCCCC
    // and 0xFF the full 0xFFFF.
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    // When the colormap has no room, the colour falls back to white or black, and that choice is
    // cached like a real pixel.
    unsigned long value = s_.x->XAllocColor(s_.dpy, s_.colormap, &colour) != 0
                              ? colour.pixel
                              : ((rgb & 0xFFFFFF) > 0x7FFFFF ? WhitePixel(s_.dpy, s_.screen)
                                                             : BlackPixel(s_.dpy, s_.screen));
    pixels_[rgb] = value;
    return value;
}

XftColor* Drawing::xftColour(ULONG rgb) {
    rgb &= 0xFFFFFF;
    auto found = xftColours_.find(rgb);
    if (found != xftColours_.end()) {
        return &found->second;
    }
    XRenderColor value{};
    value.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    value.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    value.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    value.alpha = 0xFFFF;
    XftColor colour{};
    if (!s_.x->XftColorAllocValue(s_.dpy, s_.visual, s_.colormap, &value, &colour)) {
        // A failure isn't cached, so the next call for this colour tries again.
        return nullptr;
    }
    // The address stays good while other colours are added, because a std::map doesn't move its
    // entries.
    return &(xftColours_[rgb] = colour);
}

bool Drawing::familyIs(FcPattern* match, const std::string& family) {
    FcChar8* name = nullptr;
    // A font can carry several family names, for instance in different languages; the index runs
    // until fontconfig has no more.
    for (int i = 0; s_.x->FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; i++) {
        if (strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

XftFont* Drawing::font(const FontPattern& wanted) {
    // Family, size and style together make the key, because each combination is opened as a font
    // of its own.
    std::string key = wanted.family + '\n' + std::to_string(wanted.points) +
                      (wanted.bold ? "b" : "") + (wanted.italic ? "i" : "");
    auto found = fonts_.find(key);
    if (found != fonts_.end()) {
        return found->second;
    }
    const Library* x = s_.x;
    XftFont* opened = nullptr;
    for (const std::string& family : {wanted.family, std::string("sans")}) {
        FcPattern* pattern = x->FcPatternCreate();
        if (pattern == nullptr) {
            break;
        }
        x->FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        x->FcPatternAddInteger(pattern, FC_WEIGHT,
                               wanted.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        x->FcPatternAddInteger(pattern, FC_SLANT, wanted.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // The size is given in pixels, so the screen's reported resolution plays no part: 9 points
        // become 9 * 96 / 72 = 12 pixels.
        x->FcPatternAddDouble(pattern, FC_PIXEL_SIZE, wanted.points * PIXELS_PER_POINT);
        XftResult result;
        FcPattern* match = x->XftFontMatch(s_.dpy, s_.screen, pattern, &result);
        // The match is a pattern of its own, so the request can go whether or not one was found.
        x->FcPatternDestroy(pattern);
        if (match == nullptr) {
            continue;
        }
        // fontconfig offers some font for any family: only the family itself counts.
        if (family != "sans" && !familyIs(match, family)) {
            x->FcPatternDestroy(match);
            continue;
        }
        opened = x->XftFontOpenPattern(s_.dpy, match);  // owns the match from now on
        if (opened != nullptr) {
            break;
        }
        x->FcPatternDestroy(match);
    }
    // A null result is kept too, so a font that can't be had isn't searched for again on this
    // connection.
    fonts_[key] = opened;
    return opened;
}

int Drawing::textWidth(XftFont* f, const std::string& text) {
    if (f == nullptr || text.empty()) {
        return 0;
    }
    XGlyphInfo extents{};
    s_.x->XftTextExtentsUtf8(s_.dpy, f, reinterpret_cast<const FcChar8*>(text.data()),
                             static_cast<int>(text.size()), &extents);
    // The advance, not the width of the ink: it counts trailing blanks and is what centring and
    // right alignment need.
    return extents.xOff;
}

void Drawing::drawText(XftDraw* draw, XftFont* f, ULONG rgb, int x, int baseline,
                       const std::string& text) {
    XftColor* colour = xftColour(rgb);
    if (draw == nullptr || f == nullptr || colour == nullptr || text.empty()) {
        return;
    }
    s_.x->XftDrawStringUtf8(draw, colour, f, x, baseline,
                            reinterpret_cast<const FcChar8*>(text.data()),
                            static_cast<int>(text.size()));
}

void Drawing::fill(Drawable d, GC gc, ULONG rgb, int x, int y, int w, int h) {
    // Xlib takes unsigned sizes, so a negative one would turn into a huge rectangle.
    if (w > 0 && h > 0) {
        s_.x->XSetForeground(s_.dpy, gc, pixel(rgb));
        s_.x->XFillRectangle(s_.dpy, d, gc, x, y, static_cast<unsigned>(w),
                             static_cast<unsigned>(h));
    }
}

void Drawing::line(Drawable d, GC gc, ULONG rgb, int x1, int y1, int x2, int y2) {
    s_.x->XSetForeground(s_.dpy, gc, pixel(rgb));
    s_.x->XDrawLine(s_.dpy, d, gc, x1, y1, x2, y2);
}

void Drawing::bevel(Drawable d, GC gc, int x, int y, int w, int h, bool sunken) {
    ULONG topLeft = sunken ? SHADOW : HIGHLIGHT;
    ULONG bottomRight = sunken ? HIGHLIGHT : SHADOW;
    // Both ends of an X line are drawn, hence the - 1: x = 10 with w = 5 covers columns 10 to 14.
    // The bottom and right lines come last and so own the two corners they share with the others.
    line(d, gc, topLeft, x, y, x + w - 1, y);
    line(d, gc, topLeft, x, y, x, y + h - 1);
    line(d, gc, bottomRight, x, y + h - 1, x + w - 1, y + h - 1);
    line(d, gc, bottomRight, x + w - 1, y, x + w - 1, y + h - 1);
}

void Drawing::setNames(::Window window, const std::string& utf8) {
    std::string ascii;
    for (char c : utf8) {
        ascii += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    }
    s_.x->XStoreName(s_.dpy, window, ascii.c_str());
    s_.x->XChangeProperty(s_.dpy, window, s_.netWmName, s_.utf8String, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(utf8.data()),
                          static_cast<int>(utf8.size()));
}

void Drawing::setCommonProperties(::Window window, Atom type, bool input) {
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = input ? True : False;
    hints.initial_state = NormalState;
    s_.x->XSetWMHints(s_.dpy, window, &hints);
    static char className[] = "OS2-PM";
    char* instance = program_invocation_short_name;
    XClassHint classHint{instance, className};
    s_.x->XSetClassHint(s_.dpy, window, &classHint);
    s_.x->XChangeProperty(s_.dpy, window, s_.netWmType, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&type), 1);
    // Xlib reads property data of format 32 as an array of long, even where long has 64 bits, so
    // the pid must be widened before its address is passed.
    long pid = ::getpid();
    s_.x->XChangeProperty(s_.dpy, window, s_.netWmPid, XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&pid), 1);
}

void Drawing::setContent(::Window window, Pixmap& current, Pixmap fresh) {
    // The new background is set and painted before the old pixmap is freed. From here on the
    // server repaints exposed areas from it, and `current` holds the pixmap the caller must free
    // in the end.
    s_.x->XSetWindowBackgroundPixmap(s_.dpy, window, fresh);
    s_.x->XClearWindow(s_.dpy, window);
    if (current != 0) {
        s_.x->XFreePixmap(s_.dpy, current);
    }
    current = fresh;
}

void Drawing::release(bool alive) {
    if (alive) {
        for (auto& [key, font] : fonts_) {
            if (font != nullptr) {
                s_.x->XftFontClose(s_.dpy, font);
            }
        }
        for (auto& [rgb, colour] : xftColours_) {
            s_.x->XftColorFree(s_.dpy, s_.visual, s_.colormap, &colour);
        }
    }
    // Cleared even when the server is gone: the pointers and pixel values mean nothing on a later
    // connection.
    fonts_.clear();
    xftColours_.clear();
    pixels_.clear();
}

}  // namespace host::x11
