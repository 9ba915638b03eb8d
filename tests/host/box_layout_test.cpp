// The message box's layout without an X server: the buttons and labels of each style, what
// Escape answers, the default button, the icon, where text breaks, and the box's size and
// place. Texts are measured in a font where every character is 6 pixels wide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/os2.h"
#include "host/x11/box_layout.h"

namespace {

using host::x11::BoxLayout;
using host::x11::layOutBox;
using host::x11::TextWidth;
using host::x11::wrapText;

constexpr int CHAR = 6;
constexpr int LINE = 15;

// Six pixels a character, a UTF-8 sequence being one character.
int charWidth(const std::string& text) {
    int n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            n++;
        }
    }
    return n * CHAR;
}

const TextWidth WIDTH = charWidth;

std::vector<std::string> labels(const BoxLayout& box) {
    std::vector<std::string> out;
    for (const auto& b : box.buttons) {
        out.push_back(b.label);
    }
    return out;
}

std::vector<ULONG> ids(const BoxLayout& box) {
    std::vector<ULONG> out;
    for (const auto& b : box.buttons) {
        out.push_back(b.id);
    }
    return out;
}

TEST(BoxLayout, EachStyleHasItsButtonsLabelsEscapeAndDefault) {
    struct Case {
        ULONG style;
        std::vector<ULONG> ids;
        std::vector<std::string> labels;
        ULONG escape;  // 0: Escape does nothing
        int focus;
    };
    const Case cases[] = {
        {MB_OK, {MBID_OK}, {"OK"}, MBID_OK, 0},
        {MB_OKCANCEL, {MBID_OK, MBID_CANCEL}, {"OK", "Cancel"}, MBID_CANCEL, 0},
        {MB_RETRYCANCEL, {MBID_RETRY, MBID_CANCEL}, {"Retry", "Cancel"}, MBID_CANCEL, 0},
        {MB_ABORTRETRYIGNORE,
         {MBID_ABORT, MBID_RETRY, MBID_IGNORE},
         {"Abort", "Retry", "Ignore"},
         0,
         0},
        {MB_YESNO, {MBID_YES, MBID_NO}, {"Yes", "No"}, 0, 0},
        {MB_YESNOCANCEL, {MBID_YES, MBID_NO, MBID_CANCEL}, {"Yes", "No", "Cancel"}, MBID_CANCEL, 0},
        {MB_CANCEL, {MBID_CANCEL}, {"Cancel"}, MBID_CANCEL, 0},
        {MB_ENTER, {MBID_ENTER}, {"Enter"}, MBID_ENTER, 0},
        {MB_ENTERCANCEL, {MBID_ENTER, MBID_CANCEL}, {"Enter", "Cancel"}, MBID_CANCEL, 0},
        {0x000F, {MBID_OK}, {"OK"}, MBID_OK, 0},  // no such style: OK alone
        // The default button, and one beyond the last is the last.
        {MB_YESNOCANCEL | MB_DEFBUTTON2,
         {MBID_YES, MBID_NO, MBID_CANCEL},
         {"Yes", "No", "Cancel"},
         MBID_CANCEL,
         1},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3,
         {MBID_ABORT, MBID_RETRY, MBID_IGNORE},
         {"Abort", "Retry", "Ignore"},
         0,
         2},
        {MB_YESNO | MB_DEFBUTTON3, {MBID_YES, MBID_NO}, {"Yes", "No"}, 0, 1},
        {MB_OK | 0x0F00, {MBID_OK}, {"OK"}, MBID_OK, 0},
        // Other parts of the style change nothing here.
        {MB_OKCANCEL | MB_ERROR | MB_MOVEABLE,
         {MBID_OK, MBID_CANCEL},
         {"OK", "Cancel"},
         MBID_CANCEL,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style));
        BoxLayout box = layOutBox(c.style, "text", WIDTH, LINE);
        EXPECT_EQ(ids(box), c.ids);
        EXPECT_EQ(labels(box), c.labels);
        EXPECT_EQ(box.escape, c.escape);
        EXPECT_EQ(box.focus, c.focus);
    }
}

TEST(BoxLayout, OnlyTheFourIconsAreDrawnAndTheTextStandsBesideThem) {
    struct Case {
        ULONG style;
        ULONG icon;
    };
    const Case cases[] = {{MB_NOICON, 0},
                          {MB_QUERY, MB_QUERY},
                          {MB_WARNING, MB_WARNING},
                          {MB_INFORMATION, MB_INFORMATION},
                          {MB_ERROR, MB_ERROR},
                          {0x0050, 0},
                          {0x00F0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style));
        BoxLayout box = layOutBox(c.style, "Hello", WIDTH, LINE);
        EXPECT_EQ(box.icon, c.icon);
        if (c.icon != 0) {
            EXPECT_EQ(box.iconArea.x, 12);
            EXPECT_EQ(box.iconArea.y, 12);
            EXPECT_EQ(box.iconArea.width, 32);
            EXPECT_EQ(box.textLeft, 12 + 32 + 12);
            // One line, lower than the icon: in the middle of its height.
            EXPECT_EQ(box.textTop, 12 + (32 - LINE) / 2);
        } else {
            EXPECT_EQ(box.iconArea.width, 0);
            EXPECT_EQ(box.textLeft, 12);
            EXPECT_EQ(box.textTop, 12);
        }
    }
}

