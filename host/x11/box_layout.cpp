/*
 * Turns a message box style, a text and a width-measuring callback into pixel positions, keeping
 * no state between calls. layOutBox drives the rest: it takes the buttons from boxButtons and the
 * lines from wrapText, sizes the box from both, and only then places icon, text and buttons.
 * placeOnScreen and buttonAt work on the finished layout, one centring it, the other mapping a
 * point to an index into its buttons. Button areas count from the box's own top-left corner, so
 * points given to buttonAt must do so too.
 */
#include "host/x11/box_layout.h"

#include <algorithm>

namespace host::x11 {
namespace {

// The parts of a message box style.
constexpr ULONG MB_BUTTONS_PART = 0x000F;
constexpr ULONG MB_ICON_PART = 0x00F0;
constexpr ULONG MB_DEFBUTTON_PART = 0x0F00;

// The space between the text (or icon) and the row of buttons.
constexpr int BOX_TEXT_GAP = 16;

// The length of the UTF-8 sequence that starts with `lead`.
size_t sequenceLength(unsigned char lead) {
    // A continuation byte (0x80 to 0xBF) counts as 1, so the result is never 0 and a caller
    // stepping by it always moves on.
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Cancel, or the one button of a box that only informs; 0 when the person has to choose.
ULONG escapeAnswer(const std::vector<ULONG>& ids) {
    if (std::find(ids.begin(), ids.end(), MBID_CANCEL) != ids.end()) {
        return MBID_CANCEL;
    }
    return ids.size() == 1 ? ids[0] : 0;
}

}  // namespace

std::vector<ULONG> boxButtons(ULONG style) {
    switch (style & MB_BUTTONS_PART) {
        case MB_OKCANCEL:
            return {MBID_OK, MBID_CANCEL};
        case MB_RETRYCANCEL:
            return {MBID_RETRY, MBID_CANCEL};
        case MB_ABORTRETRYIGNORE:
            return {MBID_ABORT, MBID_RETRY, MBID_IGNORE};
        case MB_YESNO:
            return {MBID_YES, MBID_NO};
        case MB_YESNOCANCEL:
            return {MBID_YES, MBID_NO, MBID_CANCEL};
        case MB_CANCEL:
            return {MBID_CANCEL};
        case MB_ENTER:
            return {MBID_ENTER};
        case MB_ENTERCANCEL:
            return {MBID_ENTER, MBID_CANCEL};
        default:
            // MB_OK and values not listed get a single OK, so the list is never empty; layOutBox
            // relies on that when it clamps the focus to the last index.
            return {MBID_OK};
    }
}

const char* buttonLabel(ULONG id) {
    switch (id) {
        case MBID_CANCEL:
            return "Cancel";
        case MBID_ABORT:
            return "Abort";
        case MBID_RETRY:
            return "Retry";
        case MBID_IGNORE:
            return "Ignore";
        case MBID_YES:
            return "Yes";
        case MBID_NO:
            return "No";
        case MBID_ENTER:
            return "Enter";
        default:
            return "OK";
    }
}

std::vector<std::string> wrapText(const std::string& text, int limit, const TextWidth& width) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string paragraph =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string current;
        size_t at = 0;
        // `at` may equal the size: an empty paragraph, or one ending in a blank, still yields an
        // empty last word. Size + 1 marks the end.
        while (at <= paragraph.size()) {
            size_t blank = paragraph.find(' ', at);
            std::string word =
                paragraph.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
            at = blank == std::string::npos ? paragraph.size() + 1 : blank + 1;
            // Blanks that open a line vanish, since an empty `current` takes the bare word; runs
            // of blanks inside a line are kept.
            std::string candidate = current.empty() ? word : current + ' ' + word;
            if (width(candidate) <= limit) {
                current = candidate;
                continue;
            }
            if (!current.empty()) {
                lines.push_back(current);
            }
            current.clear();
            // A word wider than a line goes on in pieces.
            while (width(word) > limit) {
                size_t cut = 0;
                while (cut < word.size()) {
                    size_t next = cut + sequenceLength(static_cast<unsigned char>(word[cut]));
                    // The first character is taken even if it is too wide alone, so each piece
                    // shortens the word. With 10-pixel characters and a limit of 400, a word of
                    // 100 gives pieces of 40 and 40, and the 20 left start a line that later words
                    // may join.
                    if (cut > 0 && width(word.substr(0, next)) > limit) {
                        break;
                    }
                    cut = next;
                }
                lines.push_back(word.substr(0, cut));
                word = word.substr(cut);
            }
            current = word;
        }
        lines.push_back(current);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    while (lines.size() > 1 && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

BoxLayout layOutBox(ULONG style, const std::string& text, const TextWidth& width, int lineHeight) {
    BoxLayout box;
    box.icon = style & MB_ICON_PART;
    if (box.icon != MB_QUERY && box.icon != MB_WARNING && box.icon != MB_INFORMATION &&
        box.icon != MB_ERROR) {
        box.icon = 0;
    }
    std::vector<ULONG> ids = boxButtons(style);
    for (ULONG id : ids) {
        BoxButton button;
        button.id = id;
        button.label = buttonLabel(id);
        box.buttons.push_back(button);
    }
    box.escape = escapeAnswer(ids);
    // The style holds the default button as an index in bits 8 to 11: 0x0100 gives 1, the second
    // button, and 0x0200 on a box of two is cut down to 1.
    box.focus = std::min(static_cast<int>((style & MB_DEFBUTTON_PART) >> 8),
                         static_cast<int>(ids.size()) - 1);

    box.lineHeight = lineHeight;
    box.lines = wrapText(text, BOX_TEXT_WIDTH, width);
    int textWidthUsed = 0;
    for (const std::string& line : box.lines) {
        textWidthUsed = std::max(textWidthUsed, width(line));
    }
    int textHeight = static_cast<int>(box.lines.size()) * lineHeight;
    int buttonHeight = std::max(24, lineHeight + 10);
    int buttonsWidth = 0;
    for (BoxButton& b : box.buttons) {
        int w = std::max(BOX_BUTTON_MIN_WIDTH, width(b.label) + 24);
        b.area.width = w;
        b.area.height = buttonHeight;
        buttonsWidth += w + (buttonsWidth > 0 ? BOX_BUTTON_GAP : 0);
    }
    int iconHeight = box.icon != 0 ? BOX_ICON : 0;
    int iconSpace = box.icon != 0 ? BOX_ICON + BOX_ICON_GAP : 0;
    int contentHeight = std::max(iconHeight, textHeight);
    // With an icon, a text 300 wide and two 72-pixel buttons, the text needs 24 + 44 + 300 = 368
    // and the buttons 24 + 152 = 176, so the box is 368 wide.
    box.width = std::max(
        {2 * BOX_PAD + iconSpace + textWidthUsed, 2 * BOX_PAD + buttonsWidth, BOX_MIN_WIDTH});
    box.height = BOX_PAD + contentHeight + BOX_TEXT_GAP + buttonHeight + BOX_PAD;
    if (box.icon != 0) {
        box.iconArea = {BOX_PAD, BOX_PAD, BOX_ICON, BOX_ICON};
    }
    // A text lower than the icon stands in the middle of its height.
    box.textLeft = BOX_PAD + iconSpace;
    box.textTop = BOX_PAD + std::max(0, (iconHeight - textHeight) / 2);
    // A second pass over the buttons, because centring needs the final width: a row of 152 in a
    // box of 368 starts at 108, and its second button at 188.
    int x = (box.width - buttonsWidth) / 2;
    for (BoxButton& b : box.buttons) {
        b.area.x = x;
        b.area.y = box.height - BOX_PAD - buttonHeight;
        x += b.area.width + BOX_BUTTON_GAP;
    }
    return box;
}

void placeOnScreen(const BoxLayout& box, int screenWidth, int screenHeight, int& left, int& top) {
    left = std::max(0, (screenWidth - box.width) / 2);
    top = std::max(0, (screenHeight - box.height) / 2);
}

int buttonAt(const BoxLayout& box, int x, int y) {
    for (size_t i = 0; i < box.buttons.size(); i++) {
        if (box.buttons[i].area.contains(x, y)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace host::x11
