/*
 * Keeps an entry per HWND and shows it as an X window whose whole picture is a pixmap set as its
 * background, so the server repaints exposed parts without an Expose handler here. place takes new
 * and changed frames: it stores the frame, renders it, and creates or updates the window. Windows
 * without a title bar bypass the window manager, so visibility notes when one is covered,
 * nextRaiseTimeout says how long the thread may sleep, and raiseDue puts it back on top. frames_
 * has no lock because it is used on the display thread.
 */
#include "host/x11/frames.h"

#include <algorithm>

namespace host::x11 {
namespace {

// The kind of a static control, in its style.
constexpr ULONG SS_KIND_PART = 0x007F;

// X coordinates are signed 16-bit numbers, so larger sizes are cut to 32767. Zero and negative
// sizes pass through, and place turns them away before rendering.
int frameWidth(const posix::ShownFrame& f) {
    return static_cast<int>(std::min<LONG>(f.cx, 32767));
}

int frameHeight(const posix::ShownFrame& f) {
    return static_cast<int>(std::min<LONG>(f.cy, 32767));
}

}  // namespace

// The caller owns the returned pixmap. Both sizes must be positive.
Pixmap Frames::render(const posix::ShownFrame& f) {
    const Library* x = s_.x;
    int w = frameWidth(f);
    int h = frameHeight(f);
    Pixmap pm = x->XCreatePixmap(s_.dpy, s_.root, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), static_cast<unsigned>(s_.depth));
    GC gc = x->XCreateGC(s_.dpy, pm, 0, nullptr);
    ULONG bg = f.bg.value_or(DIALOG_GREY);
    drawing_.fill(pm, gc, bg, 0, 0, w, h);
    // A thin border inside the window: a dark line, and a light one for a dialog border.
    int inset = 0;
    bool titled = (f.fcf & FCF_TITLEBAR) != 0;
    if (!titled && (f.fcf & (FCF_DLGBORDER | FCF_BORDER | FCF_SIZEBORDER)) != 0) {
        x->XSetForeground(s_.dpy, gc, drawing_.pixel(SHADOW));
        // XDrawRectangle covers one pixel more than the size it is given: with w = 200, 199
        // reaches columns 0 to 199, and the inner 197, starting at 1, columns 1 to 198.
        x->XDrawRectangle(s_.dpy, pm, gc, 0, 0, static_cast<unsigned>(w - 1),
                          static_cast<unsigned>(h - 1));
        inset = 1;
        if ((f.fcf & (FCF_DLGBORDER | FCF_SIZEBORDER)) != 0 && w > 2 && h > 2) {
            x->XSetForeground(s_.dpy, gc, drawing_.pixel(DIALOG_GREY));
            x->XDrawRectangle(s_.dpy, pm, gc, 1, 1, static_cast<unsigned>(w - 3),
                              static_cast<unsigned>(h - 3));
            inset = 2;
        }
    }
    ULONG style = f.clientStyle.value_or(0);
    if (f.clientStyle && (style & SS_KIND_PART) == SS_TEXT) {
        FontPattern defaults;
        XftFont* fnt = drawing_.font(parseFontName(f.font, defaults));
        std::string text = displayText(f.text, false);
        XftDraw* draw = x->XftDrawCreate(s_.dpy, pm, s_.visual, s_.colormap);
        if (fnt != nullptr && draw != nullptr) {
            int cw = w - 2 * inset;
            int ch = h - 2 * inset;
            int tw = drawing_.textWidth(fnt, text);
            // With w = 200, inset 2 and text 50 wide, cw is 196 and left is 73, so the text starts
            // at x = 75. Centring wins when both flags are set, and text wider than cw gets a
            // negative left.
            int left = (style & DT_CENTER) != 0  ? (cw - tw) / 2
                       : (style & DT_RIGHT) != 0 ? cw - tw
                                                 : 0;
            int textHeight = fnt->ascent + fnt->descent;
            int top = (style & DT_VCENTER) != 0  ? (ch - textHeight) / 2
                      : (style & DT_BOTTOM) != 0 ? ch - textHeight
                                                 : 0;
            // Xft wants the baseline, not the top of the text, so the ascent is added.
            drawing_.drawText(draw, fnt, f.fg.value_or(BLACK), inset + left,
                              inset + top + fnt->ascent, text);
        }
        if (draw != nullptr) {
            x->XftDrawDestroy(draw);
        }
    }
    x->XFreeGC(s_.dpy, gc);
    return pm;
}

