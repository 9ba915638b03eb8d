/*
 * Each box is one window whose whole look is a pixmap set as its background, so no expose events
 * are asked for or handled. Opening lays the box out, renders it and maps the window; input is
 * then matched to a box by its window and either changes the focus or pressed button, which takes
 * a fresh render, or ends the box. The list owns the boxes through raw pointers. Closing one box,
 * or releasing them all, answers the waiting request and deletes the box, so no pointer to it may
 * be used afterwards.
 */
#include "host/x11/message_box.h"

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <new>

namespace host::x11 {

// The request's pointer is kept in the box until it is answered, so the request must live that
// long. When there is no memory for the box, false is returned before anything is made on the
// server, and the request is left unanswered.
bool MessageBoxes::open(Request* request) {
    std::unique_ptr<BoxWindow> box(new (std::nothrow) BoxWindow());
    if (box == nullptr) {
        return false;
    }
    const Library* x = s_.x;
    box->request = request;
    box->title = displayText(request->title, false);
    XftFont* f = drawing_.font(FontPattern());
    // Without a font the rows still get a height of 14, so the icon and buttons can be laid out;
    // render then leaves the text out.
    int lineHeight = f != nullptr ? f->ascent + f->descent : 14;
    box->layout = layOutBox(
        request->style, displayText(request->text, true),
        [&](const std::string& text) { return drawing_.textWidth(f, text); }, lineHeight);
    box->focus = box->layout.focus;
    const BoxLayout& layout = box->layout;

    int left = 0;
    int top = 0;
    placeOnScreen(layout, DisplayWidth(s_.dpy, s_.screen), DisplayHeight(s_.dpy, s_.screen), left,
                  top);
    // Rendering needs the layout and the focus set above, but no window: the pixmap is created
    // against the root, with the same depth as the window that will use it.
    Pixmap content = render(*box);
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = content;
    // Needed even with a border of width 0: by default the border is copied from the parent, which
    // is a BadMatch error when the depths differ.
    attributes.border_pixel = 0;
    attributes.event_mask =
        KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    box->window =
        x->XCreateWindow(s_.dpy, s_.root, left, top, static_cast<unsigned>(layout.width),
                         static_cast<unsigned>(layout.height), 0, s_.depth, InputOutput, s_.visual,
                         CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
    box->content = content;
    drawing_.setNames(box->window, box->title);
    drawing_.setCommonProperties(box->window, s_.netWmTypeDialog, true);
    // A copy, because s_ is const and XSetWMProtocols takes a pointer to non-const atoms.
    Atom wmDelete = s_.wmDelete;
    x->XSetWMProtocols(s_.dpy, box->window, &wmDelete, 1);
    // Its own size only; the window manager may move it.
    XSizeHints size{};
    size.flags = PPosition | PSize | PMinSize | PMaxSize;
    size.x = left;
    size.y = top;
    size.width = size.min_width = size.max_width = layout.width;
    size.height = size.min_height = size.max_height = layout.height;
    x->XSetWMNormalHints(s_.dpy, box->window, &size);
    x->XMapRaised(s_.dpy, box->window);
    // The list gets the pointer before the unique_ptr lets go of it, so the box has an owner also
    // if push_back throws.
    boxes_.push_back(box.get());
    box.release();
    return true;
}

// Draws the shape with the GC and then the glyph over it through Xft. An icon that is neither a
// warning nor an error gets a disc, with "i" for information and "?" for anything else.
void MessageBoxes::drawIcon(Drawable d, GC gc, XftDraw* draw, ULONG icon, int x, int y) {
    const Library* lib = s_.x;
    FontPattern glyphPattern;
    glyphPattern.family = "sans";
    glyphPattern.bold = true;
    glyphPattern.points = 16;
    XftFont* glyphFont = drawing_.font(glyphPattern);
    const char* glyph = "";
    ULONG glyphColour = HIGHLIGHT;
    if (icon == MB_WARNING) {
        XPoint corners[3] = {
            {static_cast<short>(x + BOX_ICON / 2), static_cast<short>(y + 1)},
            {static_cast<short>(x + BOX_ICON - 1), static_cast<short>(y + BOX_ICON - 2)},
            {static_cast<short>(x), static_cast<short>(y + BOX_ICON - 2)}};
        lib->XSetForeground(s_.dpy, gc, drawing_.pixel(0xF5C400));
        lib->XFillPolygon(s_.dpy, d, gc, corners, 3, Convex, CoordModeOrigin);
        glyph = "!";
        glyphColour = BLACK;
    } else {
        ULONG disc = icon == MB_ERROR ? 0xC81E1E : 0x1E5AC8;
        lib->XSetForeground(s_.dpy, gc, drawing_.pixel(disc));
        // Arc angles are in 64ths of a degree, so this is the full circle.
        lib->XFillArc(s_.dpy, d, gc, x, y, BOX_ICON, BOX_ICON, 0, 360 * 64);
        if (icon == MB_ERROR) {
            // A white cross.
            lib->XSetForeground(s_.dpy, gc, drawing_.pixel(HIGHLIGHT));
            lib->XSetLineAttributes(s_.dpy, gc, 4, LineSolid, CapRound, JoinRound);
            lib->XDrawLine(s_.dpy, d, gc, x + 10, y + 10, x + BOX_ICON - 11, y + BOX_ICON - 11);
            lib->XDrawLine(s_.dpy, d, gc, x + BOX_ICON - 11, y + 10, x + 10, y + BOX_ICON - 11);
            // Back to thin solid lines, since render goes on to draw the buttons with the same GC.
            lib->XSetLineAttributes(s_.dpy, gc, 0, LineSolid, CapButt, JoinMiter);
        } else {
            glyph = icon == MB_INFORMATION ? "i" : "?";
        }
    }
    // The glyph is still empty for an error, whose cross is already drawn with lines.
    if (glyph[0] != '\0' && glyphFont != nullptr) {
        int gw = drawing_.textWidth(glyphFont, glyph);
        // Centres the font's full height in the icon. With an icon of 32, ascent 15 and descent 5
        // the baseline is at 21, so the text spans 6 to 26 with 6 left on both sides. The
        // warning's sign sits 3 lower, where the triangle is wider.
        int baseline = y + (BOX_ICON + glyphFont->ascent - glyphFont->descent) / 2 +
                       (icon == MB_WARNING ? 3 : 0);
        drawing_.drawText(draw, glyphFont, glyphColour, x + (BOX_ICON - gw) / 2, baseline, glyph);
    }
}

// Paints everything from the layout, focus and pressed button into a new pixmap, which the caller
// must free or hand on. The background goes first, as later steps paint over it.
Pixmap MessageBoxes::render(const BoxWindow& box) {
    const Library* x = s_.x;
    const BoxLayout& layout = box.layout;
    Pixmap pm =
        x->XCreatePixmap(s_.dpy, s_.root, static_cast<unsigned>(layout.width),
                         static_cast<unsigned>(layout.height), static_cast<unsigned>(s_.depth));
    GC gc = x->XCreateGC(s_.dpy, pm, 0, nullptr);
    XftDraw* draw = x->XftDrawCreate(s_.dpy, pm, s_.visual, s_.colormap);
    drawing_.fill(pm, gc, DIALOG_GREY, 0, 0, layout.width, layout.height);
    XftFont* f = drawing_.font(FontPattern());
    if (layout.icon != 0) {
        drawIcon(pm, gc, draw, layout.icon, layout.iconArea.x, layout.iconArea.y);
    }
    if (f != nullptr) {
        int top = layout.textTop;
        for (const std::string& l : layout.lines) {
            drawing_.drawText(draw, f, BLACK, layout.textLeft, top + f->ascent, l);
            top += layout.lineHeight;
        }
    }
    for (size_t i = 0; i < layout.buttons.size(); i++) {
        const BoxButton& b = layout.buttons[i];
        int bx = b.area.x;
        int by = b.area.y;
        int w = b.area.width;
        int h = b.area.height;
        bool focused = static_cast<int>(i) == box.focus;
        bool down = static_cast<int>(i) == box.pressed;
        drawing_.fill(pm, gc, DIALOG_GREY, bx, by, w, h);
        if (focused) {
            // The default button: a black outline around its edge.
            x->XSetForeground(s_.dpy, gc, drawing_.pixel(BLACK));
            // XDrawRectangle covers one pixel more than the width and height it is given, hence
            // the minus 1.
            x->XDrawRectangle(s_.dpy, pm, gc, bx, by, static_cast<unsigned>(w - 1),
                              static_cast<unsigned>(h - 1));
            drawing_.bevel(pm, gc, bx + 1, by + 1, w - 2, h - 2, down);
        } else {
            drawing_.bevel(pm, gc, bx, by, w, h, down);
        }
        int shift = down ? 1 : 0;
        if (f != nullptr) {
            int lw = drawing_.textWidth(f, b.label);
            int baseline = by + (h + f->ascent - f->descent) / 2;
            drawing_.drawText(draw, f, BLACK, bx + (w - lw) / 2 + shift, baseline + shift, b.label);
        }
        if (focused) {
            // The focus: a dotted line inside the edge.
            char dots[2] = {1, 1};
            x->XSetForeground(s_.dpy, gc, drawing_.pixel(BLACK));
            x->XSetLineAttributes(s_.dpy, gc, 0, LineOnOffDash, CapButt, JoinMiter);
            x->XSetDashes(s_.dpy, gc, 0, dots, 2);
            // Leaves 4 pixels on each side: for w = 80 the width is 71, so the outline runs from
            // pixel 4 to 75.
            x->XDrawRectangle(s_.dpy, pm, gc, bx + 4, by + 4, static_cast<unsigned>(w - 9),
                              static_cast<unsigned>(h - 9));
            // The next button's outline must be solid again.
            x->XSetLineAttributes(s_.dpy, gc, 0, LineSolid, CapButt, JoinMiter);
        }
    }
    if (draw != nullptr) {
        x->XftDrawDestroy(draw);
    }
    x->XFreeGC(s_.dpy, gc);
    return pm;
}

void MessageBoxes::redraw(BoxWindow& box) {
    drawing_.setContent(box.window, box.content, render(box));
}

// Frees only what is on the server; the list, the request and the box itself are the caller's to
// deal with.
void MessageBoxes::freeWindow(BoxWindow& box) {
    s_.x->XDestroyWindow(s_.dpy, box.window);
    if (box.content != 0) {
        s_.x->XFreePixmap(s_.dpy, box.content);
    }
}

// The box leaves the list first, so that no later event can find it, and is deleted last, because
// the request is read from it.
void MessageBoxes::close(BoxWindow* box, ULONG result) {
    boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), box), boxes_.end());
    freeWindow(*box);
    // Gone from the server, for every client, before the program goes on.
    s_.x->XSync(s_.dpy, False);
    connection_.answer(box->request, true, result);
    delete box;
}

