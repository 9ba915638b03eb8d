// The message boxes the x11 display shows, on the display thread: a managed dialog window,
// centred on the screen, with the caption as title and the text, icon and buttons where
// box_layout.h puts them; the default button has the focus; Tab and the arrow keys move it,
// Enter and Space press it, a click presses any; Escape and the window manager's close
// mean what the layout says, or nothing.
#pragma once

// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/box_layout.h"
#include "host/x11/drawing.h"

#include <string>
#include <vector>

namespace host::x11 {

class MessageBoxes {
  public:
    MessageBoxes(Connection& connection, Drawing& drawing)
        : connection_(connection), s_(connection.server()), drawing_(drawing) {}

    // Opens the box that the request asks for; false when it can't be shown. Else the
    // request is answered with the button that closes the box.
    bool open(Request* request);
    // An event for a window of a box; any other is ignored.
    void event(XEvent& event);
    void release(const std::string& why, bool alive);

  private:
    struct BoxWindow {
        Request* request = nullptr;
        ::Window window = 0;
        Pixmap content = 0;
        std::string title;
        BoxLayout layout;
        int focus = 0;
        int pressed = -1;  // the button the mouse went down on
    };

    void drawIcon(Drawable d, GC gc, XftDraw* draw, ULONG icon, int x, int y);
    Pixmap render(const BoxWindow& box);
    void redraw(BoxWindow& box);
    void freeWindow(BoxWindow& box);
    void close(BoxWindow* box, ULONG result);
    BoxWindow* boxOf(::Window window);
    void key(BoxWindow* box, XKeyEvent& key);

    Connection& connection_;
    const Server& s_;
    Drawing& drawing_;
    std::vector<BoxWindow*> boxes_;
};

}  // namespace host::x11
