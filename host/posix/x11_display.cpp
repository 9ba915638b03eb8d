/*
 * Shows the program's frames and message boxes on an X server, with one detached thread that makes
 * the Xlib calls. Callers on other threads build a Request, queue it under mutex_ and write a byte
 * to a pipe; the thread wakes from poll, works the queue off in order, handles X events and sleeps
 * again. Frame changes are posted without waiting, while connecting, syncing and message boxes
 * block the caller until answer() marks the request done. x11Display() has to succeed before
 * frames are shown, as requests posted without a connection are dropped. When the connection is
 * lost, open boxes are answered as failed and messageBox() goes on to the console.
 */
#include "host/posix/x11_display.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/x11_library.h"

namespace host::posix {
namespace {

using Clock = std::chrono::steady_clock;

// The parts of a message box style, and of a static control's style.
constexpr ULONG MB_BUTTONS_PART = 0x000F;
constexpr ULONG MB_ICON_PART = 0x00F0;
// Shifted right by 8 this is the index of the default button: 0x0100 gives 1, the second button
// from the left.
constexpr ULONG MB_DEFBUTTON_PART = 0x0F00;
constexpr ULONG SS_KIND_PART = 0x007F;

// The system's colours where a window sets none: dialog grey, black text.
constexpr ULONG DIALOG_GREY = 0xCCCCCC;
// SHADOW and HIGHLIGHT are the two sides of a bevel; swapping them is what makes a button look
// pressed.
constexpr ULONG SHADOW = 0x808080;
constexpr ULONG HIGHLIGHT = 0xFFFFFF;
constexpr ULONG BLACK = 0x000000;
// Points are pixels at the system's 96 dots per inch, as the program's coordinates are.
constexpr double PIXELS_PER_POINT = 96.0 / 72.0;

// The defaults are the dialog font, so a default-constructed FontSpec can be used as it is. 9
// points become 9 * 96 / 72 = 12 pixels when font() opens it.
struct FontSpec {
    double points = 9;
    std::string family = "WarpSans";
    bool bold = false;
    bool italic = false;
};

// True when text ends in a blank and then the word, whatever the case. The blank is required, so a
// face named just "Bold" keeps its name and is not taken for a style.
bool endsWithWord(const std::string& text, const char* word) {
    size_t n = std::strlen(word);
    return text.size() > n && text[text.size() - n - 1] == ' ' &&
           strcasecmp(text.c_str() + text.size() - n, word) == 0;
}

// "9.WarpSans Bold": points, a dot, the face name, whose trailing Bold and Italic are the
// style. Anything else is the fallback.
FontSpec parseFontName(const std::optional<std::string>& name, const FontSpec& fallback) {
    if (!name) {
        return fallback;
    }
    const std::string& text = *name;
    size_t dot = text.find('.');
    // One to three digits have to stand before the dot and at least one character after it.
    // "12.Helv" passes with dot at 2; ".Helv", "12." and "1234.Helv" give the fallback.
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
    // Zero points, as in "0.Helv", would ask for a font without a size.
    if (points == 0) {
        return fallback;
    }
    FontSpec spec;
    spec.points = points;
    spec.family = text.substr(dot + 1);
    // The style words come off the end one at a time, in either order. "WarpSans Bold Italic"
    // loses 7 characters for the blank and Italic, then 5 for the blank and Bold, and leaves
    // "WarpSans" with both flags set.
    for (;;) {
        if (endsWithWord(spec.family, "Bold")) {
            spec.bold = true;
            spec.family.resize(spec.family.size() - 5);
        } else if (endsWithWord(spec.family, "Italic")) {
            spec.italic = true;
            spec.family.resize(spec.family.size() - 7);
        } else {
            break;
        }
    }
    return spec;
}

// Walks the text sequence by sequence: the lead byte gives the length, and each byte after it must
// have the form 10xxxxxx. Empty text is valid.
bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The number of leading one bits tells the length: 0xC3 >> 5 is 0x6, so two bytes; 0xF0 >>
        // 3 is 0x1E, so four. A continuation byte such as 0xA9 matches none of them and gives 0.
        size_t length = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII. The length check against the end
        // also keeps the loop below inside the text when the last sequence is cut short.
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

// The program's bytes as UTF-8 for Xft: UTF-8 as it is (native paths on this host are),
// anything else read as Latin-1. Control characters other than line feeds become blanks.
std::string displayText(const std::string& bytes, bool keepLineFeeds) {
    std::string out;
    // Decided once for the whole text: a single byte that does not fit makes all of it Latin-1, so
    // the two readings are not mixed within a string.
    bool utf8 = validUtf8(bytes);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n' && keepLineFeeds) {
            out += '\n';
        } else if (c == '\r' && keepLineFeeds) {
            // The carriage return is dropped so that CR LF makes one line break. Without
            // keepLineFeeds both characters turn into blanks further down.
            continue;
        } else if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c < 0x80 || utf8) {
            out += ch;
        } else {
            // Latin-1 codes are the first 256 Unicode code points, so two bytes are enough: 0xE9
            // becomes 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The length of the UTF-8 sequence that starts with `lead`.
size_t sequenceLength(unsigned char lead) {
    // The result is at least 1 even for a stray continuation byte, so a loop that advances by it,
    // as in wrap(), comes to an end.
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// One button of a box. Its area is in the window's own coordinates; openBox() computes it,
// renderBox() draws there and buttonAt() tests clicks against it, so what is seen and what reacts
// agree.
struct Button {
    ULONG id = MBID_OK;
    const char* label = "OK";
    XRectangle area{};
};

// Only the first `count` ids are used; the rest are filled up with 0.
struct ButtonSet {
    ULONG ids[3];
    int count;
};

// The buttons of each MB_* button style, left to right.
ButtonSet buttonSet(ULONG style) {
    // Only the low four bits choose the buttons. A style of 0x0104 gives Yes and No here, and
    // openBox() makes No the default from the 1 in its third digit.
    switch (style & MB_BUTTONS_PART) {
        case 1:
            return {{MBID_OK, MBID_CANCEL, 0}, 2};
        case 2:
            return {{MBID_RETRY, MBID_CANCEL, 0}, 2};
        case 3:
            return {{MBID_ABORT, MBID_RETRY, MBID_IGNORE}, 3};
        case 4:
            return {{MBID_YES, MBID_NO, 0}, 2};
        case 5:
            return {{MBID_YES, MBID_NO, MBID_CANCEL}, 3};
        case 6:
            return {{MBID_CANCEL, 0, 0}, 1};
        case 7:
            return {{MBID_ENTER, 0, 0}, 1};
        case 8:
            return {{MBID_ENTER, MBID_CANCEL, 0}, 2};
        // Style 0 and the values 9 to 15 get a single OK button, so a box has at least one button
        // to close it with.
        default:
            return {{MBID_OK, 0, 0}, 1};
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

// What Escape and the window manager's close mean: Cancel, or the one button of a box
// that only informs; 0 when the person has to choose.
ULONG escapeAnswer(const ButtonSet& set) {
    // Cancel wins wherever it stands among the buttons, so it is looked for before the
    // single-button case.
    for (int i = 0; i < set.count; i++) {
        if (set.ids[i] == MBID_CANCEL) {
            return MBID_CANCEL;
        }
    }
    if (set.count == 1) {
        return set.ids[0];
    }
    // Yes/No and Abort/Retry/Ignore end here. handleKey() and handleEvent() take the 0 as a sign
    // to leave the box open.
    return 0;
}

// What a caller hands to the display thread; `kind` says which of the fields count. A waited
// request lives on the caller's stack and is gone soon after `done` is set. One that is not waited
// for is on the heap and answer() deletes it.
struct Request {
    enum class Kind { Connect, Show, Change, Hide, Box, Sync } kind;
    // Connect
    std::string name;
    // The value of generation_ when `names` was copied. connect() compares it to tell whether the
    // libraries have to be loaded again.
    unsigned generation = 0;
    X11LibraryNames names;
    // Show, Change, Hide
    ShownFrame frame;
    // The height from which placeFrame() turns the frame's bottom-left coordinates into X's.
    LONG screenHeight = 0;
    // Box
    std::string title;
    std::string text;
    ULONG style = 0;
    // The answer to a request that its caller waits for.
    bool waited = false;
    // Set under mutex_ as the last of the answer's fields; ask() waits for it.
    bool done = false;
    bool ok = false;
    ULONG result = 0;
    // The reason for a failure, filled in before the answer, since the request may not exist any
    // more afterwards.
    std::string why;
};

// A frame that the display shows.
struct FrameWindow {
    // The last state posted for the frame. `window` is 0 while the frame has no visible size,
    // though the entry stays in frames_.
    ShownFrame frame;
    LONG screenHeight = 0;
    ::Window window = 0;
    // Serves as the window's background, so the server repaints uncovered parts from it and no
    // Expose events are needed.
    Pixmap content = 0;
    // Fixed when the window is created. Such a window is outside the window manager's control, so
    // the display itself has to bring it back to the front.
    bool overrideRedirect = true;
    // Empty when no raise is pending; otherwise the time at which raiseDueFrames() brings the
    // window up.
    std::optional<Clock::time_point> raiseDue;
    Clock::time_point lastRaise{};
};

// A message box on the screen. boxes_ holds it by plain pointer from openBox() until closeBox() or
// closeConnection() deletes it; the request belongs to the caller waiting in ask().
struct BoxWindow {
    Request* request = nullptr;
    ::Window window = 0;
    Pixmap content = 0;
    int width = 0;
    int height = 0;
    std::string title;
    std::vector<std::string> lines;
    // One of the four MB_* icon values that drawIcon() knows, or 0 for a box without an icon.
    ULONG icon = 0;
    std::vector<Button> buttons;
    // An index into `buttons` that is kept in range, since Enter uses it without a check.
    int focus = 0;
    // The button on which the mouse went down and has not come up yet; -1 for none.
    int pressed = -1;
    ULONG escape = 0;
};

class X11Display;
// Xlib passes an I/O error handler nothing but the connection, so onIOError() finds the object
// through this pointer.
X11Display* theDisplay = nullptr;  // set once before the display thread starts

// The public methods run on the callers' threads and touch only what mutex_ guards. Methods from
// run() on belong to the display thread, which uses x_, dpy_ and the caches without a lock. mutex_
// is not recursive, so answer(), why() and fail() must be called without it.
class X11Display : public Display {
  public:
    // ---- Called on any thread --------------------------------------------------------

    bool use(const char* name, std::string& why) {
        {
            // The outcome of the last attempt is remembered for its name and generation, failures
            // too, so asking again for a display that could not be opened returns at once with the
            // same reason.
            std::unique_lock<std::mutex> lock(mutex_);
            if (attempted_ && name_ == name && connectedGeneration_ == generation_) {
                if (!connected_) {
                    why = why_;
                }
                return connected_;
            }
        }
        Request request;
        request.kind = Request::Kind::Connect;
        request.name = name;
        {
            // Both are copied under one lock so that the generation belongs to exactly these
            // names.
            std::lock_guard<std::mutex> lock(mutex_);
            request.generation = generation_;
            request.names = names_;
        }
        if (!ask(request)) {
            why = request.why;
            return false;
        }
        return true;
    }

    // Show creates the window when the handle is new, while Change is ignored for a handle that
    // was never shown.
    void showFrame(const ShownFrame& frame) override { post(Request::Kind::Show, frame); }
    void changeFrame(const ShownFrame& frame) { post(Request::Kind::Change, frame); }
    void hideFrame(HWND hwnd) {
        ShownFrame frame;
        frame.hwnd = hwnd;
        post(Request::Kind::Hide, frame);
    }

    // Where the box can't be shown (no memory, the server gone) the console shows it.
    ULONG messageBox(const char* title, const char* text, ULONG style) override {
        // An empty answer stands for every way of failing: no memory for the request, no thread,
        // no connection, or one lost while the box was open.
        std::optional<ULONG> answer = allocating(std::optional<ULONG>(), [&] {
            Request request;
            request.kind = Request::Kind::Box;
            request.title = title != nullptr ? title : "Error";
            request.text = text != nullptr ? text : "";
            request.style = style;
            if (ask(request)) {
                return std::optional<ULONG>(request.result);
            }
            noteConsoleFallback(request.why);
            return std::optional<ULONG>();
        });
        // By now ask() has returned and mutex_ is free, so other threads can go on while the
        // console box waits.
        return answer ? *answer : consoleDisplay().messageBox(title, text, style);
    }

    // Copies what connect() stored, without asking the server. cx and cy stay untouched when there
    // is no connection.
    bool screenSize(LONG& cx, LONG& cy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) {
            return false;
        }
        cx = screenWidth_;
        cy = screenHeight_;
        return true;
    }

    // The queue is worked off in order, so when this returns true, the frames posted before it
    // have been handled and XSync has seen the server process them.
    bool sync() {
        Request request;
        request.kind = Request::Kind::Sync;
        return ask(request);
    }

    // The new generation makes the remembered outcome stale, so the next use() loads the libraries
    // and connects again. An open connection stays as it is until then. Null brings back the
    // default names.
    void setNames(const X11LibraryNames* names) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_ = names != nullptr ? *names : X11LibraryNames();
        ++generation_;
    }

    bool started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadStarted_;
    }

  private:
    // Hands a request to the display thread and waits for its answer.
    bool ask(Request& request) {
        // Has to be set before the request is queued: answer() deletes a request that is not
        // waited for, and this one is on the caller's stack.
        request.waited = true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!enqueue(&request, lock)) {
            return false;
        }
        // The wait gives up mutex_, which lets the display thread take the queue. All callers
        // share this one condition variable, so each checks its own request.
        answered_.wait(lock, [&] { return request.done; });
        return request.ok;
    }

    // Without waiting; the display thread frees the request. Without memory the window
    // just does not change.
    void post(Request::Kind kind, const ShownFrame& frame) {
        LONG cx = 0;
        LONG cy = 0;
        // A height that screenSetting supplies takes precedence over the server's real one when y
        // is turned around; the width is not needed for that.
        bool told = screenSetting(cx, cy);
        std::unique_ptr<Request> request(new (std::nothrow) Request());
        if (request == nullptr) {
            return;
        }
        allocating([&] {
            request->kind = kind;
            request->frame = frame;
            std::unique_lock<std::mutex> lock(mutex_);
            // Nothing is kept for later: a frame posted without a connection does not appear when
            // one is opened afterwards.
            if (!connected_) {
                return;
            }
            // Positions are on the screen the program was told of.
            request->screenHeight = told ? cy : screenHeight_;
            // Once it is queued, answer() frees the request on the display thread; until then the
            // unique_ptr does, also when memory runs out in between.
            if (enqueue(request.get(), lock)) {
                request.release();
            }
        });
    }

    // The unnamed lock is there to make callers hold mutex_, which guards the queue and the
    // starting of the thread. On false the request is not in the queue and still belongs to the
    // caller.
    bool enqueue(Request* request, std::unique_lock<std::mutex>&) {
        if (!threadStarted_ && !startThread(request->why)) {
            return false;
        }
        if (!allocating([&] { queue_.push_back(request); })) {
            request->why = "not enough memory for the x11 display";
            return false;
        }
        // The display thread may be asleep in poll, which sees the pipe but not the queue. The
        // pipe does not block, so this can be done with mutex_ held.
        char wake = 1;
        ssize_t ignored = ::write(wakeWrite_, &wake, 1);  // a full pipe is awake already
        (void)ignored;
        return true;
    }

    bool startThread(std::string& why) {
        int fds[2];
        // Non-blocking for both ends: the writer must not stall with the lock held, and the loop
        // that empties the pipe in run() has to end once it is empty. Close-on-exec keeps the pipe
        // out of started children.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            why = std::string("can't start the x11 display (") + std::strerror(errno) + ")";
            return false;
        }
        // Every signal blocked: the display thread takes none of the process's signals, and
        // a write to a broken connection gives EPIPE instead of ending the process.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        // A new thread inherits the mask of the one that creates it, so the mask is set before and
        // put back right after, whether or not the thread could be made.
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        bool started = false;
        try {
            std::thread thread([this] { run(); });
            thread.detach();  // lives as long as the process, like the connection
            started = true;
        } catch (const std::system_error&) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (!started) {
            ::close(fds[0]);
            ::close(fds[1]);
            why = "can't start the x11 display's thread";
            return false;
        }
        // mutex_ is still held here and run() has to take it before it does anything else, so the
        // new thread finds both ends of the pipe set.
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        threadStarted_ = true;
        return true;
    }

