// The x11 display on a private X server: frames at their converted places in their colours,
// what changing, covering, hiding and destroying them does, the message box's look and
// answers, the screen size, and the ways back to the console.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/os2.h"
#include "host/posix/testing.h"
#include "host/x11/display.h"
#include "tests/host/ipc_fixture.h"
#include "tests/support/x_server.h"

namespace {

using host::posix::TestHelper;
using ipctest::ScopedEnv;
using ipctest::TempDir;
using namespace std::chrono_literals;
using testsupport::named;
using testsupport::XServer;

// Both the default text of FrameLook and the default search key of xWindow(), so a test that names
// neither finds the frame that showFrame() made.
const std::string WAIT_TEXT = "Please wait while Tolvex unpacks itself...";

// A frame with a static text client, as the unpacker makes its wait window.
struct FrameLook {
    // Place and size go to WinSetWindowPos as they are, so y counts up from the bottom of the
    // screen to the frame's lower edge. The colours are 0xRRGGBB.
    LONG x, y, cx, cy;
    ULONG fg, bg;
    std::string text = WAIT_TEXT;
};

// Each test gets its own X server, trace file and message queue. Members are built from top to
// bottom and destroyed in reverse, and several need an earlier one, so their order must be kept.
class X11Test : public ::testing::Test {
  protected:
    // The height is 767 and not 768 so that a test can tell the X screen's size from the 1024 by
    // 768 reported when X isn't used.
    explicit X11Test(std::pair<int, int> screen = {1024, 767})
        : server(screen.first, screen.second), displaySetting("DISPLAY", server.name()) {}

    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "Xvfb did not start";
        // A connection afresh: an earlier test's server may have had the same number.
        TestHelper::setX11LibraryNames(nullptr);
        // The environment settings are members and so are already in place here. The presentation
        // has to be dropped before the first Win call of the test, or that call could still work
        // with an earlier test's display.
        TestHelper::resetPresentation();
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
    }
    // Runs before the members are destroyed, so the display is let go while its server still runs
    // and DISPLAY still names it.
    void TearDown() override { TestHelper::resetPresentation(); }

    // Makes the frame without showing it, gives the client its colours, font and text, and only
    // then shows it, so that the window appears with its final look. The caller destroys the
    // frame.
    HWND showFrame(const FrameLook& look, HWND* clientOut = nullptr) {
        ULONG fcf = FCF_DLGBORDER | FCF_NOBYTEALIGN;
        HWND client = NULLHANDLE;
        HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_ANIMATE, &fcf, WC_STATIC, "",
                                        SS_TEXT | DT_CENTER | DT_VCENTER, 0, 0, &client);
        // WinSetPresParam takes a pointer to data that isn't const, and look is const, hence the
        // copies. The length 4 in the calls is the size of one colour value.
        ULONG fg = look.fg;
        ULONG bg = look.bg;
        char font[] = "9.WarpSans Bold";
        WinSetPresParam(client, PP_FOREGROUNDCOLOR, 4, &fg);
        WinSetPresParam(client, PP_BACKGROUNDCOLOR, 4, &bg);
        WinSetPresParam(client, PP_FONTNAMESIZE, sizeof font, font);
        WinSetWindowText(client, look.text.c_str());
        // One call sizes, moves and shows the frame. Without SWP_SHOW there would be no X window
        // for xWindow() to find.
        EXPECT_TRUE(WinSetWindowPos(frame, HWND_TOP, look.x, look.y, look.cx, look.cy,
                                    SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));
        if (clientOut != nullptr) {
            *clientOut = client;
        }
        return frame;
    }

    // The X window of a shown frame, found by its text.
    std::optional<Window> xWindow(const std::string& text = WAIT_TEXT) {
        // Gives nullopt when no such window turns up within 10 seconds, so tests assert on the
        // result before they dereference it.
        return testsupport::waitForWindow(x, named(x, text), 10s);
    }

    // Declared first and so destroyed last: the trace path lies in this directory, and the
    // settings that name it are gone before it is.
    TempDir dir;
    std::string trace = dir / "trace.jsonl";
    ScopedEnv traceSetting{"OS2_TRACE", trace};
    ScopedEnv pmSetting{"OS2_PM", "x11"};
    // Unset for the test, since a value from the surrounding environment would take the place of
    // the X screen's size. Os2ScreenStillWinsAndPlacesTheFrame sets it on purpose.
    ScopedEnv screenSetting{"OS2_SCREEN", std::nullopt};
    XServer server;
    // Must follow server, whose name the constructor puts into it.
    ScopedEnv displaySetting;
    ::Display* x = server.connection();
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
};

