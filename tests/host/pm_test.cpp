// Presentation Manager: queues per thread, posting across threads, window records, the
// console and none displays, the screen size and the trace.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "host/os2.h"
#include "host/posix/presentation.h"
#include "host/posix/testing.h"
#include "tests/host/ipc_fixture.h"

namespace {

using host::posix::TestHelper;
using host::posix::WindowRecord;
using ipctest::ScopedEnv;
using ipctest::TempDir;

// Standard error goes to a file while the guard lives.
class CaptureStderr {
  public:
    // Points descriptor 2 at the file and keeps a duplicate of the old one for restore. The flush
    // comes first, so text still buffered goes to the old destination. The file is truncated on
    // opening, so a later guard can use the same path, and the extra descriptor is closed because
    // descriptor 2 keeps the file open.
    explicit CaptureStderr(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CaptureStderr() { restore(); }
    // Ends the capture before reading, so buffered text is in the file. Anything written
    // afterwards goes to the real standard error, and a second call reads the same content again.
    std::string text() {
        restore();
        return ipctest::readFile(path_);
    }

  private:
    void restore() {
        // The descriptor doubles as a flag: it is -1 once restored, so the destructor does nothing
        // after text(). Without that, it would use a descriptor that is already closed.
        if (saved_ >= 0) {
            // Flushed while descriptor 2 is still the file. After the dup2 the buffered text would
            // land on the real standard error.
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

// Fixture that gives the test's thread its anchor block and queue, without which it could not
// create windows. Calls are traced to a file in a temporary directory, so tests can compare window
// records, standard error and trace events for the same call.
class PmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears what an earlier test left on this thread, since WinCreateMsgQueue refuses a
        // second queue.
        host::posix::TestHelper::resetPresentation();
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hab, NULLHANDLE);
        ASSERT_NE(hmq, NULLHANDLE);
    }
    void TearDown() override { host::posix::TestHelper::resetPresentation(); }

    // The wait window as the unpacker builds it, shown on a screen of the current size.
    HWND waitWindow(HWND* clientOut = nullptr) {
        ULONG fcf = FCF_DLGBORDER | FCF_NOBYTEALIGN;
        HWND client = NULLHANDLE;
        // WS_VISIBLE is left out, so nothing is shown until colours, font, text and position are
        // set. The call to WinSetWindowPos below then produces the single window event, complete
        // with these values.
        HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_ANIMATE, &fcf, WC_STATIC, "",
                                        SS_TEXT | DT_CENTER | DT_VCENTER, 0, 0, &client);
        EXPECT_NE(frame, NULLHANDLE);
        EXPECT_NE(client, NULLHANDLE);
        ULONG black = 0x000000;
        ULONG white = 0xFFFFFF;
        char font[] = "9.WarpSans Bold";
        EXPECT_TRUE(WinSetPresParam(client, PP_FOREGROUNDCOLOR, 4, &black));
        EXPECT_TRUE(WinSetPresParam(client, PP_BACKGROUNDCOLOR, 4, &white));
        // sizeof counts the terminator, so 16 bytes are stored for 15 characters.
        EXPECT_TRUE(WinSetPresParam(client, PP_FONTNAMESIZE, sizeof font, font));
        EXPECT_TRUE(WinSetWindowText(client, "Please wait while Tolvex unpacks itself..."));
        LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
        LONG cx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
        WindowRecord record;
        EXPECT_TRUE(TestHelper::inspectWindow(frame, record));
        EXPECT_FALSE(record.visible);  // hidden until placed
        // Centres the window: (1024 - 600) / 2 = 212 and (768 - 80) / 2 = 344 on the default
        // screen, 20 and 200 on one of 640x480.
        EXPECT_TRUE(WinSetWindowPos(frame, HWND_TOP, (cx - 600) / 2, (cy - 80) / 2, 600, 80,
                                    SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));
        if (clientOut != nullptr) {
            *clientOut = client;
        }
        return frame;
    }