    void answer(Request* request, bool ok, ULONG result = 0) {
        // Nobody waits for a posted request, so this is where its life ends.
        if (!request->waited) {
            delete request;
            return;
        }
        // As soon as the lock is released the caller may return and its Request is gone, so
        // callers of answer() must not touch a waited request afterwards.
        std::lock_guard<std::mutex> lock(mutex_);
        request->ok = ok;
        request->result = result;
        request->done = true;
        // Several threads may be waiting for different requests; waking just one could pick the
        // wrong one.
        answered_.notify_all();
    }

    // ---- The display thread ----------------------------------------------------------

    void run() {
        for (;;) {
            std::deque<Request*> requests;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The queue is swapped out so that the work runs without mutex_: connecting and
                // answering take it themselves, and callers can go on queueing meanwhile.
                requests.swap(queue_);
            }
            for (Request* request : requests) {
                handle(request);
            }
            // Comes before the events are read, so a raise that falls due while the thread slept
            // is done as soon as it wakes.
            raiseDueFrames();
            // XPending flushes what was drawn and reads what has come; only once it found
            // nothing may the thread sleep: any other Xlib call that reads (XFlush among
            // them) can leave events in Xlib's queue that poll would not see.
            if (dpy_ != nullptr && !lost_) {
                // XPending can itself run into the broken connection and set lost_ through
                // onIOError(), so the flag is looked at again on each turn.
                while (!lost_ && x_->XPending(dpy_) > 0) {
                    XEvent event;
                    x_->XNextEvent(dpy_, &event);
                    // When the connection broke inside XNextEvent, there is no event to handle.
                    if (!lost_) {
                        allocating([&] { handleEvent(event); });  // else the event is lost
                    }
                }
            }
            // onIOError() only leaves a flag; the cleaning up waits until no Xlib call is on the
            // stack any more.
            if (lost_ && dpy_ != nullptr) {
                allocating([&] { loseConnection(); });
            }
            // Computed after the events, because a VisibilityNotify among them may just have set a
            // time.
            int timeout = nextRaiseTimeout();
            // poll skips an entry with a negative descriptor, so without a connection the thread
            // simply waits for the pipe.
            pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {-1, POLLIN, 0}};
            if (dpy_ != nullptr && !lost_) {
                fds[1].fd = ConnectionNumber(dpy_);
            }
            ::poll(fds, 2, timeout);
            // The pipe is emptied before the queue is taken at the top of the loop. A request
            // queued in between is found there, and one queued later leaves a byte that ends the
            // next poll at once.
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
    }

    // Every request is answered once: by the work, or as failed when memory ran out first.
    void handle(Request* request) {
        // For this to hold, work() must not allocate after it has answered: a failure then would
        // answer a second time, with a request that may already be gone.
        if (!allocating([&] { work(request); })) {
            allocating([&] { request->why = "not enough memory for the x11 display"; });
            answer(request, false);
        }
    }

    void work(Request* request) {
        switch (request->kind) {
            case Request::Kind::Connect:
                answer(request, connect(*request));
                return;
            case Request::Kind::Sync:
                if (dpy_ != nullptr && !lost_) {
                    x_->XSync(dpy_, False);
                }
                // Looked at again after XSync, since waiting for the server is a likely moment to
                // notice that it went away.
                answer(request, dpy_ != nullptr && !lost_);
                return;
            case Request::Kind::Show:
            // placeFrame() tells the two apart by the kind. The answer below is for freeing the
            // request, as nobody waits for it.
            case Request::Kind::Change:
                if (dpy_ != nullptr && !lost_) {
                    placeFrame(*request);
                }
                answer(request, true);
                return;
            case Request::Kind::Hide:
                if (dpy_ != nullptr && !lost_) {
                    removeFrame(request->frame.hwnd);
                }
                answer(request, true);
                return;
            case Request::Kind::Box:
                // After a successful openBox() the request stays unanswered, and its caller
                // blocked, until closeBox() or closeConnection() answers it.
                if (dpy_ == nullptr || lost_ || !openBox(request)) {
                    request->why = why();
                    answer(request, false);
                }
                return;  // answered when the person closes it
        }
    }

    std::string why() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !why_.empty() ? why_ : "the x11 display can't show the message box";
    }

    // Stores a failed attempt with its name and generation, which is what lets use() repeat the
    // reason without trying again.
    void fail(const std::string& why, unsigned generation, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        attempted_ = true;
        connected_ = false;
        name_ = name;
        connectedGeneration_ = generation;
        why_ = why;
    }

    bool connect(Request& request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (attempted_ && name_ == request.name && connectedGeneration_ == request.generation) {
                request.why = why_;
                return connected_;  // asked twice at once
            }
        }
        // Done before the function table is replaced, since closing still goes through the old x_.
        closeConnection("the X display changed");
        // The table is kept from one display to the next while the names stay the same. A load
        // that failed left x_ null and is tried again.
        if (libraryGeneration_ != request.generation || x_ == nullptr) {
            std::string why;
            delete x_;  // only a table of functions: the libraries stay loaded
            x_ = loadX11Library(request.names, why);
            libraryGeneration_ = request.generation;
            if (x_ == nullptr) {
                libraryWhy_ = why;
            } else {
                // Process-wide, and only ever called on this thread: errors of requests
                // about windows that went meanwhile are no reason to end the process.
                x_->XSetErrorHandler(onError);
                x_->XSetIOErrorHandler(onIOError);
            }
        }
        if (x_ == nullptr) {
            request.why = libraryWhy_;
            fail(request.why, request.generation, request.name);
            return false;
        }
        dpy_ = x_->XOpenDisplay(request.name.c_str());
        if (dpy_ == nullptr) {
            request.why = "X display \"" + request.name + "\" can't be opened";
            fail(request.why, request.generation, request.name);
            return false;
        }
        // Cleared before the first requests on the new connection, which may set it again; the
        // result is read further down.
        lost_ = false;
        // Close-on-exec, so that children the process starts do not hold the connection open.
        int fd = ConnectionNumber(dpy_);
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        // Not every libX11 has this function, in which case the pointer is null. With it, Xlib
        // calls the given handler after an I/O error instead of ending the process.
        if (x_->XSetIOErrorExitHandler != nullptr) {
            x_->XSetIOErrorExitHandler(dpy_, onIOErrorExit, nullptr);
        }
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        visual_ = DefaultVisual(dpy_, screen_);
        colormap_ = DefaultColormap(dpy_, screen_);
        // Pixmaps are made with this same depth, because a window's background pixmap has to match
        // the window.
        depth_ = DefaultDepth(dpy_, screen_);
        const std::pair<Atom*, const char*> atoms[] = {
            {&wmProtocols_, "WM_PROTOCOLS"},
            {&wmDelete_, "WM_DELETE_WINDOW"},
            {&netWmName_, "_NET_WM_NAME"},
            {&utf8String_, "UTF8_STRING"},
            {&netWmType_, "_NET_WM_WINDOW_TYPE"},
            {&netWmTypeSplash_, "_NET_WM_WINDOW_TYPE_SPLASH"},
            {&netWmTypeNormal_, "_NET_WM_WINDOW_TYPE_NORMAL"},
            {&netWmTypeDialog_, "_NET_WM_WINDOW_TYPE_DIALOG"},
            {&netWmPid_, "_NET_WM_PID"}};
        // False has the server create an atom that does not exist yet, so no atom is missing for
        // lack of a window manager.
        for (auto [atom, name] : atoms) {
            *atom = x_->XInternAtom(dpy_, name, False);
        }
        // Taken only after the exchanges with the server, so no other thread waits for them; the
        // whole outcome then becomes visible at once.
        std::lock_guard<std::mutex> lock(mutex_);
        attempted_ = true;
        connected_ = !lost_;
        name_ = request.name;
        connectedGeneration_ = request.generation;
        why_ = lost_ ? "lost the connection to X display \"" + request.name + "\"" : "";
        // Keeps the size within 1 to 32767, the largest value of a signed 16-bit X coordinate.
        screenWidth_ = std::clamp<LONG>(DisplayWidth(dpy_, screen_), 1, 32767);
        screenHeight_ = std::clamp<LONG>(DisplayHeight(dpy_, screen_), 1, 32767);
        request.why = why_;
        return connected_;
    }

    // Before another display is opened, or when the server went: the windows and resources
    // go with the connection, and a box still open is answered with `why`.
    void closeConnection(const std::string& why) {
        if (dpy_ == nullptr) {
            return;
        }
        // On a lost connection only the bookkeeping is dropped; the calls that need the server are
        // skipped.
        bool alive = !lost_;
        for (BoxWindow* box : boxes_) {
            // The reason goes in before the answer, since the waiting caller may destroy the
            // request right after it.
            box->request->why = why;
            answer(box->request, false);
            if (alive) {
                freeBox(*box);
            }
            delete box;
        }
        boxes_.clear();
        if (alive) {
            for (auto& [hwnd, frame] : frames_) {
                freeFrame(frame);
            }
            for (auto& [key, font] : fonts_) {
                // fonts_ also remembers fonts that could not be had, as null.
                if (font != nullptr) {
                    x_->XftFontClose(dpy_, font);
                }
            }
            for (auto& [rgb, colour] : xftColours_) {
                x_->XftColorFree(dpy_, visual_, colormap_, &colour);
            }
            x_->XCloseDisplay(dpy_);  // a lost one is left alone: Xlib can't talk to it
        }
        frames_.clear();
        fonts_.clear();
        xftColours_.clear();
        pixels_.clear();
        // From here on a null dpy_ makes the other work on this thread skip its Xlib calls.
        dpy_ = nullptr;
    }

    // The server went away: the display falls back to the console from now on, and a box
    // that waits for an answer is shown there.
    void loseConnection() {
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // attempted_ and name_ stay as they are, so use() with the same name reports the loss
            // rather than connecting again until the name or the generation changes.
            connected_ = false;
            why_ = "lost the connection to X display \"" + name_ + "\"";
            why = why_;
        }
        // Called after the lock is released, as answering the open boxes takes mutex_ again.
        closeConnection(why);
    }

    // Returning is enough to go on: Xlib ignores the value, while its own default handler would
    // end the process.
    static int onError(::Display*, XErrorEvent*) { return 0; }

    static int onIOError(::Display*) {
        // Runs in the middle of some Xlib call on the display thread, so it touches neither
        // windows nor caches; run() does that once the call is over.
        theDisplay->lost_ = true;
        if (theDisplay->x_ == nullptr || theDisplay->x_->XSetIOErrorExitHandler == nullptr) {
            // This libX11 ends the process when the handler returns; at least say why.
            static const char note[] = "os2 host: lost the connection to the X display\n";
            ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
            (void)ignored;
        }
        return 0;
    }

    static void onIOErrorExit(::Display*, void*) {}  // returning keeps the process

    // ---- Drawing helpers (display thread) ------------------------------------------

    unsigned long pixel(ULONG rgb) {
        // The top byte is no part of the colour and would give the same colour several entries in
        // the cache.
        rgb &= 0xFFFFFF;
        auto found = pixels_.find(rgb);
        if (found != pixels_.end()) {
            return found->second;
        }
        XColor colour{};
        // Multiplying by 257 spreads 8 bits over 16, so that full intensity stays full: 0xFF
        // becomes 0xFFFF and 0xCC becomes 0xCCCC.
        colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        // When the colour map has no room, the top bit of red decides between white and black:
        // 0x808080 becomes white, 0x1E5AC8 black. The substitute is cached like a real colour.
        unsigned long value = x_->XAllocColor(dpy_, colormap_, &colour) != 0
                                  ? colour.pixel
                                  : ((rgb & 0xFFFFFF) > 0x7FFFFF ? WhitePixel(dpy_, screen_)
                                                                 : BlackPixel(dpy_, screen_));
        pixels_[rgb] = value;
        return value;
    }

    XftColor* xftColour(ULONG rgb) {
        rgb &= 0xFFFFFF;
        auto found = xftColours_.find(rgb);
        if (found != xftColours_.end()) {
            // References into a std::map survive later insertions, so the pointer holds until
            // closeConnection() clears the map.
            return &found->second;
        }
        XRenderColor value{};
        value.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        value.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        value.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        value.alpha = 0xFFFF;
        XftColor colour{};
        if (!x_->XftColorAllocValue(dpy_, visual_, colormap_, &value, &colour)) {
            // A failure is not cached, so the next text in this colour tries again; drawText()
            // draws nothing for null.
            return nullptr;
        }
        return &(xftColours_[rgb] = colour);
    }

    bool familyIs(FcPattern* match, const std::string& family) {
        FcChar8* name = nullptr;
        // A font can carry several family names, for instance in different languages; any of them
        // counts, whatever the case. The loop ends when there is no name at index i.
        for (int i = 0; x_->FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; i++) {
            if (strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0) {
                return true;
            }
        }
        return false;
    }

    // The font the spec names when it is installed, else the sans family in the same
    // size and style; null when not even that can be had.
    XftFont* font(const FontSpec& spec) {
        // 9-point bold WarpSans has the key "WarpSans", a line feed, then "9.000000b". The line
        // feed separates the family from the numbers.
        std::string key = spec.family + '\n' + std::to_string(spec.points) +
                          (spec.bold ? "b" : "") + (spec.italic ? "i" : "");
        auto found = fonts_.find(key);
        if (found != fonts_.end()) {
            // May be null: a font that could not be had is looked for once in the life of a
            // connection.
            return found->second;
        }
        XftFont* opened = nullptr;
        for (const std::string& family : {spec.family, std::string("sans")}) {
            FcPattern* pattern = x_->FcPatternCreate();
            if (pattern == nullptr) {
                break;
            }
            x_->FcPatternAddString(pattern, FC_FAMILY,
                                   reinterpret_cast<const FcChar8*>(family.c_str()));
            x_->FcPatternAddInteger(pattern, FC_WEIGHT,
                                    spec.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
            x_->FcPatternAddInteger(pattern, FC_SLANT,
                                    spec.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
            // Given in pixels, so the result does not depend on the resolution the server reports:
            // 9 points are 12 pixels.
            x_->FcPatternAddDouble(pattern, FC_PIXEL_SIZE, spec.points * PIXELS_PER_POINT);
            XftResult result;
            FcPattern* match = x_->XftFontMatch(dpy_, screen_, pattern, &result);
            // The match is a pattern of its own, so the query is not needed any longer, whether or
            // not something was found.
            x_->FcPatternDestroy(pattern);
            if (match == nullptr) {
                continue;
            }
            // fontconfig offers some font for any family: only the family itself counts.
            if (family != "sans" && !familyIs(match, family)) {
                x_->FcPatternDestroy(match);
                continue;
            }
            opened = x_->XftFontOpenPattern(dpy_, match);  // owns the match from now on
            if (opened != nullptr) {
                break;
            }
            // Opening failed, so the match still belongs to this function.
            x_->FcPatternDestroy(match);
        }
        fonts_[key] = opened;
        return opened;
    }

    int textWidth(XftFont* f, const std::string& text) {
        if (f == nullptr || text.empty()) {
            // Without a font all text measures 0, so wrap() breaks at line feeds only and the
            // layout goes on.
            return 0;
        }
        XGlyphInfo extents{};
        x_->XftTextExtentsUtf8(dpy_, f, reinterpret_cast<const FcChar8*>(text.data()),
                               static_cast<int>(text.size()), &extents);
        // The advance, not the inked width, so blanks at the end count too.
        return extents.xOff;
    }

    void drawText(XftDraw* draw, XftFont* f, ULONG rgb, int x, int baseline,
                  const std::string& text) {
        XftColor* colour = xftColour(rgb);
        if (draw == nullptr || f == nullptr || colour == nullptr || text.empty()) {
            return;
        }
        x_->XftDrawStringUtf8(draw, colour, f, x, baseline,
                              reinterpret_cast<const FcChar8*>(text.data()),
                              static_cast<int>(text.size()));
    }

    void fill(Drawable d, GC gc, ULONG rgb, int x, int y, int w, int h) {
        // A zero or negative size draws nothing; cast to unsigned, a negative one would become
        // huge.
        if (w > 0 && h > 0) {
            x_->XSetForeground(dpy_, gc, pixel(rgb));
            x_->XFillRectangle(dpy_, d, gc, x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h));
        }
    }

    void line(Drawable d, GC gc, ULONG rgb, int x1, int y1, int x2, int y2) {
        x_->XSetForeground(dpy_, gc, pixel(rgb));
        x_->XDrawLine(dpy_, d, gc, x1, y1, x2, y2);
    }

    // A raised (or, pressed, sunken) edge of `thickness` around a rectangle.
    void bevel(Drawable d, GC gc, int x, int y, int w, int h, bool sunken) {
        // The lower and right lines are drawn last and so own the two corners they share with the
        // others. X draws both end points, hence the - 1.
        ULONG topLeft = sunken ? SHADOW : HIGHLIGHT;
        ULONG bottomRight = sunken ? HIGHLIGHT : SHADOW;
        line(d, gc, topLeft, x, y, x + w - 1, y);
        line(d, gc, topLeft, x, y, x, y + h - 1);
        line(d, gc, bottomRight, x, y + h - 1, x + w - 1, y + h - 1);
        line(d, gc, bottomRight, x + w - 1, y, x + w - 1, y + h - 1);
    }

    void setNames(::Window window, const std::string& utf8) {
        std::string ascii;
        for (char c : utf8) {
            ascii += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
        }
        x_->XStoreName(dpy_, window, ascii.c_str());
        x_->XChangeProperty(dpy_, window, netWmName_, utf8String_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(utf8.data()),
                            static_cast<int>(utf8.size()));
    }

    void setCommonProperties(::Window window, Atom type, bool input) {
        XWMHints hints{};
        hints.flags = InputHint | StateHint;
        // False for frames, so that a window manager gives them no keyboard focus; true for boxes,
        // which need it.
        hints.input = input ? True : False;
        hints.initial_state = NormalState;
        x_->XSetWMHints(dpy_, window, &hints);
        static char className[] = "OS2-PM";
        char* instance = program_invocation_short_name;
        XClassHint classHint{instance, className};
        x_->XSetClassHint(dpy_, window, &classHint);
        x_->XChangeProperty(dpy_, window, netWmType_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&type), 1);
        // Xlib takes properties of format 32 as an array of long, also where long has 64 bits, so
        // the pid is widened first.
        long pid = ::getpid();
        x_->XChangeProperty(dpy_, window, netWmPid_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
    }

    // Puts fresh content in as the window's background and shows it.
    void setContent(::Window window, Pixmap& current, Pixmap fresh) {
        // The new background is in place and painted before the old pixmap goes. `current` takes
        // over ownership of `fresh`.
        x_->XSetWindowBackgroundPixmap(dpy_, window, fresh);
        x_->XClearWindow(dpy_, window);
        if (current != 0) {
            x_->XFreePixmap(dpy_, current);
        }
        current = fresh;
    }

    // ---- Frames -------------------------------------------------------------------------

    static int frameWidth(const ShownFrame& f) {
        // Limits the size to what X handles. Zero and negative sizes pass through, and
        // placeFrame() filters them out.
        return static_cast<int>(std::min<LONG>(f.cx, 32767));
    }
    static int frameHeight(const ShownFrame& f) {
        return static_cast<int>(std::min<LONG>(f.cy, 32767));
    }

    Pixmap renderFrame(const ShownFrame& f) {
        // Needs a size of at least 1 by 1, which placeFrame() has checked. The caller owns the
        // pixmap that is returned.
        int w = frameWidth(f);
        int h = frameHeight(f);
        Pixmap pm = x_->XCreatePixmap(dpy_, root_, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), static_cast<unsigned>(depth_));
        GC gc = x_->XCreateGC(dpy_, pm, 0, nullptr);
        ULONG bg = f.bg.value_or(DIALOG_GREY);
        fill(pm, gc, bg, 0, 0, w, h);
        // A thin border inside the window: a dark line, and a light one for a dialog border.
        int inset = 0;
        bool titled = (f.fcf & FCF_TITLEBAR) != 0;
        // A titled frame gets its border from the window manager, so only one without a title bar
        // draws its own.
        if (!titled && (f.fcf & (FCF_DLGBORDER | FCF_BORDER | FCF_SIZEBORDER)) != 0) {
            x_->XSetForeground(dpy_, gc, pixel(SHADOW));
            // XDrawRectangle covers one pixel more than the width it is given: with w = 100, a
            // width of 99 draws columns 0 to 99, and the inner one below, 97 from column 1, draws
            // 1 to 98.
            x_->XDrawRectangle(dpy_, pm, gc, 0, 0, static_cast<unsigned>(w - 1),
                               static_cast<unsigned>(h - 1));
            inset = 1;
            // The check on w and h keeps w - 3 and h - 3 from going negative before they are cast
            // to unsigned.
            if ((f.fcf & (FCF_DLGBORDER | FCF_SIZEBORDER)) != 0 && w > 2 && h > 2) {
                x_->XSetForeground(dpy_, gc, pixel(DIALOG_GREY));
                x_->XDrawRectangle(dpy_, pm, gc, 1, 1, static_cast<unsigned>(w - 3),
                                   static_cast<unsigned>(h - 3));
                inset = 2;
            }
        }
        ULONG style = f.clientStyle.value_or(0);
        // Just a static text control gets its text drawn; for any other kind, or without a client
        // style, the frame stays plain background.
        if (f.clientStyle && (style & SS_KIND_PART) == SS_TEXT) {
            FontSpec defaults;
            XftFont* fnt = font(parseFontName(f.font, defaults));
            std::string text = displayText(f.text, false);
            XftDraw* draw = x_->XftDrawCreate(dpy_, pm, visual_, colormap_);
            if (fnt != nullptr && draw != nullptr) {
                int cw = w - 2 * inset;
                int ch = h - 2 * inset;
                int tw = textWidth(fnt, text);
                // With 200 pixels of room and 80 of text, centred starts at 60 and right-aligned
                // at 120. Text wider than the room starts at a negative x when centred and is cut
                // off on both sides.
                int x = (style & DT_CENTER) != 0  ? (cw - tw) / 2
                        : (style & DT_RIGHT) != 0 ? cw - tw
                                                  : 0;
                int textHeight = fnt->ascent + fnt->descent;
                // Text is placed by its baseline, so the ascent is added to the top: room 30,
                // ascent 11 and descent 3 give top 8 and baseline 19, plus the inset.
                int top = (style & DT_VCENTER) != 0  ? (ch - textHeight) / 2
                          : (style & DT_BOTTOM) != 0 ? ch - textHeight
                                                     : 0;
                drawText(draw, fnt, f.fg.value_or(BLACK), inset + x, inset + top + fnt->ascent,
                         text);
            }
            if (draw != nullptr) {
                x_->XftDrawDestroy(draw);
            }
        }
        x_->XFreeGC(dpy_, gc);
        return pm;
    }

    void placeFrame(const Request& request) {
        const ShownFrame& f = request.frame;
        auto found = frames_.find(f.hwnd);
        if (found == frames_.end()) {
            if (request.kind == Request::Kind::Change) {
                return;  // not one of ours
            }
            // The new entry has no window yet, which leads to the creation further down.
            found = frames_.emplace(f.hwnd, FrameWindow()).first;
        }
        FrameWindow& fw = found->second;
        fw.frame = f;
        fw.screenHeight = request.screenHeight;
        int w = frameWidth(f);
        int h = frameHeight(f);
        // The entry stays in frames_, so a later Change with a real size finds it and creates a
        // new window.
        if (w <= 0 || h <= 0) {
            freeFrame(fw);  // X has no empty windows; it comes back when it gets a size
            return;
        }
        // From the program's bottom-left origin to X's top-left one.
        int x = static_cast<int>(f.x);
        // On a screen 480 high, a frame with y = 20 and cy = 100 has its top at 480 - 20 - 100 =
        // 360.
        int y = static_cast<int>(request.screenHeight - f.y - f.cy);
        std::string title = displayText(f.text, false);
        Pixmap content = renderFrame(f);
        if (fw.window != 0) {
            x_->XMoveResizeWindow(dpy_, fw.window, x, y, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h));
            setNames(fw.window, title);
            setContent(fw.window, fw.content, content);
            return;
        }
        // Without a title bar the window bypasses the window manager and stands exactly where the
        // program put it. The price is that nobody else keeps it in front, hence the raising.
        fw.overrideRedirect = (f.fcf & FCF_TITLEBAR) == 0;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = fw.overrideRedirect ? True : False;
        attributes.background_pixmap = content;
        attributes.border_pixel = 0;
        // The visibility events tell handleEvent() that something covers the window.
        attributes.event_mask = VisibilityChangeMask | StructureNotifyMask;
        fw.window = x_->XCreateWindow(
            dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth_,
            InputOutput, visual_, CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask,
            &attributes);
        fw.content = content;
        setNames(fw.window, title);
        setCommonProperties(fw.window, fw.overrideRedirect ? netWmTypeSplash_ : netWmTypeNormal_,
                            false);
        // Tells the window manager that place and size are wanted as given, so that it does not
        // choose its own. It has to be set before the window is mapped.
        XSizeHints size{};
        size.flags = USPosition | USSize;
        size.x = x;
        size.y = y;
        size.width = w;
        size.height = h;
        x_->XSetWMNormalHints(dpy_, fw.window, &size);
        x_->XMapRaised(dpy_, fw.window);
    }

    // Resets both ids to 0, so a second call does nothing and placeFrame() knows that the window
    // has to be created again. Needs a working connection.
    void freeFrame(FrameWindow& fw) {
        if (fw.window != 0) {
            x_->XDestroyWindow(dpy_, fw.window);
            fw.window = 0;
        }
        if (fw.content != 0) {
            x_->XFreePixmap(dpy_, fw.content);
            fw.content = 0;
        }
    }

    void removeFrame(HWND hwnd) {
        auto found = frames_.find(hwnd);
        if (found != frames_.end()) {
            freeFrame(found->second);
            frames_.erase(found);
        }
    }

    // Raises covered frames again, at most a few times a second so that two windows that
    // both want to be on top do not fight at full speed.
    void raiseDueFrames() {
        if (dpy_ == nullptr || lost_) {
            return;
        }
        Clock::time_point now = Clock::now();
        for (auto& [hwnd, fw] : frames_) {
            if (fw.raiseDue && *fw.raiseDue <= now) {
                x_->XRaiseWindow(dpy_, fw.window);
                // The time from which handleEvent() counts the pause before the next raise.
                fw.lastRaise = now;
                fw.raiseDue.reset();
            }
        }
    }

    // How long poll may wait before the next raise is due; -1 for no limit.
    int nextRaiseTimeout() {
        int timeout = -1;
        Clock::time_point now = Clock::now();
        for (auto& [hwnd, fw] : frames_) {
            if (fw.raiseDue) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(*fw.raiseDue - now, Clock::duration::zero()));
                // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left a
                // timeout of 0 would have the loop spin. An overdue raise gives 1.
                int ms = static_cast<int>(wait.count()) + 1;
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        return timeout;
    }

    // ---- Message boxes ----------------------------------------------------------------

    static constexpr int PAD = 12;
    static constexpr int ICON = 32;
    static constexpr int ICON_GAP = 12;
    // The limit for a line of text. With an icon, the text then asks for a box of up to 24 + 44 +
    // 400 = 468 pixels.
    static constexpr int TEXT_WIDTH = 400;
    static constexpr int BUTTON_GAP = 8;
    static constexpr int BUTTON_MIN_WIDTH = 72;

    FontSpec boxFont() {
        FontSpec spec;  // the system's dialog font, 9.WarpSans
        return spec;
    }

    // Breaks the text into lines no wider than `limit`: at blanks, inside a word only when
    // it is wider than a line by itself.
    std::vector<std::string> wrap(XftFont* f, const std::string& text, int limit) {
        std::vector<std::string> lines;
        size_t start = 0;
        // One turn for each paragraph between line feeds; the inner loop adds its words to the
        // current line while they fit.
        for (;;) {
            size_t end = text.find('\n', start);
            std::string paragraph =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string current;
            size_t at = 0;
            // Equality is allowed so that an empty paragraph still gives one empty word, and with
            // it a blank line. After the last word, size + 1 ends the loop.
            while (at <= paragraph.size()) {
                size_t blank = paragraph.find(' ', at);
                std::string word = paragraph.substr(
                    at, blank == std::string::npos ? std::string::npos : blank - at);
                at = blank == std::string::npos ? paragraph.size() + 1 : blank + 1;
                // Two blanks in a row give an empty word between them, which keeps both blanks
                // inside a line. At the start of a line they vanish, since an empty `current` is
                // replaced.
                std::string candidate = current.empty() ? word : current + ' ' + word;
                if (textWidth(f, candidate) <= limit) {
                    current = candidate;
                    continue;
                }
                if (!current.empty()) {
                    lines.push_back(current);
                }
                current.clear();
                // A word wider than a line goes on in pieces.
                while (textWidth(f, word) > limit) {
                    size_t cut = 0;
                    while (cut < word.size()) {
                        // Steps over whole UTF-8 sequences, so that a letter is not cut in two.
                        size_t next = cut + sequenceLength(static_cast<unsigned char>(word[cut]));
                        // The first letter is taken even when it alone is wider than the limit;
                        // otherwise nothing would be cut off and the loop above would not end.
                        if (cut > 0 && textWidth(f, word.substr(0, next)) > limit) {
                            break;
                        }
                        cut = next;
                    }
                    lines.push_back(word.substr(0, cut));
                    word = word.substr(cut);
                }
                // What is left of a long word starts the next line, and following words may still
                // join it.
                current = word;
            }
            lines.push_back(current);
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        // Line feeds at the end would only make the box taller. One line stays even for empty
        // text, so the result is not empty.
        while (lines.size() > 1 && lines.back().empty()) {
            lines.pop_back();
        }
        return lines;
    }

    bool openBox(Request* request) {
        // False is returned just for this allocation; others that fail further down end up in
        // handle(), which answers the request.
        std::unique_ptr<BoxWindow> box(new (std::nothrow) BoxWindow());
        if (box == nullptr) {
            return false;
        }
        box->request = request;
        box->title = displayText(request->title, false);
        box->icon = request->style & MB_ICON_PART;
        // drawIcon() draws a disc for whatever is not a warning, so a value it does not know must
        // become "no icon" here.
        if (box->icon != MB_QUERY && box->icon != MB_WARNING && box->icon != MB_INFORMATION &&
            box->icon != MB_ERROR) {
            box->icon = 0;
        }
        ButtonSet set = buttonSet(request->style);
        for (int i = 0; i < set.count; i++) {
            Button button;
            button.id = set.ids[i];
            button.label = buttonLabel(set.ids[i]);
            box->buttons.push_back(button);
        }
        box->escape = escapeAnswer(set);
        // 0x0200 asks for the third button; with two buttons, min(2, 1) selects the last one, so
        // the index stays valid.
        box->focus = std::min<int>(static_cast<int>((request->style & MB_DEFBUTTON_PART) >> 8),
                                   set.count - 1);
        XftFont* f = font(boxFont());
        // Without a font the text is not drawn, but the box still gets a usable layout.
        int lineHeight = f != nullptr ? f->ascent + f->descent : 14;
        box->lines = wrap(f, displayText(request->text, true), TEXT_WIDTH);
        int textWidthUsed = 0;
        for (const std::string& l : box->lines) {
            textWidthUsed = std::max(textWidthUsed, textWidth(f, l));
        }
        int textHeight = static_cast<int>(box->lines.size()) * lineHeight;
        int buttonHeight = std::max(24, lineHeight + 10);
        int buttonsWidth = 0;
        for (Button& b : box->buttons) {
            int w = std::max(BUTTON_MIN_WIDTH, textWidth(f, b.label) + 24);
            b.area.width = static_cast<unsigned short>(w);
            b.area.height = static_cast<unsigned short>(buttonHeight);
            // The gap is added from the second button on: three of the least width take 3 * 72 + 2
            // * 8 = 232.
            buttonsWidth += w + (buttonsWidth > 0 ? BUTTON_GAP : 0);
        }
        int iconSpace = box->icon != 0 ? ICON + ICON_GAP : 0;
        int contentHeight = std::max(box->icon != 0 ? ICON : 0, textHeight);
        // The wider of text and buttons decides. Icon and 150 pixels of text need 24 + 44 + 150 =
        // 218, two 72-pixel buttons 24 + 152 = 176, so the box is 218 wide.
        box->width = std::max(2 * PAD + iconSpace + textWidthUsed, 2 * PAD + buttonsWidth);
        box->width = std::max(box->width, 200);
        // With an icon and two lines of 14 the content is max(32, 28) = 32, and the height 12 + 32
        // + 16 + 24 + 12 = 96.
        box->height = PAD + contentHeight + 16 + buttonHeight + PAD;
        // Centres the row: (218 - 152) / 2 = 33 for the first button, then 33 + 72 + 8 = 113 for
        // the second.
        int x = (box->width - buttonsWidth) / 2;
        for (Button& b : box->buttons) {
            b.area.x = static_cast<short>(x);
            b.area.y = static_cast<short>(box->height - PAD - buttonHeight);
            x += b.area.width + BUTTON_GAP;
        }

        // The server's real size: a box has no coordinates from the program to be turned around.
        int screenWidth = DisplayWidth(dpy_, screen_);
        int screenHeight = DisplayHeight(dpy_, screen_);
        // A box larger than the screen starts at the edge, so that its beginning stays visible.
        int left = std::max(0, (screenWidth - box->width) / 2);
        int top = std::max(0, (screenHeight - box->height) / 2);
        // Needs the lines and button areas from above. Drawn before the window exists, so the box
        // appears complete when it is mapped.
        Pixmap content = renderBox(*box);
        XSetWindowAttributes attributes{};
        attributes.background_pixmap = content;
        attributes.border_pixel = 0;
        attributes.event_mask =
            KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        box->window =
            x_->XCreateWindow(dpy_, root_, left, top, static_cast<unsigned>(box->width),
                              static_cast<unsigned>(box->height), 0, depth_, InputOutput, visual_,
                              CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
        box->content = content;
        setNames(box->window, box->title);
        setCommonProperties(box->window, netWmTypeDialog_, true);
        // Asks the window manager to send a message on close, which handleEvent() can ignore;
        // otherwise it may cut the whole connection to get rid of the window.
        x_->XSetWMProtocols(dpy_, box->window, &wmDelete_, 1);
        // Its own size only; the window manager may move it.
        XSizeHints size{};
        size.flags = PPosition | PSize | PMinSize | PMaxSize;
        size.x = left;
        size.y = top;
        // Equal minimum and maximum forbid resizing, as the layout is computed just once.
        size.width = size.min_width = size.max_width = box->width;
        size.height = size.min_height = size.max_height = box->height;
        x_->XSetWMNormalHints(dpy_, box->window, &size);
        x_->XMapRaised(dpy_, box->window);
        // Entered in the list before release(), so that the unique_ptr still owns the box if the
        // vector can't grow.
        boxes_.push_back(box.get());
        box.release();
        return true;
    }

    void drawIcon(Drawable d, GC gc, XftDraw* draw, ULONG icon, int x, int y) {
        FontSpec glyphSpec;
        glyphSpec.family = "sans";
        glyphSpec.bold = true;
        glyphSpec.points = 16;
        XftFont* glyphFont = font(glyphSpec);
        const char* glyph = "";
        ULONG glyphColour = HIGHLIGHT;
        if (icon == MB_WARNING) {
            // With x = y = 12 the corners are (28, 13), (43, 42) and (12, 42), all inside the
            // 32-pixel square.
            XPoint corners[3] = {
                {static_cast<short>(x + ICON / 2), static_cast<short>(y + 1)},
                {static_cast<short>(x + ICON - 1), static_cast<short>(y + ICON - 2)},
                {static_cast<short>(x), static_cast<short>(y + ICON - 2)}};
            x_->XSetForeground(dpy_, gc, pixel(0xF5C400));
            x_->XFillPolygon(dpy_, d, gc, corners, 3, Convex, CoordModeOrigin);
            glyph = "!";
            glyphColour = BLACK;
        } else {
            ULONG disc = icon == MB_ERROR ? 0xC81E1E : 0x1E5AC8;
            x_->XSetForeground(dpy_, gc, pixel(disc));
            // X counts angles in 64ths of a degree, so this is a full circle.
            x_->XFillArc(dpy_, d, gc, x, y, ICON, ICON, 0, 360 * 64);
            if (icon == MB_ERROR) {
                // A white cross.
                x_->XSetForeground(dpy_, gc, pixel(HIGHLIGHT));
                x_->XSetLineAttributes(dpy_, gc, 4, LineSolid, CapRound, JoinRound);
                // The arms run from 10 to 21 within the 32-pixel square, which leaves 10 pixels on
                // each side.
                x_->XDrawLine(dpy_, d, gc, x + 10, y + 10, x + ICON - 11, y + ICON - 11);
                x_->XDrawLine(dpy_, d, gc, x + ICON - 11, y + 10, x + 10, y + ICON - 11);
                // renderBox() goes on to draw the button edges with this same GC and counts on
                // thin lines.
                x_->XSetLineAttributes(dpy_, gc, 0, LineSolid, CapButt, JoinMiter);
            } else {
                glyph = icon == MB_INFORMATION ? "i" : "?";
            }
        }
        if (glyph[0] != '\0' && glyphFont != nullptr) {
            int gw = textWidth(glyphFont, glyph);
            // Centres the glyph's height in the square: ascent 20 and descent 5 give (32 + 15) / 2
            // = 23 below the top. The triangle is wider towards the bottom, so its mark sits 3
            // pixels lower.
            int baseline = y + (ICON + glyphFont->ascent - glyphFont->descent) / 2 +
                           (icon == MB_WARNING ? 3 : 0);
            drawText(draw, glyphFont, glyphColour, x + (ICON - gw) / 2, baseline, glyph);
        }
    }

    // Draws the whole box anew from its `focus` and `pressed`, so a change of state is just a
    // changed field and a redraw(). The caller owns the pixmap.
    Pixmap renderBox(BoxWindow& box) {
        Pixmap pm =
            x_->XCreatePixmap(dpy_, root_, static_cast<unsigned>(box.width),
                              static_cast<unsigned>(box.height), static_cast<unsigned>(depth_));
        GC gc = x_->XCreateGC(dpy_, pm, 0, nullptr);
        XftDraw* draw = x_->XftDrawCreate(dpy_, pm, visual_, colormap_);
        fill(pm, gc, DIALOG_GREY, 0, 0, box.width, box.height);
        XftFont* f = font(boxFont());
        int textLeft = PAD;
        if (box.icon != 0) {
            drawIcon(pm, gc, draw, box.icon, PAD, PAD);
            textLeft += ICON + ICON_GAP;
        }
        if (f != nullptr) {
            int lineHeight = f->ascent + f->descent;
            int textHeight = static_cast<int>(box.lines.size()) * lineHeight;
            // Text lower than the icon is centred beside it: one line of 14 starts (32 - 14) / 2 =
            // 9 further down. Taller text starts at the top.
            int top = PAD + std::max(0, ((box.icon != 0 ? ICON : 0) - textHeight) / 2);
            for (const std::string& l : box.lines) {
                drawText(draw, f, BLACK, textLeft, top + f->ascent, l);
                top += lineHeight;
            }
        }
        for (size_t i = 0; i < box.buttons.size(); i++) {
            const Button& b = box.buttons[i];
            int x = b.area.x;
            int y = b.area.y;
            int w = b.area.width;
            int h = b.area.height;
            bool focused = static_cast<int>(i) == box.focus;
            bool down = static_cast<int>(i) == box.pressed;
            fill(pm, gc, DIALOG_GREY, x, y, w, h);
            if (focused) {
                // The default button: a black outline around its edge.
                x_->XSetForeground(dpy_, gc, pixel(BLACK));
                x_->XDrawRectangle(dpy_, pm, gc, x, y, static_cast<unsigned>(w - 1),
                                   static_cast<unsigned>(h - 1));
                // One pixel further in on each side, so that the bevel does not paint over the
                // black outline.
                bevel(pm, gc, x + 1, y + 1, w - 2, h - 2, down);
            } else {
                bevel(pm, gc, x, y, w, h, down);
            }
            // The label of a pressed button moves one pixel right and down along with its sunken
            // edge.
            int shift = down ? 1 : 0;
            if (f != nullptr) {
                int lw = textWidth(f, b.label);
                int baseline = y + (h + f->ascent - f->descent) / 2;
                drawText(draw, f, BLACK, x + (w - lw) / 2 + shift, baseline + shift, b.label);
            }
            if (focused) {
                // The focus: a dotted line inside the edge.
                char dots[2] = {1, 1};
                x_->XSetForeground(dpy_, gc, pixel(BLACK));
                x_->XSetLineAttributes(dpy_, gc, 0, LineOnOffDash, CapButt, JoinMiter);
                x_->XSetDashes(dpy_, gc, 0, dots, 2);
                // Leaves 4 pixels on each side: in a button 72 wide, the line runs from column 4
                // to 67.
                x_->XDrawRectangle(dpy_, pm, gc, x + 4, y + 4, static_cast<unsigned>(w - 9),
                                   static_cast<unsigned>(h - 9));
                // The next button's edges are drawn with the same GC and need solid lines.
                x_->XSetLineAttributes(dpy_, gc, 0, LineSolid, CapButt, JoinMiter);
            }
        }
        if (draw != nullptr) {
            x_->XftDrawDestroy(draw);
        }
        x_->XFreeGC(dpy_, gc);
        return pm;
    }

    void redraw(BoxWindow& box) { setContent(box.window, box.content, renderBox(box)); }

    void freeBox(BoxWindow& box) {
        x_->XDestroyWindow(dpy_, box.window);
        if (box.content != 0) {
            x_->XFreePixmap(dpy_, box.content);
        }
    }

    // The box is deleted here, so callers must not use it after this returns.
    void closeBox(BoxWindow* box, ULONG result) {
        // Out of the list first, so that boxOf() does not find it for events still to come.
        boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), box), boxes_.end());
        freeBox(*box);
        // Gone from the server, for every client, before the program goes on.
        x_->XSync(dpy_, False);
        answer(box->request, true, result);
        delete box;
    }

    BoxWindow* boxOf(::Window window) {
        for (BoxWindow* box : boxes_) {
            if (box->window == window) {
                return box;
            }
        }
        // Events of frame windows, and late ones of a box already closed, end here and are
        // ignored.
        return nullptr;
    }

    int buttonAt(const BoxWindow& box, int x, int y) {
        for (size_t i = 0; i < box.buttons.size(); i++) {
            const XRectangle& r = box.buttons[i].area;
            // The right and bottom edges are outside: a button at x = 33 with width 72 takes 33 to
            // 104. A click in the gap between buttons gives -1.
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void handleKey(BoxWindow* box, XKeyEvent& key) {
        // Index 0 is the key without modifiers, so Shift has to be looked up in the event's state.
        KeySym sym = x_->XLookupKeysym(&key, 0);
        int count = static_cast<int>(box->buttons.size());
        bool shift = (key.state & ShiftMask) != 0;
        if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) {
            closeBox(box, box->buttons[static_cast<size_t>(box->focus)].id);
        } else if (sym == XK_Escape) {
            if (box->escape != 0) {
                closeBox(box, box->escape);
            }
        } else if ((sym == XK_Tab && !shift) || sym == XK_Right || sym == XK_Down) {
            box->focus = (box->focus + 1) % count;
            redraw(*box);
        } else if (sym == XK_Tab || sym == XK_ISO_Left_Tab || sym == XK_Left || sym == XK_Up) {
            // Adding count - 1 steps back without going below zero: from 0 with three buttons, (0
            // + 2) % 3 = 2. Tab gets here only with Shift held.
            box->focus = (box->focus + count - 1) % count;
            redraw(*box);
        }
    }

    void handleEvent(XEvent& event) {
        ::Window window = event.xany.window;
        if (event.type == VisibilityNotify) {
            for (auto& [hwnd, fw] : frames_) {
                // Covered in part is enough. A raise already pending keeps its time, so a stream
                // of events can't put it off.
                if (fw.window == window && fw.overrideRedirect &&
                    event.xvisibility.state != VisibilityUnobscured && !fw.raiseDue) {
                    // At least 250 ms after the last raise: if that was 100 ms ago, the next is
                    // due in 150 ms; if it was longer ago than the pause, at once.
                    fw.raiseDue =
                        std::max(Clock::now(), fw.lastRaise + std::chrono::milliseconds(250));
                }
            }
            return;
        }
        BoxWindow* box = boxOf(window);
        if (box == nullptr) {
            return;
        }
        switch (event.type) {
            case MapNotify:
                // A modal box takes the keyboard, also where no window manager gives it.
                x_->XSetInputFocus(dpy_, box->window, RevertToParent, CurrentTime);
                break;
            case KeyPress:
                handleKey(box, event.xkey);
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    // -1 when the click missed the buttons, and then neither the focus nor the
                    // picture changes.
                    box->pressed = buttonAt(*box, event.xbutton.x, event.xbutton.y);
                    if (box->pressed >= 0) {
                        box->focus = box->pressed;
                        redraw(*box);
                    }
                }
                break;
            case ButtonRelease:
                // X keeps sending the pointer's events to the window in which the button went
                // down, so the release arrives even when it happens outside the box.
                if (event.xbutton.button == Button1 && box->pressed >= 0) {
                    int pressed = box->pressed;
                    box->pressed = -1;
                    // Only letting go over the same button counts; moving off it first takes the
                    // press back.
                    if (buttonAt(*box, event.xbutton.x, event.xbutton.y) == pressed) {
                        closeBox(box, box->buttons[static_cast<size_t>(pressed)].id);
                    } else {
                        redraw(*box);
                    }
                }
                break;
            case ClientMessage:
                // A box whose `escape` is 0 ignores the close, because the person has to choose a
                // button.
                if (event.xclient.message_type == wmProtocols_ &&
                    static_cast<Atom>(event.xclient.data.l[0]) == wmDelete_ && box->escape != 0) {
                    closeBox(box, box->escape);
                }
                break;
            default:
                break;
        }
    }

    // Shared with the callers, under mutex_.
    std::mutex mutex_;
    std::condition_variable answered_;
    // Holds both kinds of requests, the callers' own on their stacks and posted ones on the heap;
    // answer() tells them apart.
    std::deque<Request*> queue_;
    bool threadStarted_ = false;
    // Set once in startThread() and not changed afterwards, so the display thread reads its end
    // without the lock.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    X11LibraryNames names_;
    // Goes up with each setNames(), so an outcome from before can be told from a current one.
    unsigned generation_ = 0;
    // Tells "not tried yet" from "tried and failed", as connected_ is false in both cases.
    bool attempted_ = false;
    bool connected_ = false;
    std::string name_;
    // The generation of the last attempt, successful or not.
    unsigned connectedGeneration_ = 0;
    std::string why_;
    LONG screenWidth_ = 0;
    LONG screenHeight_ = 0;

    // The display thread's own.
    const X11Library* x_ = nullptr;
    unsigned libraryGeneration_ = 0;
    std::string libraryWhy_;
    ::Display* dpy_ = nullptr;
    // Set from inside Xlib. While it is true, nothing may be asked of dpy_ and closeConnection()
    // leaves it alone.
    bool lost_ = false;
    int screen_ = 0;
    ::Window root_ = 0;
    Visual* visual_ = nullptr;
    Colormap colormap_ = 0;
    int depth_ = 0;
    Atom wmProtocols_ = 0;
    Atom wmDelete_ = 0;
    Atom netWmName_ = 0;
    Atom utf8String_ = 0;
    Atom netWmType_ = 0;
    Atom netWmTypeSplash_ = 0;
    Atom netWmTypeNormal_ = 0;
    Atom netWmTypeDialog_ = 0;
    Atom netWmPid_ = 0;
    // Also holds frames without a window, those whose size is zero or negative at the moment.
    std::map<HWND, FrameWindow> frames_;
    std::vector<BoxWindow*> boxes_;
    std::map<std::string, XftFont*> fonts_;
    std::map<ULONG, XftColor> xftColours_;
    std::map<ULONG, unsigned long> pixels_;
};

