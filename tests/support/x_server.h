// A private X server for tests of the x11 display, and what a test does with it: find the
// windows that appear, read their pixels and properties, press keys and buttons (XTest) and
// close a window as a window manager would. Header-only, so that only the test binaries that
// include it link libX11 and libXtst (test_support stays free of X).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

// Xvfb with one screen of width x height at 24 bits on a display number that it picks
// itself (-displayfd: free, and known only once the server is ready). Stopped at the end.
class XServer {
  public:
    XServer(int width, int height) {
        static bool threads = XInitThreads() != 0;  // the host's display thread uses Xlib too
        (void)threads;
        // A window that goes while the test looks at it is no reason to end the test
        // process (Xlib's own handler exits).
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/bin/sh", "-c",
            // -terminate: the server ends with its last client, also when a test dies.
            "exec Xvfb -displayfd 1 -screen 0 " + screen +
                " -nolisten tcp -terminate 2>/dev/null"});
        std::optional<std::string> number = server_->readLine();
        if (!number || number->empty()) {
            return;
        }
        name_ = ":" + *number;
        connection_ = XOpenDisplay(name_.c_str());
        if (connection_ != nullptr) {
            // Every window that appears is reported to the test.
            XSelectInput(connection_, DefaultRootWindow(connection_), SubstructureNotifyMask);
            XSync(connection_, False);
        }
    }
    ~XServer() { stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return connection_ != nullptr; }
    const std::string& name() const { return name_; }
    ::Display* connection() const { return connection_; }
    int width() const { return DisplayWidth(connection_, DefaultScreen(connection_)); }
    int height() const { return DisplayHeight(connection_, DefaultScreen(connection_)); }

    // Ends the server now; its clients lose their connections.
    void stop() {
        if (connection_ != nullptr) {
            XCloseDisplay(connection_);
            connection_ = nullptr;
        }
        if (server_ != nullptr && server_->started()) {
            server_->kill(SIGTERM);
            server_->finish();
        }
        server_.reset();
    }

  private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
    ::Display* connection_ = nullptr;
};

// Names the cases of a test over screen sizes (pairs of width and height) "WIDTHxHEIGHT".
struct ScreenSizeName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
    }
};

inline std::string windowName(::Display* d, Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
        out = name;
        XFree(name);
    }
    return out;
}

// The first mapped top-level window that `wanted` accepts, whether it is there already or
// appears within `timeout`; nullopt when none does.
inline std::optional<Window> waitForWindow(::Display* d, const std::function<bool(Window)>& wanted,
                                           std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MapNotify && wanted(event.xmap.window)) {
                return event.xmap.window;
            }
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<Window> found;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count && !found; i++) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
                    wanted(children[i])) {
                    found = children[i];
                }
            }
            XFree(children);
        }
        if (found) {
            return found;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0)) {
            return std::nullopt;
        }
        pollfd fd = {ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1,
               static_cast<int>(std::min<long>(
                   50, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    }
}

// True once the mapped top-level windows that `wanted` accepts are all gone.
inline bool waitForNoWindow(::Display* d, const std::function<bool(Window)>& wanted,
                            std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitForWindow(d, wanted, std::chrono::milliseconds(0))) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
    return true;
}

inline std::function<bool(Window)> named(::Display* d, const std::string& name) {
    return [d, name](Window w) { return windowName(d, w) == name; };
}

// The window's place and size on the screen and whether a window manager is bypassed.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool overrideRedirect = false;
};

inline Placement placement(::Display* d, Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    Window child = 0;
    Placement p;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child);
    p.width = a.width;
    p.height = a.height;
    p.overrideRedirect = a.override_redirect != 0;
    return p;
}