    // Members are initialised in the order of declaration: the directory must exist before the
    // trace path is built from it, and the path before it is put into the environment.
    TempDir dir;
    std::string trace = dir / "trace.jsonl";
    ScopedEnv traceSetting{"OS2_TRACE", trace};
    ScopedEnv screen{"OS2_SCREEN", std::nullopt};
    ScopedEnv noDesktop{"DISPLAY", std::nullopt};  // the console, also on a desktop
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
};

TEST_F(PmTest, WaitWindowOnTheConsole) {
    ScopedEnv display("OS2_PM", std::nullopt);
    CaptureStderr captured(dir / "stderr");
    HWND client = NULLHANDLE;
    HWND frame = waitWindow(&client);
    // The client's text is what gets printed, as the frame's own is empty. Reading it also ends
    // the capture.
    EXPECT_EQ(captured.text(), "Please wait while Tolvex unpacks itself...\n");

    WindowRecord record;
    ASSERT_TRUE(TestHelper::inspectWindow(frame, record));
    EXPECT_TRUE(record.visible);
    EXPECT_EQ(record.windowClass, host::posix::FRAME_CLASS);
    EXPECT_EQ(record.parent, HWND_DESKTOP);
    EXPECT_EQ(record.style, WS_ANIMATE);
    // FCF_DLGBORDER and FCF_NOBYTEALIGN together, kept as they were passed.
    EXPECT_EQ(record.frameFlags, 0x1100u);
    EXPECT_EQ(record.client, client);
    EXPECT_EQ(record.x, 212);
    EXPECT_EQ(record.y, 344);
    EXPECT_EQ(record.cx, 600);
    EXPECT_EQ(record.cy, 80);
    EXPECT_EQ(host::posix::TestHelper::activeWindow(), frame);
    ASSERT_TRUE(TestHelper::inspectWindow(client, record));
    EXPECT_EQ(record.windowClass, 0xFFFF0005u);
    // SS_TEXT is 0x1, DT_CENTER 0x100 and DT_VCENTER 0x400.
    EXPECT_EQ(record.style, 0x501u);
    EXPECT_EQ(record.parent, frame);
    EXPECT_EQ(record.owner, frame);
    // The id 0 passed at creation is not the client's: the client gets a fixed one.
    EXPECT_EQ(record.id, host::posix::CLIENT_ID);
    // The length of 16 includes the terminator in the comparison, as it is stored with the
    // parameter. The trace below shows the font without it.
    EXPECT_EQ(record.presParams.at(PP_FONTNAMESIZE), std::string("9.WarpSans Bold", 16));

    std::vector<nlohmann::json> windows = ipctest::traceEvents(trace, "window");
    ASSERT_EQ(windows.size(), 1u);
    // The numbers are the flags in decimal: 139 is SWP_SIZE 1, SWP_MOVE 2, SWP_SHOW 8 and
    // SWP_ACTIVATE 128, 4352 is the frame flags 0x1100, and 1281 is the client style 0x501.
    EXPECT_EQ(windows[0], nlohmann::json::parse(R"({"event":"window",
        "text":"Please wait while Tolvex unpacks itself...","x":212,"y":344,"cx":600,"cy":80,
        "flags":139,"style":4194304,"fcf":4352,"clientStyle":1281,"fg":0,"bg":16777215,
        "font":"9.WarpSans Bold"})"));

    // Shown once: moving a visible frame shows nothing new; the client goes with the frame.
    EXPECT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_MOVE | SWP_SHOW));
    EXPECT_EQ(ipctest::traceEvents(trace, "window").size(), 1u);
    EXPECT_TRUE(WinDestroyWindow(frame));
    EXPECT_FALSE(TestHelper::inspectWindow(client, record));
    EXPECT_FALSE(WinSetWindowText(client, "gone"));
    // A destroyed handle is no longer known, so a second destruction is refused.
    EXPECT_FALSE(WinDestroyWindow(frame));
    EXPECT_EQ(host::posix::TestHelper::activeWindow(), NULLHANDLE);
}

