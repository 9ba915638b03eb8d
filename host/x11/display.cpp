// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/display.h"

#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/x11/connection.h"
#include "host/x11/drawing.h"
#include "host/x11/frames.h"
#include "host/x11/message_box.h"

#include <atomic>
#include <new>
#include <optional>

namespace host::x11 {
namespace {

using posix::allocating;
using posix::ShownFrame;

// The parts joined: the connection's thread hands frame requests to the frames, boxes and
// their events to the message boxes.
class X11Display final : public posix::Display, private ConnectionUser {
  public:
    X11Display()
        : connection_(*this),
          drawing_(connection_.server()),
          frames_(connection_.server(), drawing_),
          boxes_(connection_, drawing_) {}

    // ---- Called on any thread --------------------------------------------------------

    bool use(const char* name, std::string& why) { return connection_.use(name, why); }

    // Returns as soon as the request is queued. The display thread later brings it back through
    // frameRequest, so a failure there can't be reported to this caller.
    void showFrame(const ShownFrame& frame) override {
        connection_.post(Request::Kind::Show, frame);
    }
    void changeFrame(const ShownFrame& frame) override {
        connection_.post(Request::Kind::Change, frame);
    }
    void hideFrame(HWND hwnd) override {
        // Only the handle is filled in, because frameRequest passes nothing else of a Hide on to
        // Frames::remove.
        ShownFrame frame;
        frame.hwnd = hwnd;
        connection_.post(Request::Kind::Hide, frame);
    }

    // Where the box can't be shown (no memory, the server gone) the console shows it.
    ULONG messageBox(const char* title, const char* text, ULONG style) override {
        std::optional<ULONG> answer = allocating(std::optional<ULONG>(), [&] {
            // The request can live on this stack frame because ask doesn't return until the
            // display thread is done with it.
            Request request;
            request.kind = Request::Kind::Box;
            request.title = title != nullptr ? title : "Error";
            request.text = text != nullptr ? text : "";
            request.style = style;
            if (connection_.ask(request)) {
                return std::optional<ULONG>(request.result);
            }
            posix::noteConsoleFallback(request.why);
            return std::optional<ULONG>();
        });
        // The console gets the caller's own pointers, nulls included, not the defaults put into
        // the request above.
        return answer ? *answer : posix::consoleDisplay().messageBox(title, text, style);
    }

    bool screenSize(LONG& cx, LONG& cy) override { return connection_.screenSize(cx, cy); }

    Connection& connection() { return connection_; }

  private:
    // ---- The display thread ----------------------------------------------------------

    void frameRequest(const Request& request) override {
        if (request.kind == Request::Kind::Hide) {
            frames_.remove(request.frame.hwnd);
        } else {
            // The last argument tells a Change from a Show: a Change for a window that was never
            // shown is ignored, a Show creates it.
            frames_.place(request.frame, request.screenHeight,
                          request.kind == Request::Kind::Change);
        }
    }

    bool openBox(Request* request) override { return boxes_.open(request); }

    void event(XEvent& event) override {
        // Visibility matters to frames alone. Everything else goes to the boxes, so they also see
        // the structure events that frame windows select.
        if (event.type == VisibilityNotify) {
            frames_.visibility(event.xvisibility);
        } else {
            boxes_.event(event);
        }
    }

    void runTimers() override { frames_.raiseDue(); }
    int nextTimeout() override { return frames_.nextRaiseTimeout(); }

    void release(const std::string& why, bool alive) override {
        // The boxes and frames go before the drawing, whose fonts and colours they share.
        boxes_.release(why, alive);
        frames_.release(alive);
        drawing_.release(alive);
    }

    // The order of these members is the order of construction: drawing_ and frames_ keep or take a
    // reference to connection_'s server, and boxes_ needs both connection_ and drawing_.
    Connection connection_;
    Drawing drawing_;
    Frames frames_;
    MessageBoxes boxes_;
};

// Never destroyed: the display thread runs until the process ends.
X11Display& theDisplay() {
    // Placement new into static storage means no destructor is registered for exit. The static
    // pointer makes the construction happen once, even when two threads arrive together.
    alignas(X11Display) static unsigned char storage[sizeof(X11Display)];
    static X11Display* made = new (storage) X11Display();
    return *made;
}

std::atomic<bool> everUsed{false};

}  // namespace

posix::Display* display(const char* name, std::string& why) {
    // Set before connecting, so it records the attempt and not its success; x11Sync reads it to
    // avoid building a display just to sync it.
    everUsed = true;
    X11Display& d = theDisplay();
    return d.use(name, why) ? &d : nullptr;
}

}  // namespace host::x11

namespace host::posix {

void TestHelper::setX11LibraryNames(const x11::LibraryNames* names) {
    x11::theDisplay().connection().setNames(names);
}

bool TestHelper::x11Sync() {
    return x11::everUsed && x11::theDisplay().connection().sync();
}

}  // namespace host::posix