// The screen is the X screen; a frame's bottom-left origin becomes X's top-left one.
class X11ScreenTest : public X11Test, public ::testing::WithParamInterface<std::pair<int, int>> {
  protected:
    X11ScreenTest() : X11Test(GetParam()) {}
};

// With a 767 high screen, a frame at y 50 that is 80 high has its top at 767 - 50 - 80 = 637 in X;
// with 481 it is 351.
TEST_P(X11ScreenTest, FrameStandsAtItsConvertedPlaceInItsColours) {
    auto [width, height] = GetParam();
    ASSERT_EQ(server.width(), width);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), width);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), height);

    HWND frame = showFrame({30, 50, 600, 80, 0x000080, 0xFFFF00});
    std::optional<Window> w = xWindow();
    ASSERT_TRUE(w);
    testsupport::Placement place = testsupport::placement(x, *w);
    EXPECT_EQ(place.x, 30);
    EXPECT_EQ(place.y, height - 50 - 80);
    EXPECT_EQ(place.width, 600);
    EXPECT_EQ(place.height, 80);
    EXPECT_TRUE(place.overrideRedirect);  // no title bar, placed where asked
    XWMHints* hints = XGetWMHints(x, *w);
    ASSERT_NE(hints, nullptr);
    // The input field means something only when InputHint is set in the flags, so both are
    // checked. A window that said nothing about input would fail here.
    EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == False);  // takes no input
    XFree(hints);

    testsupport::Pixels pixels = testsupport::grab(x, place.x, place.y, 600, 80);
    // The fault check answers with a text, empty when all is well, so a failure prints what is
    // wrong with the window.
    EXPECT_EQ(testsupport::textWindowFaults(pixels, 0x000080, 0xFFFF00, 2, 10), "");
    EXPECT_EQ(pixels.at(0, 0), 0x808080u);  // the thin border's outer line
    // One line of bold text at 9 points (12 pixels at 96 dots per inch), centred both ways.
    std::optional<std::array<int, 4>> ink = pixels.inkBox(0xFFFF00, 2);
    ASSERT_TRUE(ink);
    auto [left, top, right, bottom] = *ink;
    EXPECT_GE(bottom - top, 9);
    EXPECT_LE(bottom - top, 16);
    EXPECT_GE(right - left, 250);
    EXPECT_LE(right - left, 420);
    // Compares the margins on both sides of the ink: ink from 140 to 460 would leave 140 left and
    // 600 - 460 = 140 right. The next line does the same for top and bottom.
    EXPECT_NEAR(left, 600 - right, 3);
    EXPECT_NEAR(top, 80 - bottom, 4);
    EXPECT_TRUE(WinDestroyWindow(frame));
    // The X window may go a little after WinDestroyWindow returns, so its absence is waited for
    // and not checked once.
    EXPECT_TRUE(testsupport::waitForNoWindow(x, named(x, WAIT_TEXT), 10s));
}

INSTANTIATE_TEST_SUITE_P(Screens, X11ScreenTest,
                         ::testing::Values(std::pair{1024, 767}, std::pair{641, 481}),
                         testsupport::ScreenSizeName());

TEST_F(X11Test, Os2ScreenStillWinsAndPlacesTheFrame) {
    // Set after SetUp and before the first query, so it is the size the program is told although
    // the X server has 1024 by 767.
    ScopedEnv small("OS2_SCREEN", "800x600");
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 800);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 600);
    // At y 0 the top is 600 - 80 = 520. Converted with the X screen's height it would be 687.
    HWND frame = showFrame({0, 0, 600, 80, 0, 0xFFFFFF});
    std::optional<Window> w = xWindow();
    ASSERT_TRUE(w);
    // The bottom of the screen the program was told of, not of the X screen.
    EXPECT_EQ(testsupport::placement(x, *w).y, 600 - 80);
    WinDestroyWindow(frame);
}