// A rectangle of the screen as 0xRRGGBB values (the servers here are 24-bit TrueColor).
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
    // Pixels of the rectangle whose every channel is below `limit`.
    int darkIn(int x0, int y0, int x1, int y1, unsigned limit = 0x40) const {
        int n = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                uint32_t c = at(x, y);
                n += ((c >> 16) & 0xFF) < limit && ((c >> 8) & 0xFF) < limit && (c & 0xFF) < limit;
            }
        }
        return n;
    }
    // The smallest rectangle (left, top, right, bottom; right and bottom exclusive) that holds
    // every pixel other than `background` inside a border of `inset` pixels.
    std::optional<std::array<int, 4>> inkBox(uint32_t background, int inset) const {
        std::optional<std::array<int, 4>> box;
        for (int y = inset; y < height - inset; y++) {
            for (int x = inset; x < width - inset; x++) {
                if (at(x, y) == background) {
                    continue;
                }
                if (!box) {
                    box = std::array<int, 4>{x, y, x + 1, y + 1};
                }
                auto& b = *box;
                b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x + 1),
                     std::max(b[3], y + 1)};
            }
        }
        return box;
    }
    int countOf(uint32_t colour, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                n += at(x, y) == colour;
            }
        }
        return n;
    }
};

// What is wrong with a window that shows one line of text in `fg` on `bg` inside a border
// of `border` pixels: the border must differ from the background, a margin of `margin`
// pixels inside it must be background only, and the middle third must hold text. "" when
// all is well.
inline std::string textWindowFaults(const Pixels& p, uint32_t fg, uint32_t bg, int border,
                                    int margin) {
    if (p.width <= 2 * (border + margin) || p.height <= 2 * (border + margin)) {
        return "no picture";
    }
    auto near = [](uint32_t c, uint32_t want) {
        for (int shift : {0, 8, 16}) {
            int a = static_cast<int>((c >> shift) & 0xFF);
            int b = static_cast<int>((want >> shift) & 0xFF);
            if (a - b > 0x40 || b - a > 0x40) {
                return false;
            }
        }
        return true;
    };
    std::string faults;
    for (int i = 0; i < border; i++) {
        for (auto [x, y] : {std::pair{i, p.height / 2},
                            {p.width - 1 - i, p.height / 2},
                            {p.width / 2, i},
                            {p.width / 2, p.height - 1 - i}}) {
            if (p.at(x, y) == bg) {
                faults += "no border at " + std::to_string(x) + "," + std::to_string(y) + "; ";
            }
        }
    }
    int inside = 0;
    int background = 0;
    for (int y = border; y < p.height - border; y++) {
        for (int x = border; x < p.width - border; x++) {
            inside++;
            background += p.at(x, y) == bg;
            bool nearEdge = x < border + margin || x >= p.width - border - margin ||
                            y < border + margin || y >= p.height - border - margin;
            if (nearEdge && p.at(x, y) != bg) {
                faults += "not background near the edge at " + std::to_string(x) + "," +
                          std::to_string(y) + "; ";
                x = p.width;  // one fault a row is enough
            }
        }
    }
    if (background * 10 < inside * 8) {
        faults += "less than 80% background; ";
    }
    int text = 0;
    for (int y = border; y < p.height - border; y++) {
        for (int x = p.width / 3; x < 2 * p.width / 3; x++) {
            text += near(p.at(x, y), fg);
        }
    }
    if (text < 20) {
        faults += "only " + std::to_string(text) + " text pixels in the middle third; ";
    }
    return faults;
}

inline Pixels grab(::Display* d, int x, int y, int width, int height) {
    Pixels p;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return p;
    }
    p.width = width;
    p.height = height;
    p.rgb.resize(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; row++) {
        for (int col = 0; col < width; col++) {
            p.rgb[static_cast<size_t>(row) * width + col] =
                static_cast<uint32_t>(XGetPixel(image, col, row) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    return p;
}

inline bool waitForFocus(::Display* d, Window w, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == w) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
}

// A key pressed and released on the keyboard, with Shift held when asked.
inline void pressKey(::Display* d, KeySym key, bool shift = false) {
    KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) {
        XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    }
    KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) {
        XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    }
    XSync(d, False);
}

// The first mouse button pressed and released at a point of the screen.
inline void click(::Display* d, int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

// What a window manager sends when the person closes the window.
inline void closeAsWindowManager(::Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
    XSync(d, False);
}

}  // namespace testsupport
