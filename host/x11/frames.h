// The frames the x11 display shows, on the display thread. A frame's content is drawn into a
// pixmap that is the window's background, so the X server itself repaints every exposed
// part at once, also while the program's threads are busy or blocked; it is drawn anew when
// the frame changes. A frame without a title bar is an override-redirect window with a thin
// border drawn inside it, raised again when another window covers it, and takes no input.
// Frame positions are the program's, with the origin at the bottom left of the screen it
// was told of (WinQuerySysValue).
#pragma once

// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/drawing.h"

#include <chrono>
#include <map>
#include <optional>

namespace host::x11 {

class Frames {
  public:
    Frames(const Server& server, Drawing& drawing) : s_(server), drawing_(drawing) {}

    // Shows the frame, or moves, resizes and redraws it when it is shown already; with
    // `onlyShown`, a frame not shown yet is left alone.
    void place(const posix::ShownFrame& frame, LONG screenHeight, bool onlyShown);
    void remove(HWND hwnd);
    // A frame of ours that is covered is raised again soon.
    void visibility(const XVisibilityEvent& event);
    void raiseDue();
    // Until the next raise is due, in milliseconds; -1 for none.
    int nextRaiseTimeout() const;
    void release(bool alive);

  private:
    using Clock = std::chrono::steady_clock;

    struct FrameWindow {
        posix::ShownFrame frame;
        LONG screenHeight = 0;
        ::Window window = 0;
        Pixmap content = 0;
        bool overrideRedirect = true;
        std::optional<Clock::time_point> raiseDue;
        Clock::time_point lastRaise{};
    };

    Pixmap render(const posix::ShownFrame& f);
    void freeWindow(FrameWindow& fw);

    const Server& s_;
    Drawing& drawing_;
    std::map<HWND, FrameWindow> frames_;
};

}  // namespace host::x11
