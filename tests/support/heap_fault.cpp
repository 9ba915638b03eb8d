/*
 * Stands in for malloc and free, counting calls and returning null when the countdown in skipLeft
 * reaches 0. A refused malloc is counted too.
 */
#include "tests/support/heap_fault.h"

#include <atomic>
#include <cstddef>

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* block);

namespace {
std::atomic<long> skipLeft{-1};  // -1: not armed
std::atomic<bool> failAlways{false};
std::atomic<long> mallocs{0};
std::atomic<long> frees{0};
std::atomic<size_t> lastSize{0};
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    mallocs++;
    lastSize = size;
    long left = skipLeft.load();
    // After failAfter(2), two calls take skipLeft from 2 to 0 and the third returns null; it then
    // disarms unless failAlways holds it at 0.
    if (left == 0) {
        if (!failAlways.load()) {
            skipLeft = -1;
        }
        return nullptr;
    }
    if (left > 0) {
        skipLeft = left - 1;
    }
    return __real_malloc(size);
}

extern "C" void __wrap_free(void* block) {
    if (block != nullptr) {
        frees++;
    }
    __real_free(block);
}

namespace heapfault {

void failAfter(long skip, bool always) {
    resetCounts();
    failAlways = always;
    // Armed last, so that no malloc meets the new countdown with the old failAlways.
    skipLeft = skip;
}

void disarm() {
    skipLeft = -1;
}

long mallocCalls() {
    return mallocs.load();
}
long freeCalls() {
    return frees.load();
}
size_t lastMallocSize() {
    return lastSize.load();
}

void resetCounts() {
    mallocs = 0;
    frees = 0;
}

}  // namespace heapfault
