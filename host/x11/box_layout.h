// Where everything of a message box stands: its buttons for the style, their labels, what
// Escape means, the text broken into lines, the box's size and its place on the screen.
// Plain arithmetic on the widths of texts, which the caller measures in the box's font; no X
// here, so it is tested without a server.
//
// The box: the style's icon at the top left, the text beside it, the buttons in a row
// centred below; the default button has the focus; Escape and the window manager's close
// mean the Cancel button, or the only button of a box that has just OK or Enter, and are
// ignored by a box without such a button.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/os2.h"

namespace host::x11 {

// The width in pixels of a text of UTF-8 in the box's font (0 for the empty text).
using TextWidth = std::function<int(const std::string&)>;

struct BoxRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool contains(int px, int py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

struct BoxButton {
    ULONG id = MBID_OK;
    const char* label = "OK";
    BoxRect area;
};

struct BoxLayout {
    int width = 0;
    int height = 0;
    ULONG icon = 0;  // MB_QUERY, MB_WARNING, MB_INFORMATION, MB_ERROR or 0 for none
    BoxRect iconArea;
    std::vector<std::string> lines;
    int lineHeight = 0;
    int textLeft = 0;
    int textTop = 0;  // of the first line
    std::vector<BoxButton> buttons;
    int focus = 0;     // the default button
    ULONG escape = 0;  // what Escape answers; 0 when the person has to choose
};

// The sizes the layout works with, in pixels.
constexpr int BOX_PAD = 12;
constexpr int BOX_ICON = 32;
constexpr int BOX_ICON_GAP = 12;
constexpr int BOX_TEXT_WIDTH = 400;
constexpr int BOX_MIN_WIDTH = 200;
constexpr int BOX_BUTTON_GAP = 8;
constexpr int BOX_BUTTON_MIN_WIDTH = 72;

// The buttons of an MB_* style, left to right.
std::vector<ULONG> boxButtons(ULONG style);
const char* buttonLabel(ULONG id);

// Breaks the text into lines no wider than `limit`: at blanks and line feeds, inside a word
// only when it is wider than a line by itself, and never inside a UTF-8 sequence. Empty
// lines at the end are dropped; there is always one line.
std::vector<std::string> wrapText(const std::string& text, int limit, const TextWidth& width);

// The box for `style` and `text` (UTF-8 with line feeds), with lines `lineHeight` high.
BoxLayout layOutBox(ULONG style, const std::string& text, const TextWidth& width, int lineHeight);

// The box's top-left corner centred on a screen, never beyond its top or left edge.
void placeOnScreen(const BoxLayout& box, int screenWidth, int screenHeight, int& left, int& top);

// The index of the button at (x, y) in the box; -1 for none.
int buttonAt(const BoxLayout& box, int x, int y);

}  // namespace host::x11