// The X window found at the start is used throughout: moving and renaming must change that same
// window and not replace it.
TEST_F(X11Test, FrameFollowsMovesTextHidingAndDestruction) {
    HWND client = NULLHANDLE;
    HWND frame = showFrame({10, 10, 600, 80, 0, 0xFFFFFF}, &client);
    std::optional<Window> w = xWindow();
    ASSERT_TRUE(w);

    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 100, 300, 400, 60, SWP_MOVE | SWP_SIZE));
    // The move is carried out by the display, so it has to be waited for. Without this the
    // placement could be read before the server has the new one.
    ASSERT_TRUE(TestHelper::x11Sync());
    testsupport::Placement place = testsupport::placement(x, *w);
    EXPECT_EQ(place.x, 100);
    EXPECT_EQ(place.y, 767 - 300 - 60);
    EXPECT_EQ(place.width, 400);
    EXPECT_EQ(place.height, 60);

    ASSERT_TRUE(WinSetWindowText(client, "Nearly done"));
    // Finding the window by the new text shows that the X name follows the client's text; the
    // comparison below shows that the window is still the same one.
    std::optional<Window> renamed = xWindow("Nearly done");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, *w);
    // 360 is the frame's y of 300 plus its height of 60, so the grab starts at 407, the top that
    // was checked above.
    EXPECT_EQ(testsupport::textWindowFaults(testsupport::grab(x, 100, 767 - 360, 400, 60), 0,
                                            0xFFFFFF, 2, 10),
              "");

    // With neither SWP_MOVE nor SWP_SIZE the zeros are ignored. The frame is hidden and shown
    // again without losing its place or size.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_HIDE));
    EXPECT_TRUE(testsupport::waitForNoWindow(x, named(x, "Nearly done"), 10s));
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW));
    EXPECT_TRUE(xWindow("Nearly done"));
    // One trace event per showing, as on every display.
    EXPECT_EQ(ipctest::traceEvents(trace, "window").size(), 2u);

    EXPECT_TRUE(WinDestroyWindow(frame));
    EXPECT_TRUE(testsupport::waitForNoWindow(x, named(x, "Nearly done"), 10s));
    EXPECT_EQ(TestHelper::pendingMessages(hmq), 0u);
}

