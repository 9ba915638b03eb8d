#include "launcher/end_signals.h"

#include <atomic>
#include <csignal>

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int END_SIGNAL_COUNT = sizeof END_SIGNALS / sizeof END_SIGNALS[0];

// Written from the handler, which may run on any thread: a lock-free atomic is all it may
// touch.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What each signal did before; one that was ignored (nohup, a background job) stays so.
using Handler = void (*)(int);
Handler previous[END_SIGNAL_COUNT];

extern "C" void NoteEndSignal(int signal) {
    int none = 0;
    pending.compare_exchange_strong(none, signal);
}

}  // namespace

void CatchEndSignals() {
    for (int i = 0; i < END_SIGNAL_COUNT; i++) {
        previous[i] = std::signal(END_SIGNALS[i], NoteEndSignal);
        if (previous[i] == SIG_IGN) {
            std::signal(END_SIGNALS[i], SIG_IGN);
        }
    }
}

int EndSignal() {
    return pending.load();
}

void EndIfSignalled() {
    for (int i = 0; i < END_SIGNAL_COUNT; i++) {
        std::signal(END_SIGNALS[i], previous[i] == SIG_IGN ? SIG_IGN : SIG_DFL);
    }
    int signal = pending.load();
    if (signal != 0) {
        std::raise(signal);
    }
}
