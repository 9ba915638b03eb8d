/*
 * Answers Presentation Manager calls from a model held in memory: threads with their anchors,
 * message queues and a tree of windows. A thread needs WinInitialize and then WinCreateMsgQueue
 * before it can create a window, because each window belongs to the queue of the thread that made
 * it. The Win* calls that touch the model work under one lock and undo or refuse what they cannot
 * finish. What the user should see is copied into a ShownFrame under that lock and handed to the
 * display after the lock is released, so a slow display does not hold up other threads. Posted
 * messages wait in the target window's queue until WinGetMsg on the owning thread takes them.
 */
#include "host/posix/presentation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "host/posix/defaults.h"
#include "host/posix/display.h"
#include "host/posix/syscall.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"

namespace host::posix {
namespace {

// Messages stand in the order they were posted. A condition variable can be neither copied nor
// moved, so a queue is built on the heap and only its pointer goes into the map.
struct MessageQueue {
    std::thread::id thread;
    std::vector<QMSG> messages;
    std::condition_variable arrived;
};

// Adds nothing to WindowRecord, which lets TestHelper::inspectWindow hand out a copy of the whole
// record by plain assignment.
struct Window : WindowRecord {};

// Pseudo windows that only hold children.
bool isRoot(HWND hwnd) {
    return hwnd == HWND_DESKTOP || hwnd == HWND_OBJECT;
}

// A system class passed in place of a class name: 0xFFFF00nn.
std::optional<ULONG> systemClass(PCSZ pszClass) {
    // The pointer is only compared, not followed. Clearing the low 16 bits must leave exactly
    // 0xFFFF0000, so 0xFFFF0003 is a class, while null or an address with higher bits set is not.
    uintptr_t value = reinterpret_cast<uintptr_t>(pszClass);
    if ((value & ~static_cast<uintptr_t>(0xFFFF)) == 0xFFFF0000U) {
        return static_cast<ULONG>(value);
    }
    return std::nullopt;
}

ULONG readUlong(const unsigned char* bytes) {
    ULONG value;
    // Copied bytewise because the values in a parameter block need not be aligned for a ULONG.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// A thread's anchor block and, once it made one, its message queue.
struct ThreadPm {
    std::thread::id thread;
    HAB anchor;
    HMQ queue;
};

// The whole of Presentation Manager's state, under one lock.
class PmState {
  public:
    // The methods below do not lock: the caller holds this mutex for the whole operation. It is
    // not recursive, so taking it inside one of them would hang the thread that already has it.
    std::mutex mutex;
    std::vector<ThreadPm> threads;  // a few: those that called WinInitialize
    // An entry stays until TestHelper::resetPresentation, so WinGetMsg can keep a reference to its
    // queue while it waits.
    std::map<HMQ, std::unique_ptr<MessageQueue>> queues;
    // A map keeps its nodes in place, so a Window pointer stays valid while other windows come and
    // go, until its own entry is erased.
    std::map<HWND, Window> windows;
    // The two roots have no Window of their own, so their child lists live here. As in
    // Window::children, the first entry is the topmost.
    std::map<HWND, std::vector<HWND>> rootChildren;  // of HWND_DESKTOP and HWND_OBJECT
    HAB nextAnchor = 1;
    HMQ nextQueue = 1;
    // Moves on only after a window was made and is not set back by resetPresentation, so a stale
    // handle does not come to name a newer window.
    HWND nextWindow = 0x80000001;
    // Set by SWP_ACTIVATE in WinSetWindowPos and cleared when that window is destroyed.
    HWND active = NULLHANDLE;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    Window* window(HWND hwnd) {
        auto found = windows.find(hwnd);
        return found == windows.end() ? nullptr : &found->second;
    }

    // For a root the list is created on first use, which may allocate, and the result is not null.
    // For another handle null means that there is no such window.
    std::vector<HWND>* childrenOf(HWND parent) {
        if (isRoot(parent)) {
            return &rootChildren[parent];
        }
        Window* w = window(parent);
        return w == nullptr ? nullptr : &w->children;
    }

    // The result points into the vector and goes stale once another thread is added, so it must
    // not be kept beyond the lock.
    ThreadPm* caller() {
        std::thread::id self = std::this_thread::get_id();
        for (ThreadPm& t : threads) {
            if (t.thread == self) {
                return &t;
            }
        }
        return nullptr;
    }

    HMQ queueOfCaller() {
        ThreadPm* t = caller();
        return t == nullptr ? NULLHANDLE : t->queue;
    }

    // Below HWND_OBJECT nothing is ever visible.
    bool underObject(HWND hwnd) {
        // Climbs the parent links and counts hwnd itself, so HWND_OBJECT gives true. A handle with
        // no window gives false. create passes the parent, since the new window is not yet in the
        // table.
        while (!isRoot(hwnd)) {
            Window* w = window(hwnd);
            if (w == nullptr) {
                return false;
            }
            hwnd = w->parent;
        }
        return hwnd == HWND_OBJECT;
    }

    bool isAncestor(HWND ancestor, HWND hwnd) {
        // A window counts as its own ancestor, which lets a filter on a window accept its own
        // messages as well as those of its descendants. The climb stops at a root before comparing
        // it.
        while (hwnd != NULLHANDLE && !isRoot(hwnd)) {
            if (hwnd == ancestor) {
                return true;
            }
            Window* w = window(hwnd);
            hwnd = w == nullptr ? NULLHANDLE : w->parent;
        }
        return false;
    }

    // Places hwnd in its parent's z-order behind `behind` (HWND_TOP, HWND_BOTTOM, a sibling).
    bool place(std::vector<HWND>& siblings, HWND hwnd, HWND behind) {
        // Checked before anything is removed, so a refusal leaves the order as it was.
        if (behind != HWND_TOP && behind != HWND_BOTTOM && behind != hwnd &&
            std::find(siblings.begin(), siblings.end(), behind) == siblings.end()) {
            return false;
        }
        if (behind == hwnd) {
            return true;
        }
        // Taken out first and the neighbour looked up afterwards, because erasing shifts
        // positions. With A, B, C and A to go behind C, the list becomes B, C, then C is found at
        // index 1 and A goes to index 2.
        siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
        if (behind == HWND_TOP) {
            siblings.insert(siblings.begin(), hwnd);
        } else if (behind == HWND_BOTTOM) {
            siblings.push_back(hwnd);
        } else {
            auto at = std::find(siblings.begin(), siblings.end(), behind);
            siblings.insert(at + 1, hwnd);
        }
        return true;
    }

    // Gives NULLHANDLE, with nothing changed, when the parent or a given owner does not exist or
    // the calling thread has no queue. It allocates, so callers run it inside allocating.
    HWND create(HWND parent, ULONG windowClass, PCSZ text, ULONG style, HWND owner, ULONG id,
                HWND behind) {
        std::vector<HWND>* siblings = childrenOf(parent);
        HMQ queue = queueOfCaller();
        if (siblings == nullptr || queue == NULLHANDLE) {
            return NULLHANDLE;
        }
        if (owner != NULLHANDLE && window(owner) == nullptr) {
            return NULLHANDLE;
        }
        Window w;
        w.hwnd = nextWindow;
        w.parent = parent;
        w.owner = owner;
        w.id = id;
        w.windowClass = windowClass;
        w.style = style;
        w.text = text != nullptr ? text : "";
        w.queue = queue;
        // The object tree overrides WS_VISIBLE: a window made there starts hidden whatever its
        // style says.
        w.visible = (style & WS_VISIBLE) != 0 && !underObject(parent);
        HWND hwnd = w.hwnd;
        // Room among the siblings first: a window in the table always has its place there.
        if (siblings->size() == siblings->capacity()) {
            // With this room held, the insertion in place cannot run out of memory after the
            // window is in the table. The capacity asked for goes 1, 3, 7 and so on, so a long
            // list is not copied for every new window.
            siblings->reserve(2 * siblings->size() + 1);
        }
        // `siblings` may point into another entry of this same map; it survives the insertion
        // because map nodes do not move.
        windows.emplace(hwnd, std::move(w));
        // A sibling that is not there puts the new window on top.
        if (!place(*siblings, hwnd, behind)) {
            place(*siblings, hwnd, HWND_TOP);
        }
        ++nextWindow;
        return hwnd;
    }

    // The frame as the display and the trace see it, if showing it makes it appear.
    std::optional<ShownFrame> shownFrame(HWND hwnd, ULONG flags) {
        // Only a visible frame qualifies; every other window yields nothing, which callers take as
        // nothing to show.
        Window* frame = window(hwnd);
        if (frame == nullptr || frame->windowClass != FRAME_CLASS || !frame->visible) {
            return std::nullopt;
        }
        // Each window on the way up must be visible and the climb must end at HWND_DESKTOP.
        // HWND_OBJECT has no Window entry, so reaching it ends in the refusal below.
        for (HWND up = frame->parent; up != HWND_DESKTOP;) {
            Window* w = window(up);
            if (w == nullptr || !w->visible) {
                return std::nullopt;  // below HWND_OBJECT or a hidden window
            }
            up = w->parent;
        }
        Window* client = frame->client != NULLHANDLE ? window(frame->client) : nullptr;
        ShownFrame shown;
        shown.hwnd = hwnd;
        // With a client its text is the one shown, even when it is empty; the frame's own text
        // counts only without a client.
        shown.text = client != nullptr ? client->text : frame->text;
        shown.x = frame->x;
        shown.y = frame->y;
        shown.cx = frame->cx;
        shown.cy = frame->cy;
        shown.flags = flags;
        shown.style = frame->style;
        shown.fcf = frame->frameFlags;
        if (client != nullptr) {
            shown.clientStyle = client->style;
        }
        // Looks at the client first and then the frame, so a parameter set on the client wins over
        // the same one on the frame.
        auto param = [&](ULONG id) -> const std::string* {
            for (Window* w : {client, frame}) {
                if (w != nullptr) {
                    auto found = w->presParams.find(id);
                    if (found != w->presParams.end()) {
                        return &found->second;
                    }
                }
            }
            return nullptr;
        };
        for (auto [id, colour] :
             {std::pair{PP_FOREGROUNDCOLOR, &shown.fg}, std::pair{PP_BACKGROUNDCOLOR, &shown.bg}}) {
            const std::string* bytes = param(id);
            // A value shorter than a ULONG is passed over, and the colour keeps the default of
            // ShownFrame.
            if (bytes != nullptr && bytes->size() >= sizeof(ULONG)) {
                *colour = readUlong(reinterpret_cast<const unsigned char*>(bytes->data()));
            }
        }
        if (const std::string* font = param(PP_FONTNAMESIZE)) {
            shown.font = std::string(font->c_str());  // up to its terminator
        }
        return shown;
    }

    // The shown frame that hwnd is, or whose client it is.
    std::optional<ShownFrame> shownFrameOf(HWND hwnd) {
        // Lets a change to a client reach the display as a change of its frame. Another child
        // passes through unchanged and yields nothing, as shownFrame accepts frames only. The
        // flags are those of the last WinSetWindowPos on the frame.
        Window* w = window(hwnd);
        if (w != nullptr && w->windowClass != FRAME_CLASS && !isRoot(w->parent)) {
            Window* frame = window(w->parent);
            if (frame != nullptr && frame->client == hwnd) {
                hwnd = w->parent;
                w = frame;
            }
        }
        return w != nullptr ? shownFrame(hwnd, w->positionFlags) : std::nullopt;
    }

    // hwnd and all its descendants.
    void subtree(HWND hwnd, std::vector<HWND>& out) {
        // A parent comes before its children in the list, and an unknown handle adds nothing.
        if (Window* w = window(hwnd)) {
            out.push_back(hwnd);
            for (HWND child : w->children) {
                subtree(child, out);
            }
        }
    }

    // Removes the window with everything below it and allocates nothing, so it also serves to
    // clean up after memory ran out. The caller tells the display.
    void destroy(HWND hwnd) {
        Window* w = window(hwnd);
        if (w == nullptr) {
            return;
        }
        while (!w->children.empty()) {
            // The list shrinks with each call, so the front is read anew rather than iterated. `w`
            // stays valid, since only entries of descendants are erased.
            destroy(w->children.front());  // takes itself out of w->children
        }
        if (std::vector<HWND>* siblings = childrenOf(w->parent)) {
            siblings->erase(std::remove(siblings->begin(), siblings->end(), hwnd), siblings->end());
        }
        // Owned windows are not destroyed with their owner unless they are also its descendants;
        // they go on without one.
        for (auto& [handle, other] : windows) {
            if (other.owner == hwnd) {
                other.owner = NULLHANDLE;
            }
        }
        auto queue = queues.find(w->queue);
        if (queue != queues.end()) {
            // Messages for this window go with it, so WinGetMsg does not hand out a handle that no
            // longer exists. Those for other windows in the same queue keep their order.
            std::vector<QMSG>& messages = queue->second->messages;
            messages.erase(std::remove_if(messages.begin(), messages.end(),
                                          [&](const QMSG& m) { return m.hwnd == hwnd; }),
                           messages.end());
        }
        if (active == hwnd) {
            active = NULLHANDLE;
        }
        // Comes last because the steps above still read through `w`.
        windows.erase(hwnd);
    }

    bool passes(const QMSG& m, HWND hwndFilter, ULONG first, ULONG last) {
        // WM_QUIT passes whatever the filter is, so a loop that waits for a narrow range can still
        // end.
        if (m.msg == WM_QUIT) {
            return true;
        }
        if (hwndFilter != NULLHANDLE && !isAncestor(hwndFilter, m.hwnd)) {
            return false;
        }
        if (first == 0 && last == 0) {
            return true;
        }
        if (first <= last) {
            return m.msg >= first && m.msg <= last;
        }
        // With first above last the range is inverted: for first 0x200 and last 0x100, 0x250 and
        // 0x50 pass while 0x150 does not.
        return m.msg >= first || m.msg <= last;
    }

    ULONG now() {
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Milliseconds since the state was made, not the time of day. A count too large for ULONG
        // wraps in the cast.
        return static_cast<ULONG>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
};

// Never destroyed: a thread may still wait in WinGetMsg or post while the process exits.
PmState& pm() {
    // Placement into static storage registers no destructor, so the mutex and condition variables
    // outlive static destruction. The static pointer makes the construction happen once, even when
    // several threads come first together.
    alignas(PmState) static unsigned char storage[sizeof(PmState)];
    static PmState* state = new (storage) PmState();
    return *state;
}

// Without memory for the event the frame is not shown either.
void show(const ShownFrame& frame) {
    allocating([&] {
        if (traceEnabled()) {
            traceEvent("window", TraceFields()
                                     .text("text", frame.text)
                                     .number("x", frame.x)
                                     .number("y", frame.y)
                                     .number("cx", frame.cx)
                                     .number("cy", frame.cy)
                                     .unsignedNumber("flags", frame.flags)
                                     .unsignedNumber("style", frame.style)
                                     .unsignedNumber("fcf", frame.fcf)
                                     .number("clientStyle", frame.clientStyle)
                                     .number("fg", frame.fg)
                                     .number("bg", frame.bg)
                                     .text("font", frame.font));
        }
        currentDisplay().showFrame(frame);
    });
}

// Reads a PRESPARAMS block into the window; false when it is malformed.
bool takePresParams(const void* block, Window& w) {
    // The block is a ULONG with the byte count of what follows, then entries of id, size and that
    // many bytes. One 4-byte colour has a total of 12: the entry header takes 8, the value 4, and
    // 0 ends the loop. Entries before a malformed one are already stored, so the caller discards
    // the window on false; of two entries with one id the later wins.
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    ULONG total = readUlong(bytes);
    const unsigned char* at = bytes + sizeof(ULONG);
    while (total > 0) {
        if (total < 2 * sizeof(ULONG)) {
            return false;
        }
        ULONG id = readUlong(at);
        ULONG size = readUlong(at + sizeof(ULONG));
        total -= 2 * sizeof(ULONG);
        at += 2 * sizeof(ULONG);
        // Compared with what is left after the header, so the copy stays within the declared total
        // and the subtraction below cannot wrap.
        if (size > total) {
            return false;
        }
        w.presParams[id] = std::string(reinterpret_cast<const char*>(at), size);
        at += size;
        total -= size;
    }
    return true;
}

}  // namespace

HAB PosixPresentationService::WinInitialize(ULONG) {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A repeated call on one thread gives back the same anchor instead of a second entry.
    if (ThreadPm* t = state.caller()) {
        return t->anchor;
    }
    return allocating(HAB(NULLHANDLE), [&] {
        state.threads.push_back({std::this_thread::get_id(), state.nextAnchor, NULLHANDLE});
        // The number advances only after the entry is stored, so running out of memory uses none
        // up.
        return state.nextAnchor++;
    });
}

HMQ PosixPresentationService::WinCreateMsgQueue(HAB hab, LONG) {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    ThreadPm* self = state.caller();
    // The anchor must be the calling thread's own, and a thread gets one queue: a second request
    // is refused.
    if (self == nullptr || self->anchor != hab || self->queue != NULLHANDLE) {
        return NULLHANDLE;
    }
    return allocating(HMQ(NULLHANDLE), [&]() -> HMQ {
        std::unique_ptr<MessageQueue> queue(new (std::nothrow) MessageQueue());
        if (queue == nullptr) {
            return NULLHANDLE;
        }
        queue->thread = self->thread;
        HMQ hmq = state.nextQueue;
        state.queues.emplace(hmq, std::move(queue));
        // Set after the queue is in the map, since the insertion may fail and the thread must not
        // be left with a handle to nothing.
        self->queue = hmq;
        ++state.nextQueue;
        return hmq;
    });
}

ULONG PosixPresentationService::WinMessageBox(HWND, HWND, PCSZ pszText, PCSZ pszCaption,
                                              ULONG idWindow, ULONG flStyle) {
    // Runs without the state's lock, so other threads can go on working with windows while the box
    // is up. The event follows it because it carries the result.
    ULONG result = currentDisplay().messageBox(pszCaption, pszText, flStyle);
    if (traceEnabled()) {
        allocating([&] {  // without memory for the event the box was shown all the same
            traceEvent("messagebox", TraceFields()
                                         .text("title", pszCaption)
                                         .text("text", pszText)
                                         .unsignedNumber("style", flStyle)
                                         .unsignedNumber("id", idWindow)
                                         .unsignedNumber("result", result));
        });
    }
    return result;
}

HWND PosixPresentationService::WinCreateStdWindow(HWND hwndParent, ULONG flStyle,
                                                  PULONG pflCreateFlags, PCSZ pszClientClass,
                                                  PCSZ pszTitle, ULONG flStyleClient, HMODULE,
                                                  ULONG idResources, PHWND phwndClient) {
    // Cleared before any check, so the caller finds no client handle after whichever failure.
    if (phwndClient != nullptr) {
        *phwndClient = NULLHANDLE;
    }
    if (pflCreateFlags == nullptr) {
        return NULLHANDLE;
    }
    // Stays empty when no class is given, and the frame is then made without a client.
    std::optional<ULONG> clientClass;
    if (pszClientClass != nullptr) {
        clientClass = systemClass(pszClientClass);
        if (!clientClass) {
            return NULLHANDLE;  // no class can have been registered
        }
    }
    std::optional<ShownFrame> shown;
    HWND frame = NULLHANDLE;
    {
        PmState& state = pm();
        std::lock_guard<std::mutex> lock(state.mutex);
        bool made = allocating(false, [&] {
            frame = state.create(hwndParent, FRAME_CLASS, pszTitle, flStyle, NULLHANDLE,
                                 idResources, HWND_TOP);
            if (frame == NULLHANDLE) {
                return false;
            }
            // The flags must be in place before shownFrame copies them below.
            state.window(frame)->frameFlags = *pflCreateFlags;
            if (clientClass) {
                // The frame is both parent and owner of the client: as its parent it takes the
                // client along when it is destroyed.
                HWND client = state.create(frame, *clientClass, "", flStyleClient, frame, CLIENT_ID,
                                           HWND_TOP);
                if (client == NULLHANDLE) {
                    return false;
                }
                // Frame controls are visible; the frame alone decides whether they show.
                state.window(client)->visible = !state.underObject(frame);
                state.window(frame)->client = client;
                if (phwndClient != nullptr) {
                    *phwndClient = client;
                }
            }
            // Empty when the frame was created hidden; WinSetWindowPos with SWP_SHOW then shows it
            // later.
            shown = state.shownFrame(frame, 0);
            return true;
        });
        if (!made) {
            // Refused or out of memory half way: what was made goes again, with its client.
            if (frame != NULLHANDLE) {
                state.destroy(frame);
            }
            if (phwndClient != nullptr) {
                *phwndClient = NULLHANDLE;
            }
            return NULLHANDLE;
        }
    }
    if (shown) {
        show(*shown);
    }
    return frame;
}

BOOL PosixPresentationService::WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, PVOID pbParam) {
    if (cbParam > 0 && pbParam == nullptr) {
        return FALSE;
    }
    PmState& state = pm();
    std::unique_lock<std::mutex> lock(state.mutex);
    Window* w = state.window(hwnd);
    if (w == nullptr) {
        return FALSE;
    }
    std::optional<ShownFrame> changed;
    if (!allocating([&] {
            // A size of 0 stores an empty value and does not remove the entry. For a colour on a
            // client this still hides the frame's value, since the lookup stops at the first entry
            // it finds.
            w->presParams[id] = cbParam > 0
                                    ? std::string(static_cast<const char*>(pbParam), cbParam)
                                    : std::string();
            changed = state.shownFrameOf(hwnd);
        })) {
        return FALSE;
    }
    // `changed` is a copy, so the display can work from it while other threads alter or destroy
    // the window.
    lock.unlock();
    if (changed) {
        framesDisplay().changeFrame(*changed);
    }
    return TRUE;
}

BOOL PosixPresentationService::WinSetWindowText(HWND hwnd, PCSZ pszText) {
    PmState& state = pm();
    std::unique_lock<std::mutex> lock(state.mutex);
    Window* w = state.window(hwnd);
    if (w == nullptr) {
        return FALSE;
    }
    std::optional<ShownFrame> changed;
    if (!allocating([&] {
            // A null text is stored as an empty one. Set on a client, it also becomes the text
            // shown for the frame.
            w->text = pszText != nullptr ? pszText : "";
            changed = state.shownFrameOf(hwnd);
        })) {
        return FALSE;
    }
    lock.unlock();
    if (changed) {
        framesDisplay().changeFrame(*changed);
    }
    return TRUE;
}

LONG PosixPresentationService::WinQuerySysValue(HWND hwndDesktop, LONG iSysValue) {
    if (hwndDesktop != HWND_DESKTOP || (iSysValue != SV_CXSCREEN && iSysValue != SV_CYSCREEN)) {
        return 0;
    }
    // 1024 by 768 is the answer where screenSize leaves the two values as they are.
    LONG width = 1024;
    LONG height = 768;
    screenSize(width, height);
    return iSysValue == SV_CXSCREEN ? width : height;
}

BOOL PosixPresentationService::WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y,
                                               LONG cx, LONG cy, ULONG fl) {
    // At most one of these three outcomes is set under the lock; it selects the one display call
    // made after it.
    std::optional<ShownFrame> shown;
    std::optional<ShownFrame> changed;
    bool hidden = false;
    {
        PmState& state = pm();
        std::lock_guard<std::mutex> lock(state.mutex);
        Window* w = state.window(hwnd);
        if (w == nullptr) {
            return FALSE;
        }
        bool done = allocating(false, [&] {
            // Done first because it is the step that can be refused: an unknown sibling then
            // leaves position, size and visibility untouched.
            if ((fl & SWP_ZORDER) != 0) {
                std::vector<HWND>* siblings = state.childrenOf(w->parent);
                if (siblings == nullptr || !state.place(*siblings, hwnd, hwndInsertBehind)) {
                    return false;
                }
            }
            if ((fl & SWP_MOVE) != 0) {
                w->x = x;
                w->y = y;
            }
            if ((fl & SWP_SIZE) != 0) {
                // A negative extent becomes 0, so -5 is stored as 0.
                w->cx = cx < 0 ? 0 : cx;
                w->cy = cy < 0 ? 0 : cy;
            }
            // Kept for shownFrameOf, which passes them on with later changes of text or
            // parameters.
            w->positionFlags = fl;
            bool wasVisible = w->visible;
            // Hiding wins when both SWP_HIDE and SWP_SHOW are given. Below HWND_OBJECT a request
            // to show is ignored, though the call still succeeds.
            if ((fl & SWP_HIDE) != 0) {
                w->visible = false;
            } else if ((fl & SWP_SHOW) != 0 && !state.underObject(hwnd)) {
                w->visible = true;
            }
            if ((fl & SWP_ACTIVATE) != 0) {
                state.active = hwnd;
            }
            // Compares visibility before and after, so SWP_SHOW on a window already visible is not
            // a new appearance; with SWP_MOVE or SWP_SIZE it counts as a change. A new z-order
            // alone tells the display nothing.
            if (!wasVisible && w->visible) {
                shown = state.shownFrame(hwnd, fl);
            } else if (wasVisible && !w->visible) {
                hidden = true;
            } else if (w->visible && (fl & (SWP_MOVE | SWP_SIZE)) != 0) {
                changed = state.shownFrame(hwnd, fl);
            }
            return true;
        });
        if (!done) {
            return FALSE;
        }
    }
    if (shown) {
        show(*shown);
    } else if (changed) {
        framesDisplay().changeFrame(*changed);
    } else if (hidden) {
        framesDisplay().hideFrame(hwnd);
    }
    return TRUE;
}

HWND PosixPresentationService::WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName,
                                               ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                                               HWND hwndOwner, HWND hwndInsertBehind, ULONG id,
                                               PVOID, PVOID pPresParams) {
    // A null class is refused here too, since it lies outside the range of system classes.
    std::optional<ULONG> windowClass = systemClass(pszClass);
    if (!windowClass) {
        return NULLHANDLE;
    }
    std::optional<ShownFrame> shown;
    HWND hwnd = NULLHANDLE;
    {
        PmState& state = pm();
        std::lock_guard<std::mutex> lock(state.mutex);
        bool made = allocating(false, [&] {
            hwnd = state.create(hwndParent, *windowClass, pszName, flStyle, hwndOwner, id,
                                hwndInsertBehind);
            if (hwnd == NULLHANDLE) {
                return false;
            }
            Window* w = state.window(hwnd);
            w->x = x;
            w->y = y;
            w->cx = cx < 0 ? 0 : cx;
            w->cy = cy < 0 ? 0 : cy;
            // Read before shownFrame, so colours and font are already in the first picture of the
            // frame.
            if (pPresParams != nullptr && !takePresParams(pPresParams, *w)) {
                return false;
            }
            shown = state.shownFrame(hwnd, 0);
            return true;
        });
        if (!made) {
            // Malformed parameters or out of memory half way: the window goes again.
            if (hwnd != NULLHANDLE) {
                state.destroy(hwnd);
            }
            return NULLHANDLE;
        }
    }
    if (shown) {
        show(*shown);
    }
    return hwnd;
}