TEST_F(PmTest, NoneDisplayShowsNothingButTraces) {
    ScopedEnv display("OS2_PM", "none");
    ScopedEnv small("OS2_SCREEN", "640x480");
    CaptureStderr captured(dir / "stderr");
    waitWindow();
    // Nobody is there to press a button, so the box answers MBID_OK at once. The style 0x4040
    // appears in the trace as 16448.
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "text", "Tolvex: Error", 1, 0x4040),
              MBID_OK);
    EXPECT_EQ(captured.text(), "");
    std::vector<nlohmann::json> windows = ipctest::traceEvents(trace, "window");
    ASSERT_EQ(windows.size(), 1u);
    // (640 - 600) / 2, which shows that the setting made in this test was used for the placement.
    EXPECT_EQ(windows[0]["x"], 20);
    EXPECT_EQ(windows[0]["y"], 200);
    std::vector<nlohmann::json> boxes = ipctest::traceEvents(trace, "messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], nlohmann::json::parse(R"({"event":"messagebox","title":"Tolvex: Error",
        "text":"text","style":16448,"id":1,"result":1})"));
}

TEST_F(PmTest, ConsoleMessageBoxWritesTitleAndText) {
    // With DISPLAY unset, "x11" has to end up on the console, so both settings are held to the
    // same expected text.
    for (const char* setting : {"console", "x11"}) {
        ScopedEnv display("OS2_PM", setting);
        CaptureStderr captured(dir / "stderr");
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "An error: 15019", "Tolvex: Error", 1,
                                MB_OK | MB_ERROR | MB_MOVEABLE),
                  MBID_OK);
        // A null title is printed as "Error" and a null text as an empty line.
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, nullptr, nullptr, 1, 0), MBID_OK);
        std::string text = captured.text();
        std::string expected = "Tolvex: Error\nAn error: 15019\nError\n\n";
        if (std::string(setting) == "x11") {
            // Without an X display it says so once and uses the console.
            EXPECT_EQ(text.substr(0, text.find('\n') + 1),
                      "os2 host: OS2_PM=x11 but DISPLAY is not set; windows and message boxes go "
                      "to the console\n");
            text = text.substr(text.find('\n') + 1);
        }
        EXPECT_EQ(text, expected) << setting;
    }
    std::vector<nlohmann::json> boxes = ipctest::traceEvents(trace, "messagebox");
    // Two boxes for each of two settings. The second of each pair had null strings, and the trace
    // keeps them as null instead of the printed "Error".
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_TRUE(boxes[1]["title"].is_null());
    EXPECT_TRUE(boxes[1]["text"].is_null());
}

TEST_F(PmTest, ScreenSizeFromSetting) {
    // A null setting leaves the variable unset, while "" sets it to nothing; both give 1024x768.
    // An upper-case X is accepted. A missing half, a zero, a sign, trailing characters or a number
    // over 32767 discards the whole setting, so a valid half is never used alone.
    struct {
        const char* setting;
        LONG cx, cy;
    } cases[] = {
        {nullptr, 1024, 768},  {"640x480", 640, 480},   {"599X80", 599, 80},
        {"320x200", 320, 200}, {"", 1024, 768},         {"800", 1024, 768},
        {"800x", 1024, 768},   {"x600", 1024, 768},     {"0x0", 1024, 768},
        {"-5x5", 1024, 768},   {"800x600x", 1024, 768}, {"99999x5", 1024, 768},
    };
    for (const auto& c : cases) {
        ScopedEnv setting("OS2_SCREEN",
                          c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
        EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), c.cx) << c.setting;
        EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), c.cy) << c.setting;
    }
    // An index that is not known answers 0.
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, 99), 0);
}