TEST(BoxLayout, TextBreaksAtBlanksAndLineFeedsAndInsideOnlyOverlongWords) {
    const std::string sixty(60, 'a');  // 360 pixels
    const std::string seventy(70, 'b');
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 70; i++) {
        euros += euro;
    }
    struct Case {
        const char* name;
        std::string text;
        int limit;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fits", "one two three", 400, {"one two three"}},
        {"empty", "", 400, {""}},
        {"at the last blank that fits", "aaaa bbbb cccc", 60, {"aaaa bbbb", "cccc"}},
        {"exactly the limit", "aaaa bbbbb", 60, {"aaaa bbbbb"}},
        {"line feeds", "first\nsecond", 400, {"first", "second"}},
        {"an empty line inside stays", "first\n\nthird", 400, {"first", "", "third"}},
        {"empty lines at the end go", "only\n\n\n", 400, {"only"}},
        {"a word wider than a line goes in pieces",
         "x " + seventy,
         400,
         {"x", std::string(66, 'b'), std::string(4, 'b')}},
        {"a word just short of a line", sixty + " z", 400, {sixty + " z"}},
        {"never inside a UTF-8 sequence",
         euros,
         400,
         {euros.substr(0, 66 * 3), euros.substr(66 * 3)}},
        // A limit below one character still moves on, a character a line.
        {"a line narrower than a character", "ab", 3, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapText(c.text, c.limit, WIDTH), c.lines);
    }
}

TEST(BoxLayout, SizeFollowsTheTextTheButtonsAndTheIcon) {
    struct Case {
        const char* name;
        ULONG style;
        std::string text;
        int lineHeight;
        int width;
        int height;
        std::vector<int> buttonX;  // of each button, left to right
        int buttonWidth;           // of the first
        int buttonHeight;
    };
    const std::string long1(50, 'w');  // 300 pixels
    const Case cases[] = {
        // Narrow text and one button: the smallest box, the button in its middle.
        {"small", MB_OK, "Hi", LINE, 200, 12 + 15 + 16 + 25 + 12, {64}, 72, 25},
        // The text sets the width: 12 + 300 + 12.
        {"wide text", MB_OK, long1, LINE, 324, 12 + 15 + 16 + 25 + 12, {126}, 72, 25},
        // The icon adds its width and is taller than one line.
        {"icon",
         MB_OK | MB_ERROR,
         long1,
         LINE,
         12 + 44 + 300 + 12,
         12 + 32 + 16 + 25 + 12,
         {148},
         72,
         25},
        // Three lines: the text is taller than the icon.
        {"three lines",
         MB_OK | MB_ERROR,
         "a\nb\nc",
         LINE,
         200,
         12 + 45 + 16 + 25 + 12,
         {64},
         72,
         25},
        // Three buttons with a gap of 8 between them: 3 * 72 + 16 = 232, and 12 on each side.
        {"three buttons",
         MB_ABORTRETRYIGNORE,
         "x",
         LINE,
         256,
         12 + 15 + 16 + 25 + 12,
         {12, 92, 172},
         72,
         25},
        // Low lines: the buttons keep their least height.
        {"low lines", MB_OK, "x", 10, 200, 12 + 10 + 16 + 24 + 12, {64}, 72, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxLayout box = layOutBox(c.style, c.text, WIDTH, c.lineHeight);
        EXPECT_EQ(box.width, c.width);
        EXPECT_EQ(box.height, c.height);
        ASSERT_EQ(box.buttons.size(), c.buttonX.size());
        for (size_t i = 0; i < c.buttonX.size(); i++) {
            EXPECT_EQ(box.buttons[i].area.x, c.buttonX[i]) << i;
            EXPECT_EQ(box.buttons[i].area.y, c.height - 12 - c.buttonHeight) << i;
            EXPECT_EQ(box.buttons[i].area.height, c.buttonHeight) << i;
        }
        EXPECT_EQ(box.buttons[0].area.width, c.buttonWidth);
    }
}

TEST(BoxLayout, ALabelWiderThanTheSmallestButtonWidensIt) {
    TextWidth wide = [](const std::string& text) { return 10 * static_cast<int>(text.size()); };
    BoxLayout box = layOutBox(MB_OKCANCEL, "x", wide, LINE);
    EXPECT_EQ(box.buttons[0].area.width, 72);       // "OK": 20 + 24
    EXPECT_EQ(box.buttons[1].area.width, 60 + 24);  // "Cancel"
    EXPECT_EQ(box.buttons[1].area.x, box.buttons[0].area.x + 72 + 8);
}

TEST(BoxLayout, TheBoxIsCentredAndNeverBeyondTheScreensTopOrLeft) {
    BoxLayout box = layOutBox(MB_OK, "Hi", WIDTH, LINE);  // 200 x 80
    struct Case {
        int screenWidth, screenHeight, left, top;
    };
    const Case cases[] = {{1024, 768, 412, 344}, {201, 81, 0, 0}, {100, 50, 0, 0}};
    for (const Case& c : cases) {
        int left = -1;
        int top = -1;
        host::x11::placeOnScreen(box, c.screenWidth, c.screenHeight, left, top);
        EXPECT_EQ(left, c.left) << c.screenWidth;
        EXPECT_EQ(top, c.top) << c.screenHeight;
    }
}

TEST(BoxLayout, AClickFindsTheButtonUnderIt) {
    BoxLayout box = layOutBox(MB_YESNO, "x", WIDTH, LINE);
    const auto& yes = box.buttons[0].area;
    const auto& no = box.buttons[1].area;
    struct Case {
        int x, y, button;
    };
    const Case cases[] = {
        {yes.x, yes.y, 0},
        {yes.x + yes.width - 1, yes.y + yes.height - 1, 0},
        {yes.x + yes.width, yes.y, -1},  // the gap
        {no.x, no.y + 1, 1},
        {no.x + no.width, no.y, -1},
        {yes.x, yes.y - 1, -1},
        {0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::x11::buttonAt(box, c.x, c.y), c.button) << c.x << "," << c.y;
    }
}

}  // namespace
