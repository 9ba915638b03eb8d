// Heap fault injection for test binaries linked with target_link_heap_fault()
// (-Wl,--wrap=malloc,--wrap=calloc,--wrap=free).
//
// Only code linked statically into the test binary goes through the wrappers (our libraries
// and the tests); shared libraries keep the real allocator. The binary's operator new and
// delete (the nothrow forms included) are replaced by ones that use malloc and free, so that
// `new (std::nothrow)` is injected as well; the throwing forms throw std::bad_alloc when an
// injected failure hits them.
#pragma once

#include <cstddef>

namespace heapfault {

// The next `skip` allocations (malloc, calloc, operator new) succeed and the one after
// fails; with `always` every later one fails as well. Counting starts afresh.
void failAfter(long skip, bool always = false);
// Stops failing; counting goes on.
void disarm();
// Allocations, and calls of free with a non-null block, since the last failAfter/resetCounts.
long mallocCalls();
long freeCalls();
// The size asked for by the latest allocation (malloc, calloc or operator new).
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

// While a guard lives, allocations neither fail nor count: for code that the test does not
// aim at (a service the code under test calls, say). Guards nest.
class ScopedPause {
  public:
    ScopedPause();
    ~ScopedPause();
    ScopedPause(const ScopedPause&) = delete;
    ScopedPause& operator=(const ScopedPause&) = delete;
};

}  // namespace heapfault