TEST_F(PmTest, VisibleAtCreationAndObjectWindowsNeverShown) {
    ScopedEnv display("OS2_PM", "none");
    ULONG fcf = FCF_TITLEBAR;
    // WS_VISIBLE shows the frame during creation. The null class means that no client is made.
    HWND frame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, nullptr, "Title", 0, 0, 7, nullptr);
    ASSERT_NE(frame, NULLHANDLE);
    std::vector<nlohmann::json> windows = ipctest::traceEvents(trace, "window");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["text"], "Title");  // no client: the frame's own text
    // No WinSetWindowPos call was involved, so there are no flags to report, and without a client
    // its style, colours and font are null.
    EXPECT_EQ(windows[0]["flags"], 0);
    EXPECT_TRUE(windows[0]["clientStyle"].is_null());
    EXPECT_TRUE(windows[0]["fg"].is_null());
    EXPECT_TRUE(windows[0]["font"].is_null());

    HWND object = WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", WS_VISIBLE, 0, 0, 0, 0, NULLHANDLE,
                                  HWND_BOTTOM, 0, nullptr, nullptr);
    ASSERT_NE(object, NULLHANDLE);
    // The call succeeds and the size is applied, but SWP_SHOW has no effect on a window below
    // HWND_OBJECT.
    EXPECT_TRUE(WinSetWindowPos(object, HWND_TOP, 0, 0, 10, 10, SWP_SHOW | SWP_SIZE));
    ULONG objectFcf = 0;
    HWND objectFrame =
        WinCreateStdWindow(HWND_OBJECT, WS_VISIBLE, &objectFcf, WC_STATIC, "", 0, 0, 0, nullptr);
    ASSERT_NE(objectFrame, NULLHANDLE);
    WindowRecord record;
    ASSERT_TRUE(TestHelper::inspectWindow(object, record));
    EXPECT_FALSE(record.visible);
    EXPECT_EQ(record.cx, 10);
    ASSERT_TRUE(TestHelper::inspectWindow(objectFrame, record));
    EXPECT_FALSE(record.visible);
    // Still the one event of the titled frame: neither object window added another.
    EXPECT_EQ(ipctest::traceEvents(trace, "window").size(), 1u);
}

TEST_F(PmTest, RefusesUnknownClassesParentsAndMissingQueue) {
    // Valid in itself, so the first call fails for its class alone. The second has a good class
    // but no pointer to the flags.
    ULONG fcf = 0;
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "MyClass", "", 0, 0, 0, nullptr),
              NULLHANDLE);
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, 0, nullptr, WC_STATIC, "", 0, 0, 0, nullptr),
              NULLHANDLE);
    // The parent is a number that belongs to no window.
    EXPECT_EQ(
        WinCreateWindow(0x12345, WC_BUTTON, "", 0, 0, 0, 0, 0, 0, HWND_TOP, 0, nullptr, nullptr),
        NULLHANDLE);
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE);  // one per thread
    // Asking again on the same thread gives the same anchor block, not a new one.
    EXPECT_EQ(WinInitialize(0), hab);
    std::thread([] {
        // A thread without a queue may post but not own windows.
        EXPECT_EQ(WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", 0, 0, 0, 0, 0, 0, HWND_TOP, 0,
                                  nullptr, nullptr),
                  NULLHANDLE);
        // A null window means the caller's own queue, and this thread has none.
        EXPECT_EQ(WinPostMsg(NULLHANDLE, WM_USER, nullptr, nullptr), FALSE);
        QMSG msg;
        EXPECT_EQ(WinGetMsg(0, &msg, NULLHANDLE, 0, 0), FALSE);
        EXPECT_EQ(WinCreateMsgQueue(0, 0), NULLHANDLE);  // no anchor block
    }).join();
    // None of the refused creations left a window behind.
    EXPECT_TRUE(host::posix::TestHelper::liveWindows().empty());
}

TEST_F(PmTest, PresParamsBlockAtCreation) {
    // 27 bytes: the total, an 8-byte head with a 4-byte colour, and an 8-byte head with a 3-byte
    // font. The heads thus start at 4 and 16, and the values at 12 and 24.
    unsigned char block[4 + 8 + 4 + 8 + 3];
    auto put = [&](size_t at, ULONG value) { std::memcpy(block + at, &value, 4); };
    // The total does not count itself, so it is 23.
    put(0, sizeof block - 4);
    put(4, PP_FOREGROUNDCOLOR);
    put(8, 4);
    put(12, 0x00FF0000);
    put(16, PP_FONTNAMESIZE);
    put(20, 3);
    // Copies the terminator too, which the comparison below expects to find in the record.
    std::memcpy(block + 24, "8.", 3);
    HWND hwnd = WinCreateWindow(HWND_DESKTOP, WC_STATIC, "t", 0, 1, 2, 3, 4, NULLHANDLE, HWND_TOP,
                                5, nullptr, block);
    ASSERT_NE(hwnd, NULLHANDLE);
    WindowRecord record;
    ASSERT_TRUE(TestHelper::inspectWindow(hwnd, record));
    EXPECT_EQ(record.presParams.size(), 2u);
    EXPECT_EQ(record.presParams.at(PP_FONTNAMESIZE), std::string("8.", 3));
    EXPECT_EQ(record.id, 5u);
    EXPECT_EQ(record.x + record.y + record.cx + record.cy, 10);
    // From offset 24 only 3 bytes remain, so a size of 99 cannot be met. The whole window is
    // refused, not just the parameter.
    put(20, 99);  // overruns the block
    EXPECT_EQ(WinCreateWindow(HWND_DESKTOP, WC_STATIC, "t", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                              nullptr, block),
              NULLHANDLE);
}