MessageBoxes::BoxWindow* MessageBoxes::boxOf(::Window window) {
    for (BoxWindow* box : boxes_) {
        if (box->window == window) {
            return box;
        }
    }
    return nullptr;
}

// Keysym index 0 ignores Shift, so Shift+Tab comes as XK_Tab and is told apart by the state.
// Moving wraps round: of three buttons, forward from 2 gives (2 + 1) % 3 = 0 and back from 0 gives
// (0 + 3 - 1) % 3 = 2.
void MessageBoxes::key(BoxWindow* box, XKeyEvent& key) {
    KeySym sym = s_.x->XLookupKeysym(&key, 0);
    const std::vector<BoxButton>& buttons = box->layout.buttons;
    int count = static_cast<int>(buttons.size());
    bool shift = (key.state & ShiftMask) != 0;
    if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) {
        close(box, buttons[static_cast<size_t>(box->focus)].id);
    } else if (sym == XK_Escape) {
        // An escape id of 0 means that the box can't be dismissed this way and stays open.
        if (box->layout.escape != 0) {
            close(box, box->layout.escape);
        }
    } else if ((sym == XK_Tab && !shift) || sym == XK_Right || sym == XK_Down) {
        box->focus = (box->focus + 1) % count;
        redraw(*box);
    } else if (sym == XK_Tab || sym == XK_ISO_Left_Tab || sym == XK_Left || sym == XK_Up) {
        box->focus = (box->focus + count - 1) % count;
        redraw(*box);
    }
}