// Another window put over the frame: the frame comes back on top, drawn, without any help
// from the program's threads, and X events never reach the program's queue.
TEST_F(X11Test, CoveredFrameIsRaisedAgainAndStaysDrawn) {
    // Stands at x 212 to 812 and, from 767 - 344 - 80, at y 343 to 423. The cover below spans 200
    // to 840 and 330 to 450, so it hides the whole frame.
    HWND frame = showFrame({212, 344, 600, 80, 0, 0xFFFFFF});
    std::optional<Window> w = xWindow();
    ASSERT_TRUE(w);
    XSetWindowAttributes a{};
    // Keeps a window manager from placing or restacking the cover, so whatever puts the frame back
    // on top is the display's own doing.
    a.override_redirect = True;
    a.background_pixel = BlackPixel(x, DefaultScreen(x));
    Window cover = XCreateWindow(x, DefaultRootWindow(x), 200, 330, 640, 120, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(x, cover);
    XSync(x, False);
    auto topmost = [&] {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        // XQueryTree lists the children from the bottom of the stack to the top, so the last one
        // is the topmost.
        Window top = count > 0 ? children[count - 1] : 0;
        XFree(children);
        return top;
    };
    // The frame is raised at some later moment, so the stack is polled. The time limit turns a
    // frame that stays covered into a failed check below instead of an endless loop.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (topmost() != *w && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(topmost(), *w);
    testsupport::Placement place = testsupport::placement(x, *w);
    // Being on top isn't enough: a frame raised but not drawn again would lack its white ground or
    // its text.
    EXPECT_EQ(testsupport::textWindowFaults(testsupport::grab(x, place.x, place.y, 600, 80), 0,
                                            0xFFFFFF, 2, 10),
              "");
    XDestroyWindow(x, cover);
    XSync(x, False);
    EXPECT_EQ(TestHelper::pendingMessages(hmq), 0u);
    WinDestroyWindow(frame);
}

// A message box opened on another thread, found on the screen once it has the keyboard.
class Box {
  public:
    // WinMessageBox returns only when the box is answered, so it runs on its own thread, with its
    // own copies of the strings. The constructor then waits for the window and for the keyboard
    // focus, since keys pressed earlier would go elsewhere.
    Box(::Display* x, const std::string& caption, const std::string& text, ULONG style)
        : x_(x), thread_([=, this] {
              result_ = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), caption.c_str(), 1,
                                      style);
              // Set after result_, so whoever sees done_ true also finds the answer stored.
              done_ = true;
          }) {
        window_ = testsupport::waitForWindow(x, named(x, caption), 10s);
        if (window_) {
            focused_ = testsupport::waitForFocus(x, *window_, 10s);
        }
    }
    // A thread that is still joinable when destroyed ends the process, so it is always joined here
    // unless answer() has done so. Return closes a box that a failed check left open, or the join
    // would wait for ever.
    ~Box() {
        if (thread_.joinable()) {
            if (!done_ && window_) {
                testsupport::pressKey(x_, XK_Return);  // let a failed test end
            }
            thread_.join();
        }
    }
    // Check this before window(), which dereferences the optional without looking.
    bool shown() const { return window_.has_value() && focused_; }
    Window window() const { return *window_; }
    // The box's answer once it is closed; nullopt while it is still open after 10 seconds.
    std::optional<ULONG> answer() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (!done_) {
            return std::nullopt;
        }
        // After this the thread is no longer joinable, so answer() must not be called again once
        // it has given a value. After nullopt the thread is left to the destructor.
        thread_.join();
        return result_.load();
    }
    // Lets the display take the events sent so far, then gives the box's thread 50 ms to return
    // and set done_, as a box that was wrongly closed would.
    bool stillOpen() {
        TestHelper::x11Sync();
        std::this_thread::sleep_for(50ms);
        return !done_;
    }

  private:
    ::Display* x_;
    std::atomic<ULONG> result_{0};
    std::atomic<bool> done_{false};
    std::optional<Window> window_;
    bool focused_ = false;
    // Declared last because it starts running as soon as it is constructed and writes result_ and
    // done_, which must exist by then.
    std::thread thread_;
};

// The key counts only for Key and ShiftKey. Ignored sends nothing; it checks that the steps before
// it left the box open.
struct Step {
    enum Kind { Key, ShiftKey, Close, ClickRight, ClickLeft, Ignored } kind;
    KeySym key = 0;
};

