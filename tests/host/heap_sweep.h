// Heap-fault sweeps for the host's tests: a call is made again and again, allocation 0 of
// it failing, then allocation 1, and so on until a run gets all the memory it asks for, so
// that every place where the call can run out of memory is reached once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/heap_fault.h"

namespace heaptest {

// Beyond this a call is taken to allocate without end.
constexpr long MAX_ALLOCATIONS = 5000;

// Before each run `prepare()` with the heap whole; `act()` with allocation n failing (and,
// with `always`, every one after it); then `check(result, failed)` with the heap whole again,
// `failed` saying whether act reached the failing allocation. Returns the number of runs in
// which it did, so that a test can tell that the sweep got anywhere.
template <class Prepare, class Act, class Check>
long sweepFailures(Prepare prepare, Act act, Check check, bool always = false) {
    for (long n = 0; n < MAX_ALLOCATIONS; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails" + (always ? " and on" : ""));
        prepare();
        if (::testing::Test::HasFatalFailure()) {
            return n;
        }
        heapfault::failAfter(n, always);
        auto result = act();
        bool failed = heapfault::mallocCalls() > n;
        heapfault::disarm();
        check(result, failed);
        if (!failed || ::testing::Test::HasFatalFailure()) {
            return n;
        }
    }
    ADD_FAILURE() << "still allocating after " << MAX_ALLOCATIONS << " allocations";
    return MAX_ALLOCATIONS;
}

}  // namespace heaptest
