// Heap fault injection for test binaries linked with -Wl,--wrap=malloc,--wrap=free.
//
// Only code linked statically into the test binary goes through the wrappers (our libraries
// and the tests); shared libraries keep the real allocator.
#pragma once

#include <cstddef>

namespace heapfault {

// The next `skip` calls of malloc succeed and the one after returns null; with `always`
// every later call fails as well. Counting starts afresh.
void failAfter(long skip, bool always = false);
// Stops failing; counting goes on.
void disarm();
// Calls of malloc and of free with a non-null block since the last failAfter/resetCounts.
long mallocCalls();
long freeCalls();
// The size asked for by the latest call of malloc.
size_t lastMallocSize();
void resetCounts();

// Fails allocations for the lifetime of the guard, as failAfter does.
class ScopedFailure {
  public:
    explicit ScopedFailure(long skip, bool always = false) { failAfter(skip, always); }
    ~ScopedFailure() { disarm(); }
    ScopedFailure(const ScopedFailure&) = delete;
    ScopedFailure& operator=(const ScopedFailure&) = delete;
};

}  // namespace heapfault
