// The test build of tvx (TVX_HOOKED_PATH) run until it reaches a hook point of its work
// (tools/tvx/hooks.h), so that a test can act there: swap a link in, or let a signal come.
#pragma once

#include <string>
#include <vector>

#include "tests/tvx/tvx_runner.h"

namespace tvxtest {

class HookedRun {
  public:
    // Starts `prefix... tvx_hooked ARGS...` in `cwd`, stopping at `stage` (for `member`, when
    // given). `prefix` is a program that runs tvx, such as `timeout -s INT 1`.
    HookedRun(const std::vector<std::string>& args, const std::string& stage,
              const std::string& member, const std::string& scratch, const std::string& cwd,
              const std::vector<std::string>& prefix = {});

    // Waits (20 s at most) until tvx is at the hook; its line ("STAGE NAME"), or "" when it
    // never got there.
    std::string reached();
    // Lets tvx go on from the hook.
    void release();
    Result finish() { return started_.finish(); }

  private:
    std::string fifo_;
    Started started_;
};

}  // namespace tvxtest
