// A progress bar on standard error, for work over many bytes.
//
// It is shown only when standard error is a terminal, the work is larger than
// PROGRESS_THRESHOLD and --quiet is not given; otherwise nothing is ever written. One bar at a time
// (the active one), on the thread that does the work.
#pragma once

#include <csignal>
#include <cstdint>

namespace tvx {

constexpr uint64_t PROGRESS_THRESHOLD = 4u << 20;  // 4 MiB

// Set while a bar stands on the line without its end: a signal handler ends the line.
extern volatile sig_atomic_t progressLineOpen;

class Progress {
  public:
    // `label` is a short verb ("creating"); `total` the bytes the work will count.
    Progress(const char* label, uint64_t total);
    // Clears the bar's line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(uint64_t bytes);

    // Whether a bar may be shown at all (not quiet, standard error a terminal); when not, a
    // command need not count its total first.
    static bool possible();

    // Counts `bytes` on the active bar, if any.
    static void addActive(uint64_t bytes);
    // Clears the active bar's line so a message can be printed; it is redrawn on the next
    // change.
    static void clearActive();

  private:
    void draw();
    void clear();

    const char* label_;
    uint64_t total_;
    uint64_t done_ = 0;
    int shownPercent_ = -1;
    bool visible_ = false;  // a bar is on the line now
    bool enabled_;
    Progress* previous_;
};

}  // namespace tvx
