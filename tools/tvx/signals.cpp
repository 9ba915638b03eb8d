#include "tools/tvx/signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "disk/temporaries.h"
#include "tools/tvx/progress.h"

namespace tvx {
namespace {

// Async-signal-safe work only: unlink, write, signal, raise.
void interrupted(int number) {
    closeTemporaries();  // workers may be creating files still
    if (progressLineOpen != 0) {
        ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    ::signal(number, SIG_DFL);
    ::raise(number);  // delivered with the default action once the handler returns
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, number);  // one handler at a time
    }
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
}

}  // namespace tvx