TEST_F(PmTest, ZOrderAmongSiblings) {
    auto make = [] {
        return WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                               nullptr, nullptr);
    };
    HWND parent = make();
    auto child = [&](HWND behind) {
        return WinCreateWindow(parent, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE, behind, 0, nullptr,
                               nullptr);
    };
    // Children are listed from top to bottom. After a it is {a}, b goes on top for {b, a}, and c
    // goes to the bottom for {b, a, c}.
    HWND a = child(HWND_TOP);
    HWND b = child(HWND_TOP);
    HWND c = child(HWND_BOTTOM);
    WindowRecord record;
    ASSERT_TRUE(TestHelper::inspectWindow(parent, record));
    EXPECT_EQ(record.children, (std::vector<HWND>{b, a, c}));
    // Puts b directly behind c, which gives {a, c, b}.
    EXPECT_TRUE(WinSetWindowPos(b, c, 0, 0, 0, 0, SWP_ZORDER));
    EXPECT_TRUE(WinSetWindowPos(c, HWND_TOP, 0, 0, 0, 0, 0));  // no SWP_ZORDER: no effect
    ASSERT_TRUE(TestHelper::inspectWindow(parent, record));
    EXPECT_EQ(record.children, (std::vector<HWND>{a, c, b}));
    // The window to go behind must have the same parent, and here it is the parent itself.
    EXPECT_FALSE(WinSetWindowPos(a, parent, 0, 0, 0, 0, SWP_ZORDER));  // not a sibling
    // Takes the three children along, so no live window remains.
    EXPECT_TRUE(WinDestroyWindow(parent));
    EXPECT_TRUE(host::posix::TestHelper::liveWindows().empty());
}

// A thread without a queue posts; the owner's WinGetMsg wakes with the message.
TEST_F(PmTest, PostFromAnotherThreadWakesGetMsg) {
    HWND notify = WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE,
                                  HWND_BOTTOM, 0, nullptr, nullptr);
    ASSERT_NE(notify, NULLHANDLE);
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        // Only makes it likely that WinGetMsg is already waiting. The test passes in either order,
        // since a message posted early stays in the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the loop wait first
        // The result is read only after the join, when this store has certainly happened.
        posted = WinPostMsg(notify, WM_USER, MPFROMLONG(15019), MPFROMLONG(0)) == TRUE;
    });
    QMSG msg{};
    EXPECT_EQ(WinGetMsg(hab, &msg, NULLHANDLE, 0, 0), TRUE);
    worker.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(msg.hwnd, notify);
    EXPECT_EQ(msg.msg, WM_USER);
    EXPECT_EQ(LONGFROMMP(msg.mp1), 15019u);
    // The window has no procedure of its own to answer WM_USER, so dispatching gives a null
    // result.
    EXPECT_EQ(WinDispatchMsg(hab, &msg), nullptr);

    std::thread quitter([&] { WinPostMsg(notify, WM_QUIT, nullptr, nullptr); });
    // WM_QUIT makes WinGetMsg return FALSE, which ends a message loop, but the message is still
    // filled in.
    EXPECT_EQ(WinGetMsg(hab, &msg, NULLHANDLE, 0, 0), FALSE);
    EXPECT_EQ(msg.msg, WM_QUIT);
    quitter.join();
}

