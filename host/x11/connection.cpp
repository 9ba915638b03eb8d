#include "host/x11/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "host/posix/syscall.h"

namespace host::x11 {
namespace {

using posix::allocating;

Connection* theConnection = nullptr;  // set once, before its thread starts

}  // namespace

Connection::Connection(ConnectionUser& user) : user_(user) {
    theConnection = this;
}

// ---- Called on any thread --------------------------------------------------------------

bool Connection::use(const char* name, std::string& why) {
    {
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

bool Connection::ask(Request& request) {
    request.waited = true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!enqueue(&request, lock)) {
        return false;
    }
    answered_.wait(lock, [&] { return request.done; });
    return request.ok;
}

// The display thread frees the request. Without memory the window just does not change.
void Connection::post(Request::Kind kind, const posix::ShownFrame& frame) {
    LONG cx = 0;
    LONG cy = 0;
    bool told = posix::screenSetting(cx, cy);
    std::unique_ptr<Request> request(new (std::nothrow) Request());
    if (request == nullptr) {
        return;
    }
    allocating([&] {
        request->kind = kind;
        request->frame = frame;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!connected_) {
            return;
        }
        // Positions are on the screen the program was told of.
        request->screenHeight = told ? cy : screenHeight_;
        if (enqueue(request.get(), lock)) {
            request.release();
        }
    });
}

bool Connection::screenSize(LONG& cx, LONG& cy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) {
        return false;
    }
    cx = screenWidth_;
    cy = screenHeight_;
    return true;
}

bool Connection::sync() {
    Request request;
    request.kind = Request::Kind::Sync;
    return ask(request);
}

void Connection::setNames(const LibraryNames* names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_ = names != nullptr ? *names : LibraryNames();
    ++generation_;
}

bool Connection::enqueue(Request* request, std::unique_lock<std::mutex>&) {
    if (!threadStarted_ && !startThread(request->why)) {
        return false;
    }
    if (!allocating([&] { queue_.push_back(request); })) {
        request->why = "not enough memory for the x11 display";
        return false;
    }
    char wake = 1;
    ssize_t ignored = ::write(wakeWrite_, &wake, 1);  // a full pipe is awake already
    (void)ignored;
    return true;
}

bool Connection::startThread(std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("can't start the x11 display (") + std::strerror(errno) + ")";
        return false;
    }
    // Every signal blocked: the display thread takes none of the process's signals, and a
    // write to a broken connection gives EPIPE instead of ending the process.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // Detached: it lives as long as the process, like the connection.
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, runThread, this) == 0;
    if (started) {
        pthread_detach(thread);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!started) {
        ::close(fds[0]);
        ::close(fds[1]);
        why = "can't start the x11 display's thread";
        return false;
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    threadStarted_ = true;
    return true;
}

void Connection::answer(Request* request, bool ok, ULONG result) {
    if (!request->waited) {
        delete request;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    request->ok = ok;
    request->result = result;
    request->done = true;
    answered_.notify_all();
}

// ---- The display thread ----------------------------------------------------------------

void* Connection::runThread(void* connection) {
    static_cast<Connection*>(connection)->run();
    return nullptr;
}

void Connection::run() {
    for (;;) {
        std::vector<Request*> requests;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests.swap(queue_);
        }
        for (Request* request : requests) {
            handle(request);
        }
        if (open()) {
            user_.runTimers();
        }
        // XPending flushes what was drawn and reads what has come; only once it found
        // nothing may the thread sleep: any other Xlib call that reads (XFlush among them)
        // can leave events in Xlib's queue that poll would not see.
        if (open()) {
            while (!lost_ && server_.x->XPending(server_.dpy) > 0) {
                XEvent event;
                server_.x->XNextEvent(server_.dpy, &event);
                if (!lost_) {
                    allocating([&] { user_.event(event); });  // else the event is lost
                }
            }
        }
        if (lost_ && server_.dpy != nullptr) {
            allocating([&] { loseConnection(); });
        }
        int timeout = user_.nextTimeout();
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (open()) {
            fds[1].fd = ConnectionNumber(server_.dpy);
        }
        ::poll(fds, 2, timeout);
        char drain[64];
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
    }
}

// Every request is answered once: by the work, or as failed when memory ran out first.
void Connection::handle(Request* request) {
    if (!allocating([&] { work(request); })) {
        allocating([&] { request->why = "not enough memory for the x11 display"; });
        answer(request, false);
    }
}

void Connection::work(Request* request) {
    switch (request->kind) {
        case Request::Kind::Connect:
            answer(request, connect(*request));
            return;
        case Request::Kind::Sync:
            if (open()) {
                server_.x->XSync(server_.dpy, False);
            }
            answer(request, open());
            return;
        case Request::Kind::Show:
        case Request::Kind::Change:
        case Request::Kind::Hide:
            if (open()) {
                user_.frameRequest(*request);
            }
            answer(request, true);
            return;
        case Request::Kind::Box:
            if (!open() || !user_.openBox(request)) {
                request->why = why();
                answer(request, false);
            }
            return;  // answered when the person closes it
    }
}

