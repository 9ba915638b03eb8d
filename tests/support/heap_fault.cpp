#include "tests/support/heap_fault.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void __real_free(void* block);

namespace {
std::atomic<long> skipLeft{-1};  // -1: not armed
std::atomic<bool> failAlways{false};
std::atomic<long> mallocs{0};
std::atomic<long> frees{0};
std::atomic<int> paused{0};
std::atomic<size_t> lastSize{0};

// Counts one allocation of `size` bytes; true when it is to fail.
bool injectFailure(size_t size) {
    if (paused.load() > 0) {
        return false;
    }
    mallocs++;
    lastSize = size;
    long left = skipLeft.load();
    if (left == 0) {
        if (!failAlways.load()) {
            skipLeft = -1;
        }
        return true;
    }
    if (left > 0) {
        skipLeft = left - 1;
    }
    return false;
}
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    return injectFailure(size) ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    return injectFailure(count * size) ? nullptr : __real_calloc(count, size);
}

extern "C" void __wrap_free(void* block) {
    if (block != nullptr && paused.load() == 0) {
        frees++;
    }
    __real_free(block);
}

// operator new and delete over malloc and free (wrapped above): the nothrow forms so that
// injection reaches `new (std::nothrow)`, and all the others so that every block is released
// the way it was allocated.
void* operator new(std::size_t size) {
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace heapfault {

void failAfter(long skip, bool always) {
    resetCounts();
    failAlways = always;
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

ScopedPause::ScopedPause() {
    paused++;
}
ScopedPause::~ScopedPause() {
    paused--;
}

}  // namespace heapfault