BOOL PosixPresentationService::WinGetMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                                         ULONG msgFilterLast) {
    if (pqmsg == nullptr) {
        return FALSE;
    }
    PmState& state = pm();
    std::unique_lock<std::mutex> lock(state.mutex);
    auto found = state.queues.find(state.queueOfCaller());
    if (found == state.queues.end()) {
        // A thread without a queue gets a zeroed message and FALSE, which ends an ordinary message
        // loop instead of blocking it for good.
        std::memset(pqmsg, 0, sizeof *pqmsg);
        return FALSE;
    }
    MessageQueue& queue = *found->second;
    // Each pass searches from the oldest message again, so a wakeup without cause, or for a
    // message the filter rejects, just leads back to waiting.
    for (;;) {
        auto message =
            std::find_if(queue.messages.begin(), queue.messages.end(), [&](const QMSG& m) {
                return state.passes(m, hwndFilter, msgFilterFirst, msgFilterLast);
            });
        if (message != queue.messages.end()) {
            *pqmsg = *message;
            // Earlier messages that the filter turned down stay where they are for a later call.
            queue.messages.erase(message);
            return pqmsg->msg == WM_QUIT ? FALSE : TRUE;
        }
        // Gives up the lock while waiting, which lets other threads post, and holds it again when
        // the search resumes.
        queue.arrived.wait(lock);
    }
}