void MessageBoxes::event(XEvent& event) {
    BoxWindow* box = boxOf(event.xany.window);
    if (box == nullptr) {
        return;
    }
    switch (event.type) {
        // Not done in open, because setting the focus to a window that is not yet viewable is a
        // BadMatch error.
        case MapNotify:
            // A modal box takes the keyboard, also where no window manager gives it.
            s_.x->XSetInputFocus(s_.dpy, box->window, RevertToParent, CurrentTime);
            break;
        case KeyPress:
            key(box, event.xkey);
            break;
        case ButtonPress:
            if (event.xbutton.button == Button1) {
                box->pressed = buttonAt(box->layout, event.xbutton.x, event.xbutton.y);
                if (box->pressed >= 0) {
                    // The focus moves with the press and stays there, even if the release
                    // elsewhere cancels the click.
                    box->focus = box->pressed;
                    redraw(*box);
                }
            }
            break;
        case ButtonRelease:
            if (event.xbutton.button == Button1 && box->pressed >= 0) {
                int pressed = box->pressed;
                // Cleared before the redraw, so that the button is drawn up again. The id is
                // fetched through the saved index, and only a release over the same button counts
                // as a click.
                box->pressed = -1;
                if (buttonAt(box->layout, event.xbutton.x, event.xbutton.y) == pressed) {
                    close(box, box->layout.buttons[static_cast<size_t>(pressed)].id);
                } else {
                    redraw(*box);
                }
            }
            break;
        case ClientMessage:
            if (event.xclient.message_type == s_.wmProtocols &&
                static_cast<Atom>(event.xclient.data.l[0]) == s_.wmDelete &&
                box->layout.escape != 0) {
                close(box, box->layout.escape);
            }
            break;
        default:
            break;
    }
}

// Fails all open requests with the given reason. Unless alive is set, no X call is made and only
// the program's side is freed. The list is cleared after the loop, not changed within it.
void MessageBoxes::release(const std::string& why, bool alive) {
    for (BoxWindow* box : boxes_) {
        box->request->why = why;
        connection_.answer(box->request, false);
        if (alive) {
            freeWindow(*box);
        }
        delete box;
    }
    boxes_.clear();
}

}  // namespace host::x11
