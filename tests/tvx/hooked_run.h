// The test build of tvx (TVX_HOOKED_PATH) run until it reaches a hook point of its work
// (tools/tvx/hooks.h), so that a test can act there: swap a link in, or let a signal come.
#pragma once

#include <string>
#include <vector>

#include "tests/tvx/tvx_runner.h"

namespace tvxtest {

// Waits (20 s at most) until a tvx_hooked run with TVX_TEST_HOOK=`fifo` is at its hook; its
// line ("STAGE NAME"), or "" when it never got there.
std::string awaitHook(const std::string& fifo);

class HookedRun {
  public:
    // Starts `tvx_hooked ARGS...` in `cwd`, stopping at `stage` (for `member`, when given).
    HookedRun(const std::vector<std::string>& args, const std::string& stage,
              const std::string& member, const std::string& scratch, const std::string& cwd);

    // Waits (20 s at most) until tvx is at the hook; its line ("STAGE NAME"), or "" when it
    // never got there.
    std::string reached() { return awaitHook(fifo_); }
    // Lets tvx go on from the hook.
    void release();
    // Sends tvx a signal, at the hook or wherever it is.
    bool signal(int signal) { return started_.signal(signal); }
    Result finish() { return started_.finish(); }

  private:
    std::string fifo_;
    Started started_;
};

}  // namespace tvxtest