MRESULT PosixPresentationService::WinDispatchMsg(HAB, PQMSG) {
    return nullptr;  // the system classes take no action on posted messages
}

BOOL PosixPresentationService::WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    HMQ target;
    // Without a window the message goes to the caller's own queue; otherwise it goes to the queue
    // of the thread that created the window. When neither exists the target is NULLHANDLE, which
    // is no key in the map as queue numbers start at 1, and the call fails.
    if (hwnd == NULLHANDLE) {
        target = state.queueOfCaller();
    } else {
        Window* w = state.window(hwnd);
        target = w == nullptr ? NULLHANDLE : w->queue;
    }
    auto found = state.queues.find(target);
    if (found == state.queues.end()) {
        return FALSE;
    }
    QMSG message{};
    message.hwnd = hwnd;
    message.msg = msg;
    message.mp1 = mp1;
    message.mp2 = mp2;
    message.time = state.now();
    if (!allocating([&] { found->second->messages.push_back(message); })) {
        return FALSE;
    }
    // Signalled only after the message is stored, so the woken thread finds it once this call lets
    // go of the lock.
    found->second->arrived.notify_all();
    return TRUE;
}

BOOL PosixPresentationService::WinDestroyWindow(HWND hwnd) {
    PmState& state = pm();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.window(hwnd) == nullptr) {
        return FALSE;
    }
    // Collected before destroy, since the tree can no longer be walked afterwards. The display is
    // then told of each handle in it, whether or not it was a frame.
    std::vector<HWND> gone;
    if (!allocating([&] { state.subtree(hwnd, gone); })) {
        gone.clear();  // without the list, at least the window itself
    }
    state.destroy(hwnd);
    lock.unlock();
    if (gone.empty()) {
        framesDisplay().hideFrame(hwnd);
    }
    for (HWND each : gone) {
        framesDisplay().hideFrame(each);
    }
    return TRUE;
}