void Frames::place(const posix::ShownFrame& f, LONG screenHeight, bool onlyShown) {
    auto found = frames_.find(f.hwnd);
    if (found == frames_.end()) {
        if (onlyShown) {
            return;  // not one of ours
        }
        found = frames_.emplace(f.hwnd, FrameWindow()).first;
    }
    FrameWindow& fw = found->second;
    // Stored before the size is checked, so a frame without a window stays known and a later
    // Change can bring it back.
    fw.frame = f;
    fw.screenHeight = screenHeight;
    int w = frameWidth(f);
    int h = frameHeight(f);
    if (w <= 0 || h <= 0) {
        freeWindow(fw);  // X has no empty windows; it comes back when it gets a size
        return;
    }
    const Library* x = s_.x;
    // From the program's bottom-left origin to X's top-left one.
    int left = static_cast<int>(f.x);
    // A frame 200 high at y = 100 on a screen of 768 has its top edge at 768 - 100 - 200 = 468.
    int top = static_cast<int>(screenHeight - f.y - f.cy);
    std::string title = displayText(f.text, false);
    Pixmap content = render(f);
    if (fw.window != 0) {
        x->XMoveResizeWindow(s_.dpy, fw.window, left, top, static_cast<unsigned>(w),
                             static_cast<unsigned>(h));
        drawing_.setNames(fw.window, title);
        drawing_.setContent(fw.window, fw.content, content);
        return;
    }
    // Decided when the window is created; updates of an existing window return above and leave it
    // alone.
    fw.overrideRedirect = (f.fcf & FCF_TITLEBAR) == 0;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = fw.overrideRedirect ? True : False;
    attributes.background_pixmap = content;
    attributes.border_pixel = 0;
    attributes.event_mask = VisibilityChangeMask | StructureNotifyMask;
    fw.window = x->XCreateWindow(s_.dpy, s_.root, left, top, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 0, s_.depth, InputOutput, s_.visual,
                                 CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask,
                                 &attributes);
    fw.content = content;
    drawing_.setNames(fw.window, title);
    drawing_.setCommonProperties(
        fw.window, fw.overrideRedirect ? s_.netWmTypeSplash : s_.netWmTypeNormal, false);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = left;
    size.y = top;
    size.width = w;
    size.height = h;
    x->XSetWMNormalHints(s_.dpy, fw.window, &size);
    // Mapped last, so that the window manager finds the names, type and position hints already in
    // place.
    x->XMapRaised(s_.dpy, fw.window);
}

void Frames::freeWindow(FrameWindow& fw) {
    if (fw.window != 0) {
        s_.x->XDestroyWindow(s_.dpy, fw.window);
        // The zero makes a second call harmless and tells place to create a new window for this
        // entry.
        fw.window = 0;
    }
    if (fw.content != 0) {
        s_.x->XFreePixmap(s_.dpy, fw.content);
        fw.content = 0;
    }
}

void Frames::remove(HWND hwnd) {
    auto found = frames_.find(hwnd);
    if (found != frames_.end()) {
        freeWindow(found->second);
        frames_.erase(found);
    }
}

void Frames::visibility(const XVisibilityEvent& event) {
    for (auto& [hwnd, fw] : frames_) {
        // A raise already pending keeps its time; further events don't push it back.
        if (fw.window == event.window && fw.overrideRedirect &&
            event.state != VisibilityUnobscured && !fw.raiseDue) {
            // At least 250 ms lie between raises: if the last was 100 ms ago, this one is due in
            // 150 ms, and after a longer gap at once.
            fw.raiseDue = std::max(Clock::now(), fw.lastRaise + std::chrono::milliseconds(250));
        }
    }
}

// Covered frames are raised again at most a few times a second, so that two windows that
// both want to be on top do not fight at full speed.
void Frames::raiseDue() {
    Clock::time_point now = Clock::now();
    for (auto& [hwnd, fw] : frames_) {
        if (fw.raiseDue && *fw.raiseDue <= now) {
            s_.x->XRaiseWindow(s_.dpy, fw.window);
            fw.lastRaise = now;
            fw.raiseDue.reset();
        }
    }
}

int Frames::nextRaiseTimeout() const {
    int timeout = -1;
    Clock::time_point now = Clock::now();
    for (const auto& [hwnd, fw] : frames_) {
        if (fw.raiseDue) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(*fw.raiseDue - now, Clock::duration::zero()));
            // The cast cuts off fractions, so 3.7 ms left gives 4. Without the + 1 the thread
            // would wake just before the deadline and find nothing due.
            int ms = static_cast<int>(wait.count()) + 1;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
    }
    return timeout;
}

void Frames::release(bool alive) {
    if (alive) {
        for (auto& [hwnd, fw] : frames_) {
            freeWindow(fw);
        }
    }
    frames_.clear();
}

}  // namespace host::x11
