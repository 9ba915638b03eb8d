#include "host/posix/display.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "host/posix/syscall.h"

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
    // The note comes once each time the setting turns to a display that is not there.
    static std::mutex mutex;
    static std::string noted;
    const char* setting = std::getenv("OS2_PM");
    bool known = setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "console") == 0 ||
                 std::strcmp(setting, "none") == 0;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        if (known) {
            noted.clear();
        } else if (noted != setting) {
            noted = setting;
            std::string note = "os2 host: OS2_PM=";
            note += setting;
            note += std::strcmp(setting, "x11") == 0 ? " is not available yet" : " is not known";
            note += "; windows and message boxes go to the console\n";
            writeError(note);
        }
    } catch (const std::bad_alloc&) {
    }
    if (setting != nullptr && std::strcmp(setting, "none") == 0) {
        return none;
    }
    return console;
}

}  // namespace host::posix