TEST_F(X11Test, MessageBoxAnswersByStyleKeysAndMouse) {
    struct Case {
        ULONG style;
        std::vector<Step> steps;
        ULONG answer;
    };
    // Focus starts on the default button and wraps round: in the Abort, Retry, Ignore box Left
    // goes from Abort to Ignore, and with MB_DEFBUTTON2 Shift+Tab goes from Cancel back to OK.
    const Case cases[] = {
        {MB_OK | MB_ERROR | MB_MOVEABLE, {{Step::Key, XK_Return}}, MBID_OK},
        {MB_OK, {{Step::Key, XK_space}}, MBID_OK},
        {MB_OK, {{Step::Key, XK_Escape}}, MBID_OK},  // the only button
        {MB_OK, {{Step::Close}}, MBID_OK},
        {MB_OKCANCEL, {{Step::Key, XK_Escape}}, MBID_CANCEL},
        {MB_OKCANCEL, {{Step::Close}}, MBID_CANCEL},
        {MB_OKCANCEL | MB_DEFBUTTON2, {{Step::Key, XK_KP_Enter}}, MBID_CANCEL},
        {MB_OKCANCEL, {{Step::Key, XK_Tab}, {Step::Key, XK_Return}}, MBID_CANCEL},
        {MB_OKCANCEL | MB_DEFBUTTON2, {{Step::ShiftKey, XK_Tab}, {Step::Key, XK_space}}, MBID_OK},
        {MB_OKCANCEL, {{Step::ClickRight}}, MBID_CANCEL},
        {MB_OKCANCEL | MB_DEFBUTTON2, {{Step::ClickLeft}}, MBID_OK},
        // A box without Cancel and with more than one button waits for a choice.
        {MB_YESNO,
         {{Step::Key, XK_Escape},
          {Step::Close},
          {Step::Ignored},
          {Step::Key, XK_Right},
          {Step::Key, XK_Return}},
         MBID_NO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, {{Step::Key, XK_Return}}, MBID_CANCEL},
        {MB_ABORTRETRYIGNORE, {{Step::Key, XK_Left}, {Step::Key, XK_Return}}, MBID_IGNORE},
        {MB_RETRYCANCEL, {{Step::Key, XK_Return}}, MBID_RETRY},
        {MB_CANCEL, {{Step::Key, XK_Return}}, MBID_CANCEL},
        {MB_ENTER, {{Step::Key, XK_Escape}}, MBID_ENTER},
        {MB_ENTERCANCEL, {{Step::Key, XK_Escape}}, MBID_CANCEL},
        {MB_YESNO | MB_DEFBUTTON2, {{Step::Key, XK_Up}, {Step::Key, XK_space}}, MBID_YES},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A caption of its own for each box, so the search by name can't find the window of the
        // box before.
        std::string caption = "Case " + std::to_string(++n);
        SCOPED_TRACE(caption);
        Box box(x, caption, "Is it so?", c.style);
        ASSERT_TRUE(box.shown());
        testsupport::Placement place = testsupport::placement(x, box.window());
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Key:
                case Step::ShiftKey:
                    testsupport::pressKey(x, step.key, step.kind == Step::ShiftKey);
                    break;
                case Step::Close:
                    testsupport::closeAsWindowManager(x, box.window());
                    break;
                // The centres lie half a button and half a gap from the middle, 36 + 4 = 40
                // pixels, which holds only for boxes with two buttons.
                case Step::ClickLeft:
                case Step::ClickRight:
                    // Two buttons of 72 pixels, 8 apart, centred at the bottom.
                    testsupport::click(
                        x, place.x + place.width / 2 + (step.kind == Step::ClickLeft ? -40 : 40),
                        place.y + place.height - 24);
                    break;
                case Step::Ignored:
                    EXPECT_TRUE(box.stillOpen());
                    break;
            }
        }
        EXPECT_EQ(box.answer(), std::optional<ULONG>(c.answer));
    }
    // The trace has the real answers.
    std::vector<nlohmann::json> boxes = ipctest::traceEvents(trace, "messagebox");
    // The loop below indexes cases by the event's number. That works because the boxes are opened
    // one after another, so the events come in the order of the cases.
    ASSERT_EQ(boxes.size(), std::size(cases));
    for (size_t i = 0; i < boxes.size(); i++) {
        EXPECT_EQ(boxes[i]["result"], cases[i].answer) << i;
        EXPECT_EQ(boxes[i]["style"], cases[i].style) << i;
    }
}

// Keys that come while the display thread is drawing are all taken, the last one too: the
// thread never sleeps with events already read from the connection. Only the last key of
// a round can be left waiting, hence many short rounds.
TEST_F(X11Test, MessageBoxTakesABurstOfKeysToTheLast) {
    for (int round = 0; round < 30; round++) {
        Box box(x, "Burst " + std::to_string(round), "Choose.", MB_YESNO);
        ASSERT_TRUE(box.shown());
        // An odd number of moves between two buttons ends on the other one. If one Tab were lost
        // the answer would be Yes; if Return were lost there would be none.
        for (int i = 0; i < 51; i++) {
            testsupport::pressKey(x, XK_Tab);
        }
        testsupport::pressKey(x, XK_Return);
        ASSERT_EQ(box.answer(), std::optional<ULONG>(MBID_NO)) << round;  // 51 moves from Yes
    }
}

