#include "host/posix/display.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace host::posix {
namespace {

// One write per report keeps it whole among threads and processes sharing standard error.
void writeError(const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// A shown window is one line however its text is broken.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

class ConsoleDisplay : public Display {
  public:
    void showFrame(const ShownFrame& frame) override {
        try {
            writeError(oneLine(frame.text) + "\n");
        } catch (const std::bad_alloc&) {
        }
    }

    ULONG messageBox(const char* title, const char* text, ULONG) override {
        try {
            std::string report = title != nullptr ? title : "Error";
            report += '\n';
            report += text != nullptr ? text : "";
            report += '\n';
            writeError(report);
        } catch (const std::bad_alloc&) {
        }
        return MBID_OK;  // nobody to press another button
    }
};

class NoDisplay : public Display {
  public:
    void showFrame(const ShownFrame&) override {}
    ULONG messageBox(const char*, const char*, ULONG) override { return MBID_OK; }
};

}  // namespace

Display& currentDisplay() {
    static ConsoleDisplay console;
    static NoDisplay none;
    static std::atomic<bool> noted{false};
    const char* setting = std::getenv("OS2_PM");
    if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "console") == 0) {
        return console;
    }
    if (std::strcmp(setting, "none") == 0) {
        return none;
    }
    if (!noted.exchange(true))
        try {
            std::string note = "os2 host: OS2_PM=";
            note += setting;
            note += std::strcmp(setting, "x11") == 0 ? " is not available yet" : " is not known";
            note += "; windows and message boxes go to the console\n";
            writeError(note);
        } catch (const std::bad_alloc&) {
        }
    return console;
}

}  // namespace host::posix
