#include "host/posix/display.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/posix/syscall.h"
#include "host/x11/display.h"

namespace host::posix {
namespace {

// One write per report keeps it whole among threads and processes sharing standard error.
void writeError(const std::string& text) {
    writeFully(STDERR_FILENO, text.data(), text.size());
}

// A shown window is one line however its text is broken.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        // Each break character becomes one space, so "a\r\nb" gets two spaces and keeps its
        // length.
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

class ConsoleDisplay : public Display {
  public:
    // Without memory for the line nothing is written, never a broken line.
    void showFrame(const ShownFrame& frame) override {
        allocating([&] { writeError(oneLine(frame.text) + "\n"); });
    }

    ULONG messageBox(const char* title, const char* text, ULONG) override {
        allocating([&] {
            // A std::string can't be made from a null pointer, so a null title becomes "Error" and
            // a null text an empty line.
            std::string report = title != nullptr ? title : "Error";
            report += '\n';
            report += text != nullptr ? text : "";
            report += '\n';
            writeError(report);
        });
        return MBID_OK;  // nobody to press another button
    }
};

class NoDisplay : public Display {
  public:
    void showFrame(const ShownFrame&) override {}
    ULONG messageBox(const char*, const char*, ULONG) override { return MBID_OK; }
};

// The last note written, so that a reason is told once, not at every call.
struct LastNote {
    std::mutex mutex;
    std::string text;
};

LastNote& lastNote() {
    static LastNote last;
    return last;
}

// Lets the same reason be told again after a choice that worked: x11 fails (note), "none" is set
// (cleared), x11 fails the same way (note again).
void forgetNote() {
    LastNote& last = lastNote();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.text.clear();
}

void noteOnce(const std::string& note) {
    LastNote& last = lastNote();
    // Held through the write, so two threads with the same reason can't both find it new.
    std::lock_guard<std::mutex> lock(last.mutex);
    if (note != last.text) {
        last.text = note;
        writeError(note);
    }
}

Display& noDisplay() {
    static NoDisplay none;
    return none;
}

// The display that keeps windows, once it was chosen; it lives for the whole run.
std::atomic<Display*> keeper{nullptr};

}  // namespace

Display& consoleDisplay() {
    static ConsoleDisplay console;
    return console;
}

void noteConsoleFallback(const std::string& why) {
    allocating(
        [&] { noteOnce("os2 host: " + why + "; windows and message boxes go to the console\n"); });
}

Display& currentDisplay() {
    const char* setting = std::getenv("OS2_PM");
    const char* xDisplay = std::getenv("DISPLAY");
    bool automatic = setting == nullptr || setting[0] == '\0';
    bool hasX = xDisplay != nullptr && xDisplay[0] != '\0';
    if (!automatic && std::strcmp(setting, "none") == 0) {
        forgetNote();
        return noDisplay();
    }
    if (!automatic && std::strcmp(setting, "console") == 0) {
        forgetNote();
        return consoleDisplay();
    }
    // Without memory to try x11 or to say why not: the console.
    return allocating(consoleDisplay(), [&]() -> Display& {
        if (automatic || std::strcmp(setting, "x11") == 0) {
            if (!hasX) {
                if (automatic) {
                    forgetNote();  // no desktop: the console, as asked
                } else {
                    noteConsoleFallback("OS2_PM=x11 but DISPLAY is not set");
                }
                return consoleDisplay();
            }
            std::string why;
            if (Display* x = x11::display(xDisplay, why)) {
                keeper = x;
                forgetNote();
                return *x;
            }
            noteConsoleFallback(why);
            return consoleDisplay();
        }
        noteConsoleFallback(std::string("OS2_PM=") + setting + " is not known");
        return consoleDisplay();
    });
}

Display& framesDisplay() {
    Display* kept = keeper;
    return kept != nullptr ? *kept : noDisplay();
}

bool screenSetting(LONG& cx, LONG& cy) {
    const char* setting = std::getenv("OS2_SCREEN");
    if (setting == nullptr || setting[0] == '\0') {
        return false;
    }
    // WIDTHxHEIGHT, decimal, each within the range of a window coordinate.
    char* end = nullptr;
    long w = std::strtol(setting, &end, 10);
    // strtol would skip leading blanks and take a sign, so the first character must be a digit,
    // here and after the x. "1024x768" gives w 1024, stops at the x, then gives h 768 at the end
    // of the string; "800x600 " fails on its trailing blank. A number too big for long comes back
    // as LONG_MAX and fails the range test.
    if (end != setting && setting[0] >= '0' && setting[0] <= '9' && (*end == 'x' || *end == 'X')) {
        const char* rest = end + 1;
        long h = std::strtol(rest, &end, 10);
        if (end != rest && rest[0] >= '0' && rest[0] <= '9' && *end == '\0' && w >= 1 &&
            w <= 32767 && h >= 1 && h <= 32767) {
            cx = static_cast<LONG>(w);
            cy = static_cast<LONG>(h);
            return true;
        }
    }
    static std::mutex mutex;
    // Kept apart from LastNote and not cleared by a good value, so the same bad value stays silent
    // even after a valid one in between.
    static std::string noted;
    std::lock_guard<std::mutex> lock(mutex);
    allocating([&] {
        if (noted != setting) {
            noted = setting;
            writeError(std::string("os2 host: OS2_SCREEN=") + setting +
                       " is not WIDTHxHEIGHT (each 1 to 32767) and is ignored\n");
        }
    });
    return false;
}

void screenSize(LONG& cx, LONG& cy) {
    if (screenSetting(cx, cy)) {
        return;
    }
    if (!currentDisplay().screenSize(cx, cy)) {
        cx = 1024;
        cy = 768;
    }
}

}  // namespace host::posix