// Caption as title, a fixed-size dialog centred on the screen, the text wrapped, the icon
// that the style asks for.
TEST_F(X11Test, MessageBoxIsADialogWithWrappedTextAndItsIcon) {
    struct Case {
        ULONG style;
        std::optional<uint32_t> iconColour;
    };
    const Case cases[] = {{MB_ERROR, 0xC81E1E},
                          {MB_WARNING, 0xF5C400},
                          {MB_INFORMATION, 0x1E5AC8},
                          {MB_QUERY, 0x1E5AC8},
                          {0, std::nullopt}};
    // The run of 240 letters has no space in it, so the text fits the width only if the box also
    // breaks inside a word.
    const std::string longText =
        "An unhandled error occurred in the self-extracting archive. The following error was "
        "reported: 15016. " +
        std::string(40, 'x') + std::string(200, 'W');
    Atom dialog = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
    // Set by the short text, which comes first for every style, and then compared with the long
    // text's height in the same style.
    int shortHeight = 0;
    for (const Case& c : cases) {
        for (const std::string& text : {std::string("Short."), longText}) {
            SCOPED_TRACE(std::to_string(c.style) + " " + text.substr(0, 10));
            Box box(x, "Tolvex: Error", text, c.style);
            ASSERT_TRUE(box.shown());
            testsupport::Placement place = testsupport::placement(x, box.window());
            EXPECT_FALSE(place.overrideRedirect);  // managed: the window manager moves it
            // Margins of 12 on both sides, an icon of 32, a gap of 12 and at most 400 for the
            // text: 468 pixels.
            EXPECT_LE(place.width, 2 * 12 + 32 + 12 + 400);
            EXPECT_NEAR(place.x + place.width / 2, 1024 / 2, 1);
            EXPECT_NEAR(place.y + place.height / 2, 767 / 2, 1);
            if (text == "Short.") {
                shortHeight = place.height;
            } else {
                EXPECT_GT(place.height, shortHeight + 3 * 12);  // several lines
            }
            XSizeHints hints{};
            long supplied = 0;
            ASSERT_TRUE(XGetWMNormalHints(x, box.window(), &hints, &supplied));
            // Equal minimum and maximum widths tell the window manager that the dialog can't be
            // resized.
            EXPECT_EQ(hints.min_width, place.width);
            EXPECT_EQ(hints.max_width, place.width);
            Atom* protocols = nullptr;
            int count = 0;
            ASSERT_TRUE(XGetWMProtocols(x, box.window(), &protocols, &count));
            EXPECT_EQ(count, 1);
            XFree(protocols);
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long rest = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(x, box.window(), type, 0, 1, False, XA_ATOM, &actual, &format,
                               &items, &rest, &data);
            // Must hold before data is dereferenced. Xlib hands out 32-bit properties as an array
            // of long, which is why the cast to Atom fits.
            ASSERT_EQ(items, 1u);
            EXPECT_EQ(*reinterpret_cast<Atom*>(data), dialog);
            XFree(data);

            testsupport::Pixels pixels =
                testsupport::grab(x, place.x, place.y, place.width, place.height);
            // The left margin, the icon and the gap after it: 12 + 32 + 12.
            int left = 56;  // the icon's column
            if (c.iconColour) {
                EXPECT_GT(pixels.countOf(*c.iconColour, 0, 0, left, place.height), 200);
            } else {
                for (uint32_t colour : {0xC81E1Eu, 0xF5C400u, 0x1E5AC8u}) {
                    EXPECT_EQ(pixels.countOf(colour, 0, 0, place.width, place.height), 0);
                }
            }
            int textLeft = c.iconColour ? left : 0;
            // The icon's column and the bottom 40 pixels are left out, so that neither the icon
            // nor the button labels can pass for the text.
            EXPECT_GT(pixels.darkIn(textLeft, 0, place.width, place.height - 40), 30);  // text
            testsupport::pressKey(x, XK_Return);
            EXPECT_EQ(box.answer(), std::optional<ULONG>(MBID_OK));
        }
    }
}

