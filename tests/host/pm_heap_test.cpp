// Presentation Manager, its displays and the trace's setting with the C heap wrapped: with
// each allocation of a call failing in turn, the call gives its answer for no memory and
// leaves no half-made window, no message and no broken report behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/os2.h"
#include "host/posix/display.h"
#include "host/posix/testing.h"
#include "host/posix/trace.h"
#include "tests/host/heap_sweep.h"
#include "tests/host/ipc_fixture.h"

namespace {

using heaptest::sweepFailures;
using host::posix::TestHelper;
using host::posix::WindowRecord;
using ipctest::ScopedEnv;
using ipctest::TempDir;

// Asking whether there is a trace copies its setting: without memory for that the answer is
// "no trace", not an exception through the call that asked.
TEST(TraceHeap, WithoutMemoryThereIsNoTraceAndNothingThrows) {
    // The three functions given to sweepFailures prepare a run, make the call, and check its
    // result together with whether an allocation failed in that run.
    TempDir dir;
    // A name this long does not fit the buffer inside std::string, so copying the setting has to
    // allocate and there is something to fail.
    ScopedEnv trace("OS2_TRACE", dir.file("a-trace-with-a-name-longer-than-a-short-string"));
    long runs = sweepFailures(
        [] {
            ScopedEnv off("OS2_TRACE", nullptr);
            host::posix::traceEnabled();  // forgets the file: the next call opens it anew
        },
        [] {
            try {
                return host::posix::traceEnabled() ? 1 : 0;
            } catch (const std::bad_alloc&) {
                // An escaping exception becomes a value of its own, so the check can tell it from
                // the valid answer "no trace".
                return -1;
            }
        },
        [](int enabled, bool failed) {
            EXPECT_NE(enabled, -1) << "bad_alloc escaped";
            // The run without a failure must find the trace. Otherwise a function that answered 0
            // every time would pass.
            EXPECT_EQ(enabled, failed ? 0 : 1);
        });
    // Without this, a sweep that met no allocation would pass and prove nothing.
    EXPECT_GT(runs, 0);
}

// Fixture for the sweeps. A test lists its cases, and run takes each through prepare, act and
// check for every allocation that is made to fail. The three steps share the handles and the
// captured text through the members below, so prepare has to set anew whatever an earlier run
// changed.
class PmHeap : public ::testing::Test {
  protected:
    void TearDown() override { TestHelper::resetPresentation(); }

    // A Presentation Manager of its own, with the caller's anchor block and queue.
    void fresh() {
        // A thread may have only one message queue, so without the reset the second run of a sweep
        // would get no queue from WinCreateMsgQueue.
        TestHelper::resetPresentation();
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, NULLHANDLE);
    }

    // Makes two windows in one call: the frame, which is returned, and a static-text client,
    // stored through clientOut. The client's own text is empty, which is why showing a new frame
    // on the console writes just a line break.
    static HWND createFrame(ULONG style, HWND* clientOut) {
        ULONG fcf = FCF_DLGBORDER;
        return WinCreateStdWindow(HWND_DESKTOP, style, &fcf, WC_STATIC, "Frame", SS_TEXT, 0, 1,
                                  clientOut);
    }