// Messages go to the queue of the thread that created the window, not the poster's.
TEST_F(PmTest, WindowsBelongToTheirCreatorsQueue) {
    // Hands the window from the owner's thread to this one, which waits below until it is no
    // longer null.
    std::atomic<HWND> theirs{NULLHANDLE};
    std::atomic<ULONG> received{0};
    std::thread owner([&] {
        HAB ownHab = WinInitialize(0);
        HMQ ownQueue = WinCreateMsgQueue(ownHab, 0);
        EXPECT_NE(ownQueue, NULLHANDLE);
        theirs = WinCreateWindow(HWND_OBJECT, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_BOTTOM,
                                 0, nullptr, nullptr);
        QMSG msg{};
        // Ends at WM_QUIT without storing it, so `received` keeps the last message before it.
        while (WinGetMsg(ownHab, &msg, NULLHANDLE, 0, 0)) {
            received = msg.msg;
        }
    });
    while (theirs.load() == NULLHANDLE) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(WinPostMsg(theirs, WM_USER + 1, nullptr, nullptr));
    // Posted after WM_USER + 1 and taken after it, so the loop has seen the first message when it
    // ends.
    EXPECT_TRUE(WinPostMsg(theirs, WM_QUIT, nullptr, nullptr));
    owner.join();
    EXPECT_EQ(received.load(), WM_USER + 1);
    // This thread did the posting, but its own queue stayed empty.
    EXPECT_EQ(host::posix::TestHelper::pendingMessages(hmq), 0u);
}

TEST_F(PmTest, FiltersAndDestroyedWindows) {
    auto make = [](HWND parent) {
        return WinCreateWindow(parent, WC_BUTTON, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                               nullptr, nullptr);
    };
    HWND first = make(HWND_OBJECT);
    HWND second = make(HWND_OBJECT);
    // Lies below second, so it shares that window's filter and, later, its destruction.
    HWND child = make(second);
    ASSERT_TRUE(WinPostMsg(first, WM_USER, nullptr, nullptr));
    ASSERT_TRUE(WinPostMsg(child, WM_USER + 5, nullptr, nullptr));
    ASSERT_TRUE(WinPostMsg(second, WM_USER + 9, nullptr, nullptr));
    ASSERT_TRUE(WinPostMsg(NULLHANDLE, 0x20, nullptr, nullptr));  // the caller's queue
    QMSG msg{};
    // A window filter takes its descendants' messages too.
    ASSERT_TRUE(WinGetMsg(hab, &msg, second, 0, 0));
    // The child's message was posted before the one for second, so it comes first. The one for
    // first is older still but does not match, and it stays queued.
    EXPECT_EQ(msg.hwnd, child);
    // A range, and its inverse (first > last: everything outside).
    ASSERT_TRUE(WinGetMsg(hab, &msg, NULLHANDLE, WM_USER + 9, WM_USER + 9));
    EXPECT_EQ(msg.hwnd, second);
    // The lower bound is 0x1001 and the upper one 0x20, so values strictly between them are left
    // out. The older WM_USER, 0x1000, is passed over, while 0x20 lies on the bound and is taken.
    ASSERT_TRUE(WinGetMsg(hab, &msg, NULLHANDLE, WM_USER + 1, 0x20));
    EXPECT_EQ(msg.msg, 0x20u);
    EXPECT_EQ(msg.hwnd, NULLHANDLE);
    // A destroyed window's messages go with it, and posting to it fails.
    ASSERT_TRUE(WinPostMsg(child, WM_USER + 6, nullptr, nullptr));
    // The WM_USER for first, skipped until now, and the child's new message.
    EXPECT_EQ(host::posix::TestHelper::pendingMessages(hmq), 2u);
    EXPECT_TRUE(WinDestroyWindow(second));
    // Destroying second removed its child too, and with it the child's message.
    EXPECT_EQ(host::posix::TestHelper::pendingMessages(hmq), 1u);
    EXPECT_FALSE(WinPostMsg(child, WM_USER, nullptr, nullptr));
    // The desktop is a parent for windows, but it has no queue to post to.
    EXPECT_FALSE(WinPostMsg(HWND_DESKTOP, WM_USER, nullptr, nullptr));
    ASSERT_TRUE(WinGetMsg(hab, &msg, NULLHANDLE, 0, 0));
    EXPECT_EQ(msg.hwnd, first);
    // WM_QUIT passes any filter.
    ASSERT_TRUE(WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr));
    // The quit message names no window and its number is outside the range, yet it is delivered
    // and the answer is FALSE.
    EXPECT_FALSE(WinGetMsg(hab, &msg, first, WM_USER, WM_USER));
}

}  // namespace
