// The trace's setting with the C heap wrapped.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "host/posix/trace.h"
#include "tests/host/heap_sweep.h"
#include "tests/host/ipc_fixture.h"

namespace {

using heaptest::sweepFailures;
using ipctest::ScopedEnv;
using ipctest::TempDir;

// Asking whether there is a trace copies its setting: without memory for that the answer is
// "no trace", not an exception through the call that asked.
TEST(TraceHeap, WithoutMemoryThereIsNoTraceAndNothingThrows) {
    TempDir dir;
    ScopedEnv trace("OS2_TRACE", dir.file("a-trace-with-a-name-longer-than-a-short-string"));
    long runs = sweepFailures(
        [] {
            ScopedEnv off("OS2_TRACE", nullptr);
            host::posix::traceEnabled();  // forgets the file: the next call opens it anew
        },
        [] {
            try {
                return host::posix::traceEnabled() ? 1 : 0;
            } catch (const std::bad_alloc&) {
                return -1;
            }
        },
        [](int enabled, bool failed) {
            EXPECT_NE(enabled, -1) << "bad_alloc escaped";
            EXPECT_EQ(enabled, failed ? 0 : 1);
        });
    EXPECT_GT(runs, 0);
}

}  // namespace