    // Returns nothing because gtest's ASSERT macros leave the function with a plain return. They
    // end this helper only, not the step that called it.
    void frameWithClient(bool visible) {
        frame = createFrame(visible ? WS_VISIBLE : 0, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_NE(client, NULLHANDLE);
    }

    // Uses EXPECT, since a function that returns a value cannot use ASSERT. For an unknown handle
    // the test fails, but a default record still comes back.
    static WindowRecord record(HWND hwnd) {
        WindowRecord r;
        EXPECT_TRUE(TestHelper::inspectWindow(hwnd, r)) << hwnd;
        return r;
    }

    static std::vector<HWND> live() { return TestHelper::liveWindows(); }

    // One call to sweep. Results travel as uintptr_t, so handles, booleans and numbers fit a
    // single signature, and value() below does the conversion.
    struct Case {
        const char* name;
        const char* pm;  // OS2_PM while it runs
        bool console;    // standard error is captured into `err` for `check`
        std::function<void()> prepare;
        std::function<uintptr_t()> act;
        std::function<void(uintptr_t result, bool failed)> check;
    };

    // Without a trace: nlohmann::json allocates when it destroys an object or an array, and
    // a failure there ends the process (the destructor is noexcept), so the events that the
    // calls trace cannot be swept.
    void run(const std::vector<Case>& cases) {
        ScopedEnv trace("OS2_TRACE", nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Lives for the whole sweep of this case, so prepare, act and check see the same
            // display setting.
            ScopedEnv pm("OS2_PM", c.pm);
            long runs = sweepFailures(
                [&] {
                    // Preparing comes before the capture starts, so whatever it writes to standard
                    // error stays out of `err`.
                    c.prepare();
                    if (c.console) {
                        testing::internal::CaptureStderr();
                    }
                },
                c.act,
                [&](uintptr_t result, bool failed) {
                    if (c.console) {
                        // Ended in every run before the check, because gtest allows only one
                        // capture of standard error at a time and the next run starts another.
                        err = testing::internal::GetCapturedStderr();
                    }
                    c.check(result, failed);
                });
            EXPECT_GT(runs, 0) << "no allocation to fail";
        }
    }

    // No X display and no screen size from outside: the cases then behave the same on a desktop
    // and without one, and the width falls back to 1024.
    ScopedEnv noDesktop{"DISPLAY", nullptr};
    ScopedEnv screen{"OS2_SCREEN", nullptr};
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    std::string err;
};

template <class T>
uintptr_t value(T v) {
    return static_cast<uintptr_t>(v);
}

// A PRESPARAMS block: its size, then id, size and bytes of each parameter.
std::vector<unsigned char> presParams(const std::vector<std::pair<ULONG, std::string>>& params) {
    // The first four bytes are reserved for the total, which is known only once the parameters
    // have been appended.
    std::vector<unsigned char> block(sizeof(ULONG));
    // Numbers are copied byte by byte, because one that follows a string of odd length is not
    // aligned for a ULONG.
    auto put = [&](ULONG number) {
        unsigned char bytes[sizeof number];
        std::memcpy(bytes, &number, sizeof number);
        block.insert(block.end(), bytes, bytes + sizeof number);
    };
    for (const auto& [id, bytes] : params) {
        put(id);
        put(static_cast<ULONG>(bytes.size()));
        block.insert(block.end(), bytes.begin(), bytes.end());
    }
    // The total leaves out its own four bytes. For a 4-byte colour and the 25-byte font used below
    // it is (8 + 4) + (8 + 25) = 45, in a block of 49 bytes.
    ULONG total = static_cast<ULONG>(block.size() - sizeof(ULONG));
    std::memcpy(block.data(), &total, sizeof total);
    return block;
}

TEST_F(PmHeap, WindowsAndQueuesAreMadeWholeOrNotAtAll) {
    // The explicit length takes in the terminating zero: 24 characters and one more byte.
    const std::string font("12.Helvetica Bold Italic", 25);  // with its terminator
    const std::string text = "Please wait while it unpacks";
    std::vector<unsigned char> params = presParams(
        {{PP_FOREGROUNDCOLOR, std::string("\x01\x02\x03\x00", 4)}, {PP_FONTNAMESIZE, font}});

    // WinPostMsg allocates only when its queue needs another block: filled up to there.
    size_t fill = 0;
    // Counts the posts that a new queue takes without allocating. The post that does allocate
    // leaves the loop before the increment, so if the tenth one allocates, fill is 9.
    fresh();
    frameWithClient(false);
    for (;; ++fill) {
        // Ends the test if no post ever allocates, where the loop would otherwise run on.
        ASSERT_LT(fill, 100000U);
        // Cleared right before the post, so the count below belongs to this one call.
        heapfault::resetCounts();
        ASSERT_TRUE(WinPostMsg(frame, WM_USER, nullptr, nullptr));
        if (heapfault::mallocCalls() > 0) {
            break;
        }
    }

    const ULONG show = SWP_ZORDER | SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ACTIVATE;
    // The lambdas refer to the locals above and to the fixture's members, which holds because run
    // finishes with them before this function returns.
    const std::vector<Case> cases = {
        {"WinInitialize", "none", false, [] { TestHelper::resetPresentation(); },
         [] { return value(WinInitialize(0)); },
         [](uintptr_t anchor, bool failed) {
             EXPECT_EQ(anchor == NULLHANDLE, failed);
             EXPECT_NE(WinInitialize(0), NULLHANDLE);  // and once there is memory again
         }},
        {"WinCreateMsgQueue", "none", false,
         [&] {
             TestHelper::resetPresentation();
             hab = WinInitialize(0);
         },
         [&] { return value(WinCreateMsgQueue(hab, 0)); },
         [&](uintptr_t made, bool failed) {
             EXPECT_EQ(made == NULLHANDLE, failed);
             // After a failure the same thread must still be able to create its queue. A half-made
             // one left behind would block this, since a thread gets only one.
             HMQ queue = made != NULLHANDLE ? static_cast<HMQ>(made) : WinCreateMsgQueue(hab, 0);
             ASSERT_NE(queue, NULLHANDLE);
             // Without a window the message goes to the caller's own queue. A count of exactly 1
             // shows that the queue works and held nothing before.
             EXPECT_TRUE(WinPostMsg(NULLHANDLE, WM_USER, nullptr, nullptr));
             EXPECT_EQ(TestHelper::pendingMessages(queue), 1U);
         }},
        {"WinCreateStdWindow, shown on the console", "console", true,
         [&] {
             fresh();
             // A value that is not null, so the check can see that a failed call really stores
             // NULLHANDLE here and does not just leave the variable alone.
             client = 0xDEAD;
         },
         [&] { return value(createFrame(WS_VISIBLE, &client)); },
         [&](uintptr_t made, bool failed) {
             auto hwnd = static_cast<HWND>(made);
             if (hwnd == NULLHANDLE) {
                 EXPECT_TRUE(failed);
                 EXPECT_EQ(client, NULLHANDLE);
                 EXPECT_EQ(live(), std::vector<HWND>());
                 EXPECT_EQ(err, "");
                 return;
             }
             EXPECT_EQ(live(), (std::vector<HWND>{hwnd, client}));
             EXPECT_EQ(record(hwnd).client, client);
             EXPECT_EQ(record(client).parent, hwnd);
             EXPECT_TRUE(record(hwnd).visible);
             // Losing the memory for the console output does not undo the window: the handle is
             // valid and nothing is written. Part of a line is never accepted.
             EXPECT_EQ(err, failed && err.empty() ? "" : "\n");  // the client's empty text
         }},
        {"WinCreateWindow with presentation parameters", "none", false,
         [&] {
             fresh();
             frameWithClient(false);
         },
         [&] {
             // Placed at HWND_TOP, which puts the new window ahead of the existing client in the
             // frame's list of children.
             return value(WinCreateWindow(frame, WC_STATIC, "Static text", WS_VISIBLE, 1, 2, 30, 40,
                                          frame, HWND_TOP, 9, nullptr, params.data()));
         },
         [&](uintptr_t made, bool failed) {
             auto hwnd = static_cast<HWND>(made);
             if (hwnd == NULLHANDLE) {
                 EXPECT_TRUE(failed);
                 EXPECT_EQ(live(), (std::vector<HWND>{frame, client}));
                 // A refused creation must also be absent from the parent's list, not only from
                 // the list of live windows.
                 EXPECT_EQ(record(frame).children, std::vector<HWND>{client});
                 return;
             }
             EXPECT_EQ(live().size(), 3U);
             EXPECT_EQ(record(frame).children, (std::vector<HWND>{hwnd, client}));
             WindowRecord w = record(hwnd);
             EXPECT_EQ(w.text, "Static text");
             // The size is checked before the lookup below, because operator[] would add an empty
             // entry for a missing parameter.
             EXPECT_EQ(w.presParams.size(), 2U);
             EXPECT_EQ(w.presParams[PP_FONTNAMESIZE], font);
         }},
        {"WinSetPresParam", "none", false,
         [&] {
             fresh();
             frameWithClient(true);
         },
         [&] {
             return value(WinSetPresParam(client, PP_FONTNAMESIZE, static_cast<ULONG>(font.size()),
                                          const_cast<char*>(font.data())));
         },
         [&](uintptr_t done, bool failed) {
             // Success and a failed allocation exclude each other: the setting may not report
             // success after losing its memory.
             EXPECT_EQ(done == FALSE, failed);
             if (done) {
                 EXPECT_EQ(record(client).presParams[PP_FONTNAMESIZE], font);
             }
         }},
        {"WinSetWindowText", "none", false,
         [&] {
             fresh();
             frameWithClient(true);
         },
         [&] { return value(WinSetWindowText(client, text.c_str())); },
         [&](uintptr_t done, bool failed) {
             EXPECT_EQ(done == FALSE, failed);
             if (done) {
                 EXPECT_EQ(record(client).text, text);
             }
         }},
        {"WinSetWindowPos, shown on the console", "console", true,
         [&] {
             fresh();
             frameWithClient(false);
             // Set while the frame is hidden, so the text first reaches the console through the
             // call under test.
             ASSERT_TRUE(WinSetWindowText(client, text.c_str()));
         },
         [&] { return value(WinSetWindowPos(frame, HWND_TOP, 10, 20, 300, 100, show)); },
         [&](uintptr_t done, bool failed) {
             // Two outcomes are allowed without memory: the call is refused, or the window is
             // placed but its text is not printed. Silence in a run without a failure is an error.
             EXPECT_TRUE(done || failed);
             if (!done || err.empty()) {
                 EXPECT_TRUE(failed);
                 EXPECT_EQ(err, "");
             } else {
                 EXPECT_EQ(err, text + "\n");
                 EXPECT_EQ(record(frame).x, 10);
                 EXPECT_EQ(TestHelper::activeWindow(), frame);
             }
         }},
        {"WinPostMsg", "none", false,
         [&] {
             fresh();
             frameWithClient(false);
             // Uses up the room measured above, so the next post is the one that has to allocate.
             for (size_t i = 0; i < fill; ++i) {
                 ASSERT_TRUE(WinPostMsg(frame, WM_USER, nullptr, nullptr));
             }
         },
         [&] { return value(WinPostMsg(frame, WM_USER + 1, nullptr, nullptr)); },
         [&](uintptr_t done, bool failed) {
             EXPECT_EQ(done == FALSE, failed);
             // A refused post leaves the count as it was, and a successful one adds exactly one.
             EXPECT_EQ(TestHelper::pendingMessages(hmq), fill + (done ? 1 : 0));
         }},
        {"WinDestroyWindow", "none", false,
         [&] {
             fresh();
             frameWithClient(true);
             // A window below the client makes the tree three levels deep, so destroying the frame
             // has to reach further than its direct children.
             ASSERT_NE(WinCreateWindow(client, WC_STATIC, "Child", WS_VISIBLE, 0, 0, 1, 1,
                                       NULLHANDLE, HWND_TOP, 2, nullptr, nullptr),
                       NULLHANDLE);
         },
         [&] { return value(WinDestroyWindow(frame)); },
         [&](uintptr_t done, bool) {
             // The failure flag is ignored: destruction has to succeed even when an allocation
             // fails, or windows could not be cleared away when memory is short.
             EXPECT_TRUE(done);
             EXPECT_EQ(live(), std::vector<HWND>());
         }},
    };
    run(cases);
}

TEST_F(PmHeap, MessageBoxesAndNotesAreWholeOrNotAtAll) {
    const std::string report = "Title\nThe text.\n";
    const std::string unknown =
        "os2 host: OS2_PM=bogus is not known; windows and message boxes go to the console\n";
    // Shared by two cases that differ only in the display setting and in what may appear on
    // standard error.
    auto messageBox = [] {
        return value(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "The text.", "Title", 3, MB_OK));
    };
    int round = 0;
    const std::vector<Case> cases = {
        {"WinMessageBox on the console", "console", true, [] {}, messageBox,
         [&](uintptr_t result, bool failed) {
             // The answer does not depend on memory; only the printed report may be missing.
             EXPECT_EQ(result, MBID_OK);
             EXPECT_EQ(err, failed && err.empty() ? "" : report);
         }},
        {"WinMessageBox, OS2_PM not known", "bogus", true,
         [] {
             // The note about an unknown setting is not repeated while the setting stays the same.
             // Using another one for a moment makes the next run print it again, so each run meets
             // the same allocations.
             ScopedEnv none("OS2_PM", "none");
             host::posix::currentDisplay();  // forgets the last note
         },
         messageBox,
         [&](uintptr_t result, bool failed) {
             EXPECT_EQ(result, MBID_OK);
             if (!failed) {
                 EXPECT_EQ(err, unknown + report);
             } else {
                 // The note and the report may be lost independently, but each is whole or absent,
                 // and the note comes first.
                 EXPECT_TRUE(err == "" || err == unknown || err == report ||
                             err == unknown + report)
                     << err;
             }
         }},
        {"WinQuerySysValue, OS2_SCREEN malformed", "none", true,
         [&] {
             // A value is noted once only: a new one for every run.
             ::setenv("OS2_SCREEN", ("wide" + std::to_string(++round)).c_str(), 1);
         },
         [] { return value(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN)); },
         [&](uintptr_t width, bool failed) {
             // A malformed setting gives the default width, whether or not there was memory to
             // report it.
             EXPECT_EQ(width, 1024U);
             std::string note = "os2 host: OS2_SCREEN=wide" + std::to_string(round) +
                                " is not WIDTHxHEIGHT (each 1 to 32767) and is ignored\n";
             EXPECT_EQ(err, failed && err.empty() ? "" : note);
         }},
    };
    run(cases);
}

}  // namespace
