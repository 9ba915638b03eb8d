// Processor time of threads (/proc/.../schedstat): how long a thread ran, whatever the load.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// Nanoseconds the thread `task` ("self/task/TID" or "PID/task/TID") has run; 0 when unknown.
uint64_t threadCpuNanos(const std::string& task);

struct RanWhileSpinning {
    uint64_t watched = 0;  // nanoseconds `task` ran
    uint64_t spinner = 0;  // nanoseconds the spinning thread ran
};

// Processor time of `task` over a stretch measured by processor time too: until a spinning
// thread of ours has run `spin` (or `patience` has passed on a machine so busy that it never
// does). On a loaded machine the stretch lasts longer; a thread that waits runs next to nothing
// in it all the same, one that polls runs more.
RanWhileSpinning ranWhileSpinning(const std::string& task, std::chrono::milliseconds spin,
                                  std::chrono::seconds patience);

}  // namespace testsupport