bool TestHelper::inspectWindow(HWND hwnd, WindowRecord& record) {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    Window* w = state.window(hwnd);
    if (w == nullptr) {
        return false;
    }
    record = *w;
    return true;
}

std::vector<HWND> TestHelper::liveWindows() {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The handles come out in ascending order, as the map is sorted by key.
    std::vector<HWND> handles;
    for (const auto& [hwnd, w] : state.windows) {
        handles.push_back(hwnd);
    }
    return handles;
}

HWND TestHelper::activeWindow() {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.active;
}

size_t TestHelper::pendingMessages(HMQ hmq) {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.queues.find(hmq);
    // An unknown queue counts as having no messages.
    return found == state.queues.end() ? 0 : found->second->messages.size();
}

void TestHelper::resetPresentation() {
    PmState& state = pm();
    std::lock_guard<std::mutex> lock(state.mutex);
    // clear would keep the vector's capacity; swapping with an empty one gives it up. The handle
    // counters are left alone, so handles from before the reset are not given out again at once.
    std::vector<ThreadPm>().swap(state.threads);  // as at start: the next thread allocates
    state.queues.clear();
    state.windows.clear();
    state.rootChildren.clear();
    state.active = NULLHANDLE;
}

PresentationService& defaultPresentationService() {
    static PosixPresentationService service;
    return service;
}

}  // namespace host::posix
