/*
 * Draws a bar on one terminal line by rewriting that line in place as bytes are counted. The
 * newest object becomes the active one and remembers its predecessor, which its destructor puts
 * back, so nested bars must end in reverse order of their creation. Clearing the line leaves the
 * count alone, and the next change draws the bar again.
 */
#include "tools/tvx/progress.h"

#include <unistd.h>

#include <cstdio>

#include "tools/tvx/common.h"

namespace tvx {

volatile sig_atomic_t progressLineOpen = 0;

namespace {

Progress* active = nullptr;

constexpr int BAR_WIDTH = 30;

}  // namespace

bool Progress::possible() {
    return verbosity != Verbosity::QUIET && isatty(STDERR_FILENO) == 1;
}

Progress::Progress(const char* label, uint64_t total)
    : label_(label),
      total_(total),
      enabled_(total > PROGRESS_THRESHOLD && possible()),
      previous_(active) {
    // A bar too small to show becomes active as well, so bytes counted meanwhile do not reach the
    // outer one.
    active = this;
    if (enabled_) {
        draw();
    }
}

Progress::~Progress() {
    clear();
    active = previous_;
}

void Progress::add(uint64_t bytes) {
    done_ += bytes;
    if (enabled_) {
        draw();
    }
}

void Progress::addActive(uint64_t bytes) {
    if (active != nullptr) {
        active->add(bytes);
    }
}

void Progress::clearActive() {
    if (active != nullptr) {
        active->clear();
    }
}

void Progress::draw() {
    // Capped, so counting past the total stays at 100%. The divisions are safe from zero because
    // an enabled bar's total exceeds the threshold.
    uint64_t done = done_ < total_ ? done_ : total_;
    int percent = static_cast<int>(done * 100 / total_);
    // Redrawn once per percent: at most a hundred writes whatever the size.
    if (percent == shownPercent_ && visible_) {
        return;
    }
    shownPercent_ = percent;
    char bar[BAR_WIDTH + 1];
    int filled = static_cast<int>(done * BAR_WIDTH / total_);
    for (int i = 0; i < BAR_WIDTH; i++) {
        bar[i] = i < filled ? '#' : '-';
    }
    bar[BAR_WIDTH] = '\0';
    // Set before the bar is printed and reset only after it is erased, so a signal in between
    // still finds the line marked open.
    progressLineOpen = 1;
    std::fprintf(stderr, "\rtvx: %s [%s] %3d%% %.1f/%.1f MiB\033[K", label_, bar, percent,
                 static_cast<double>(done) / (1 << 20), static_cast<double>(total_) / (1 << 20));
    std::fflush(stderr);
    visible_ = true;
}

void Progress::clear() {
    if (visible_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressLineOpen = 0;
        visible_ = false;
    }
}

}  // namespace tvx