// The server goes away while a box waits: the process goes on, the box is answered on the
// console, and the console stays.
TEST_F(X11Test, LostServerFallsBackToTheConsole) {
    // Capture starts before the box opens, so the note about the lost connection and both boxes'
    // console output are compared as one text.
    testing::internal::CaptureStderr();
    {
        // The inner scope ends the box and its thread before the second message box is opened and
        // the output is read.
        Box box(x, "Tolvex: Error", "The text.", MB_OK | MB_ERROR);
        ASSERT_TRUE(box.shown());
        server.stop();
        EXPECT_EQ(box.answer(), std::optional<ULONG>(MBID_OK));
    }
    // Goes straight to the console: the expected output has the note once, ahead of the first box,
    // and nothing more before the second.
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Again.", "Second", 1, 0), MBID_OK);
    std::string note = "os2 host: lost the connection to X display \"" + server.name() +
                       "\"; windows and message boxes go to the console\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              note + "Tolvex: Error\nThe text.\nSecond\nAgain.\n");
}

// Where X can't be had the console takes over, with one note that says why.
TEST_F(X11Test, WithoutXTheConsoleTakesOverWithOneNote) {
    const host::x11::LibraryNames unloadable{"libX11.so.6-missing", "libXft.so.2",
                                             "libfontconfig.so.1"};
    struct Case {
        const char* pm;       // OS2_PM, null for unset
        const char* display;  // DISPLAY, null for the live server
        bool unloadable;
        std::string note;
    };
    const std::string tail = "; windows and message boxes go to the console\n";
    // The order matters. The two display numbers differ so that each brings a new reason and its
    // note, while the last case repeats the reason of the one before it and must stay silent.
    const Case cases[] = {
        {"x11", ":65001", false, "os2 host: X display \":65001\" can't be opened" + tail},
        {nullptr, ":65002", false, "os2 host: X display \":65002\" can't be opened" + tail},
        {"x11", nullptr, true,
         "os2 host: libX11.so.6-missing can't be loaded (libX11.so.6-missing: cannot open shared "
         "object file: No such file or directory)" +
             tail},
        {nullptr, nullptr, true, ""},  // the same reason again: no second note
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pm ? c.pm : "unset") + " " + (c.display ? c.display : "live"));
        ScopedEnv pm("OS2_PM", c.pm);
        ScopedEnv display("DISPLAY", c.display ? c.display : server.name().c_str());
        // Set on every turn, so the first two cases have the usual libraries and fail only at
        // opening the display.
        TestHelper::setX11LibraryNames(c.unloadable ? &unloadable : nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);  // not the X screen's 767
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "The text.", "Title", 1, 0), MBID_OK);
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "More.", "Title", 1, 0), MBID_OK);
        // The size query above already tries X, so the note stands before the first box; the two
        // boxes add none of their own.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.note + "Title\nThe text.\nTitle\nMore.\n");
    }
    TestHelper::setX11LibraryNames(nullptr);

    // Unset, with a live server: the x11 display, silently.
    ScopedEnv pm("OS2_PM", nullptr);
    testing::internal::CaptureStderr();
    {
        Box box(x, "Chosen", "By itself.", MB_OK);
        EXPECT_TRUE(box.shown());
        testsupport::pressKey(x, XK_Return);
        EXPECT_EQ(box.answer(), std::optional<ULONG>(MBID_OK));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ScreenSetting, AMalformedValueIsNotedOnceAndIgnored) {
    // Without a display wanted, the test needs neither the fixture nor an X server, and the size
    // falls back to 1024 by 768.
    ScopedEnv pm("OS2_PM", "none");
    // Covers a missing part, zero, a sign, trailing text and a number above 32767. Both sizes are
    // queried for each value, yet one note is expected.
    for (const char* value : {"800", "800x", "x600", "0x0", "-5x5", "800x600x", "99999x5"}) {
        ScopedEnv setting("OS2_SCREEN", value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
        EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("os2 host: OS2_SCREEN=") + value +
                      " is not WIDTHxHEIGHT (each 1 to 32767) and is ignored\n");
    }
    for (const char* value : {"", "640x480"}) {
        ScopedEnv setting("OS2_SCREEN", value);
        testing::internal::CaptureStderr();
        WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << value;
    }
}

}  // namespace