// Never destroyed: the display thread runs until the process ends.
X11Display& display() {
    alignas(X11Display) static unsigned char storage[sizeof(X11Display)];
    static X11Display* made = [] {
        X11Display* d = new (storage) X11Display();
        // Set inside the initialiser, which C++ runs once even when several threads come here
        // first, and so before a request can start the display thread.
        theDisplay = d;
        return d;
    }();
    return *made;
}

// Keeps frame changes from creating the display, or reading any setting, in a process that never
// asked for X11.
std::atomic<bool> everUsed{false};

}  // namespace

Display* x11Display(const char* name, std::string& why) {
    // Set before the attempt and left on when it fails; post() then drops the frames for want of a
    // connection.
    everUsed = true;
    X11Display& d = display();
    // The display lives as long as the process, so the pointer can be kept; after a lost
    // connection its messageBox() uses the console.
    return d.use(name, why) ? &d : nullptr;
}

void x11FrameChanged(const ShownFrame& frame) {
    if (everUsed) {
        display().changeFrame(frame);
    }
}

void x11FrameHidden(HWND hwnd) {
    if (everUsed) {
        display().hideFrame(hwnd);
    }
}

void TestHelper::setX11LibraryNames(const X11LibraryNames* names) {
    // Leaves everUsed alone: the names just wait for the next x11Display().
    display().setNames(names);
}

bool TestHelper::x11Sync() {
    // The check comes first so that a sync without any earlier use returns false and does not
    // start the thread.
    return everUsed && display().sync();
}

}  // namespace host::posix
