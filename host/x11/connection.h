// The x11 display's connection to the X server and the one thread that makes every X call
// on it (display.h says why): the requests other threads hand that thread and their
// answers, opening and closing the connection, and the handlers of X's errors. What the
// thread does with frames, boxes and events it leaves to a ConnectionUser.
#pragma once

// Ours first: Xlib's macros (Bool, Status, None, ...) must not reach the host's headers.
#include "host/x11/display.h"
#include "host/x11/library.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace host::x11 {

struct Request {
    enum class Kind { Connect, Show, Change, Hide, Box, Sync } kind;
    // Connect
    std::string name;
    unsigned generation = 0;
    LibraryNames names;
    // Show, Change, Hide
    posix::ShownFrame frame;
    LONG screenHeight = 0;
    // Box
    std::string title;
    std::string text;
    ULONG style = 0;
    // The answer to a request that its caller waits for.
    bool waited = false;
    bool done = false;
    bool ok = false;
    ULONG result = 0;
    std::string why;
};

// The open connection as the display thread draws on it: the library's functions, the
// default screen and the atoms the windows are described with.
struct Server {
    const Library* x = nullptr;
    ::Display* dpy = nullptr;
    int screen = 0;
    ::Window root = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    int depth = 0;
    Atom wmProtocols = 0;
    Atom wmDelete = 0;
    Atom netWmName = 0;
    Atom utf8String = 0;
    Atom netWmType = 0;
    Atom netWmTypeSplash = 0;
    Atom netWmTypeNormal = 0;
    Atom netWmTypeDialog = 0;
    Atom netWmPid = 0;
};

// What keeps windows on the connection. Every call comes on the display thread, all but
// nextTimeout and release only while the connection is open.
class ConnectionUser {
  public:
    virtual ~ConnectionUser() = default;
    // A Show, Change or Hide request; the connection answers it.
    virtual void frameRequest(const Request& request) = 0;
    // A Box request: false when the box can't be shown; else the user answers it when the
    // box is closed.
    virtual bool openBox(Request* request) = 0;
    virtual void event(XEvent& event) = 0;
    // Does what the timers say is due.
    virtual void runTimers() = 0;
    // How long the thread may sleep before a timer is due; -1 for no limit.
    virtual int nextTimeout() = 0;
    // The connection goes: every window and resource is let go of (freed on the server
    // when it is `alive`), and a box still open is answered as failed with `why`.
    virtual void release(const std::string& why, bool alive) = 0;
};

// There is one: its error handlers are the process's. Never destroyed, like its thread.
class Connection {
  public:
    explicit Connection(ConnectionUser& user);

    // ---- Called on any thread --------------------------------------------------------

    // Connects to X display `name` unless the last attempt was for that name (and the
    // library names then in force); false with `why` when there is no connection.
    bool use(const char* name, std::string& why);
    // Hands a request to the display thread and waits for its answer.
    bool ask(Request& request);
    // A frame request, without waiting; dropped when not connected or without memory.
    void post(Request::Kind kind, const posix::ShownFrame& frame);
    bool screenSize(LONG& cx, LONG& cy);
    // Waits until every request made before was handled and the server has processed it.
    bool sync();
    void setNames(const LibraryNames* names);

    // ---- On the display thread ---------------------------------------------------------

    const Server& server() const { return server_; }
    void answer(Request* request, bool ok, ULONG result = 0);

  private:
    bool enqueue(Request* request, std::unique_lock<std::mutex>&);
    bool startThread(std::string& why);

    void run();
    static void* runThread(void* connection);
    void handle(Request* request);
    void work(Request* request);
    bool open() const { return server_.dpy != nullptr && !lost_; }
    std::string why();
    void fail(const std::string& why, unsigned generation, const std::string& name);
    bool connect(Request& request);
    void closeConnection(const std::string& why);
    void loseConnection();

    static int onError(::Display*, XErrorEvent*);
    static int onIOError(::Display*);
    static void onIOErrorExit(::Display*, void*);

    ConnectionUser& user_;

    // Shared with the callers, under mutex_.
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<Request*> queue_;
    bool threadStarted_ = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    LibraryNames names_;
    unsigned generation_ = 0;
    bool attempted_ = false;
    bool connected_ = false;
    std::string name_;
    unsigned connectedGeneration_ = 0;
    std::string why_;
    LONG screenWidth_ = 0;
    LONG screenHeight_ = 0;

    // The display thread's own.
    Server server_;
    unsigned libraryGeneration_ = 0;
    std::string libraryWhy_;
    bool lost_ = false;
};

}  // namespace host::x11
