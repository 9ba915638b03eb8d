// The built stub on a private X server with OS2_PM=x11: the wait window on the screen while
// the worker unpacks, message C answered with Enter, the console where there is no X
// server, and no X library among the stub's load-time needs.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>

#include "tests/e2e/scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/x_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::named;
using testsupport::XServer;

const std::string WAIT_TEXT = "Please wait while Tolvex unpacks itself...";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stub started without waiting, killed when the test ends before it (a failed check must
// not leave it stopped or waiting for a key).
struct Started {
    Started(Scenario& scenario, const fs::path& exe)
        : scenario(scenario), pid(scenario.start(exe)) {}
    ~Started() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            scenario.finish(pid);
        }
    }
    RunResult finish() {
        int running = pid;
        pid = -1;
        return scenario.finish(running);
    }
    Scenario& scenario;
    int pid;
};

class StubOnX : public ::testing::Test {
  protected:
    explicit StubOnX(std::pair<int, int> screen = {1024, 768})
        : server(screen.first, screen.second) {}

    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "Xvfb did not start";
        scenario.env["OS2_PM"] = "x11";
        scenario.env["DISPLAY"] = server.name();
        scenario.stderrFile = scenario.root / "stderr.txt";
    }

    XServer server;
    Scenario scenario;
    ::Display* x = server.connection();
};

class WaitWindowOnX : public StubOnX, public ::testing::WithParamInterface<std::pair<int, int>> {
  protected:
    WaitWindowOnX() : StubOnX(GetParam()) {}
};

// The stub is stopped the moment its window appears, so that the check does not race the
// worker; the window is complete from its first moment on the screen.
TEST_P(WaitWindowOnX, StandsCentredWhiteWithItsTextWhileTheWorkerUnpacks) {
    auto [width, height] = GetParam();
    Started stub(scenario, scenario.writeStub(InstallerCopy{"1.0.13", "own archive", 8u << 20}));
    std::optional<Window> w = testsupport::waitForWindow(x, named(x, WAIT_TEXT), 60s);
    if (w) {
        ::kill(stub.pid, SIGSTOP);
    }
    ASSERT_TRUE(w) << "no wait window appeared";
    testsupport::Placement place = testsupport::placement(x, *w);
    int programY = (height - 80) / 2;  // bottom-left origin, as the program centres it
    EXPECT_EQ(place.x, (width - 600) / 2);
    EXPECT_EQ(place.y, height - programY - 80);
    EXPECT_EQ(place.width, 600);
    EXPECT_EQ(place.height, 80);
    EXPECT_TRUE(place.overrideRedirect);
    testsupport::Pixels pixels = testsupport::grab(x, place.x, place.y, 600, 80);
    ::kill(stub.pid, SIGCONT);
    EXPECT_EQ(testsupport::textWindowFaults(pixels, 0x000000, 0xFFFFFF, 2, 10), "");
    EXPECT_GT(pixels.darkIn(200, 2, 400, 78), 50);  // black text in the middle third

    RunResult run = stub.finish();
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.sessions.size(), 1u);  // the unpacked installer was started
    std::vector<json> windows = run.events("window");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["x"], (width - 600) / 2);
    EXPECT_EQ(windows[0]["y"], programY);
    EXPECT_TRUE(testsupport::waitForNoWindow(x, named(x, WAIT_TEXT), 10s));
    EXPECT_EQ(readText(scenario.stderrFile), "");
}

// Heights where (height - 80) is odd: the bottom-left origin shows in the X position.
INSTANTIATE_TEST_SUITE_P(Screens, WaitWindowOnX,
                         ::testing::Values(std::pair{1024, 767}, std::pair{801, 601}),
                         testsupport::ScreenSizeName());

TEST_F(StubOnX, MessageCWaitsForEnterAndTheExitStatusIsItsAnswer) {
    Started stub(scenario, scenario.writeStub(std::nullopt));
    std::optional<Window> box = testsupport::waitForWindow(x, named(x, "Tolvex: Error"), 60s);
    ASSERT_TRUE(box) << "no message box appeared";
    ASSERT_TRUE(testsupport::waitForFocus(x, *box, 10s));
    testsupport::Placement place = testsupport::placement(x, *box);
    EXPECT_FALSE(place.overrideRedirect);  // a dialog that a window manager can move
    // It waits for the person.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(testsupport::waitForWindow(x, named(x, "Tolvex: Error"), 0ms));
    testsupport::Pixels pixels = testsupport::grab(x, place.x, place.y, place.width, place.height);
    EXPECT_GT(pixels.countOf(0xC81E1E, 0, 0, 56, place.height), 200);  // the error icon

    testsupport::pressKey(x, XK_Return);
    RunResult run = stub.finish();
    EXPECT_EQ(run.status, 1);  // MBID_OK
    std::vector<json> boxes = run.events("messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["result"], 1);
    EXPECT_EQ(boxes[0]["style"], 0x4040);
    EXPECT_EQ(boxes[0]["text"].get<std::string>().rfind("To install this archive, you need", 0),
              0u);
    EXPECT_TRUE(run.sessions.empty());
    EXPECT_TRUE(testsupport::waitForNoWindow(x, named(x, "Tolvex: Error"), 10s));
    EXPECT_EQ(readText(scenario.stderrFile), "");
}

// DISPLAY names a display where no server listens: the console as before, one note first.
TEST_F(StubOnX, WithoutAServerTheConsoleShowsAllAfterOneNote) {
    fs::path stub = scenario.writeStub(std::nullopt);
    for (const char* pm : {"x11", ""}) {  // "" unsets it
        SCOPED_TRACE(pm);
        RunResult run = scenario.run(stub, {{"OS2_PM", pm}, {"DISPLAY", ":65004"}});
        EXPECT_EQ(run.status, 1);
        std::vector<json> boxes = run.events("messagebox");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(readText(scenario.stderrFile),
                  "os2 host: X display \":65004\" can't be opened; windows and message boxes go "
                  "to the console\n" +
                      WAIT_TEXT + "\nTolvex: Error\n" + boxes[0]["text"].get<std::string>() + "\n");
        fs::remove(scenario.trace);
    }
}

TEST(StubBinary, NeedsNoXLibraryToStart) {
    int status = -1;
    std::string dynamic =
        testsupport::runProgram({"/usr/bin/readelf", "-d", OS2STUB_PATH}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos);
    for (const char* library :
         {"libX11", "libXft", "libxcb", "libfontconfig", "libfreetype", "libXrender"}) {
        EXPECT_EQ(dynamic.find(library), std::string::npos) << library;
    }
}

}  // namespace
}  // namespace e2e