std::string Connection::why() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !why_.empty() ? why_ : "the x11 display can't show the message box";
}

void Connection::fail(const std::string& why, unsigned generation, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempted_ = true;
    connected_ = false;
    name_ = name;
    connectedGeneration_ = generation;
    why_ = why;
}

bool Connection::connect(Request& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (attempted_ && name_ == request.name && connectedGeneration_ == request.generation) {
            request.why = why_;
            return connected_;  // asked twice at once
        }
    }
    closeConnection("the X display changed");
    const Library*& x = server_.x;
    if (libraryGeneration_ != request.generation || x == nullptr) {
        std::string why;
        delete x;  // only a table of functions: the libraries stay loaded
        x = loadLibrary(request.names, why);
        libraryGeneration_ = request.generation;
        if (x == nullptr) {
            libraryWhy_ = why;
        } else {
            // Process-wide, and only ever called on this thread: errors of requests about
            // windows that went meanwhile are no reason to end the process.
            x->XSetErrorHandler(onError);
            x->XSetIOErrorHandler(onIOError);
        }
    }
    if (x == nullptr) {
        request.why = libraryWhy_;
        fail(request.why, request.generation, request.name);
        return false;
    }
    ::Display* dpy = x->XOpenDisplay(request.name.c_str());
    if (dpy == nullptr) {
        request.why = "X display \"" + request.name + "\" can't be opened";
        fail(request.why, request.generation, request.name);
        return false;
    }
    server_.dpy = dpy;
    lost_ = false;
    int fd = ConnectionNumber(dpy);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    if (x->XSetIOErrorExitHandler != nullptr) {
        x->XSetIOErrorExitHandler(dpy, onIOErrorExit, nullptr);
    }
    server_.screen = DefaultScreen(dpy);
    server_.root = RootWindow(dpy, server_.screen);
    server_.visual = DefaultVisual(dpy, server_.screen);
    server_.colormap = DefaultColormap(dpy, server_.screen);
    server_.depth = DefaultDepth(dpy, server_.screen);
    const std::pair<Atom*, const char*> atoms[] = {
        {&server_.wmProtocols, "WM_PROTOCOLS"},
        {&server_.wmDelete, "WM_DELETE_WINDOW"},
        {&server_.netWmName, "_NET_WM_NAME"},
        {&server_.utf8String, "UTF8_STRING"},
        {&server_.netWmType, "_NET_WM_WINDOW_TYPE"},
        {&server_.netWmTypeSplash, "_NET_WM_WINDOW_TYPE_SPLASH"},
        {&server_.netWmTypeNormal, "_NET_WM_WINDOW_TYPE_NORMAL"},
        {&server_.netWmTypeDialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
        {&server_.netWmPid, "_NET_WM_PID"}};
    for (auto [atom, name] : atoms) {
        *atom = x->XInternAtom(dpy, name, False);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    attempted_ = true;
    connected_ = !lost_;
    name_ = request.name;
    connectedGeneration_ = request.generation;
    why_ = lost_ ? "lost the connection to X display \"" + request.name + "\"" : "";
    screenWidth_ = std::clamp<LONG>(DisplayWidth(dpy, server_.screen), 1, 32767);
    screenHeight_ = std::clamp<LONG>(DisplayHeight(dpy, server_.screen), 1, 32767);
    request.why = why_;
    return connected_;
}

// Before another display is opened, or when the server went: the windows and resources go
// with the connection, and a box still open is answered with `why`.
void Connection::closeConnection(const std::string& why) {
    if (server_.dpy == nullptr) {
        return;
    }
    bool alive = !lost_;
    user_.release(why, alive);
    if (alive) {
        server_.x->XCloseDisplay(server_.dpy);  // a lost one is left alone: Xlib can't talk to it
    }
    server_.dpy = nullptr;
}

// The server went away: the display falls back to the console from now on, and a box that
// waits for an answer is shown there.
void Connection::loseConnection() {
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        why_ = "lost the connection to X display \"" + name_ + "\"";
        why = why_;
    }
    closeConnection(why);
}

int Connection::onError(::Display*, XErrorEvent*) {
    return 0;
}

int Connection::onIOError(::Display*) {
    theConnection->lost_ = true;
    const Library* x = theConnection->server_.x;
    if (x == nullptr || x->XSetIOErrorExitHandler == nullptr) {
        // This libX11 ends the process when the handler returns; at least say why.
        static const char note[] = "os2 host: lost the connection to the X display\n";
        ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
        (void)ignored;
    }
    return 0;
}

void Connection::onIOErrorExit(::Display*, void*) {}  // returning keeps the process

}  // namespace host::x11
