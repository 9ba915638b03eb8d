/*
 * Keeps a fixed table of slots whose fields are lock-free atomics, so that a signal handler can
 * walk it without a lock or an allocation. A slot goes from FREE to CREATING in claimTemporary(),
 * to OWNED in temporaryCreated(), and back to FREE in releaseTemporary(). removeTemporaries()
 * unlinks by name and leaves the slots as they are.
 */
#include "disk/temporaries.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

enum State : int { FREE, CREATING, OWNED };

struct Slot {
    std::atomic<int> state{FREE};
    std::atomic<int> directory{AT_FDCWD};
    std::atomic<const char*> name{nullptr};
    std::atomic<long> creator{0};  // thread id of a creation under way
};

// A lock inside an atomic could be held by the very thread the signal interrupted, and the handler
// would then wait for it for ever.
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long>::is_always_lock_free);

Slot slots[TEMPORARY_SLOTS];
std::atomic<unsigned> counter{0};
std::atomic<bool> closed{false};

long threadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

}  // namespace

int claimTemporary(int directory, const char* name) {
    for (int i = 0; i < TEMPORARY_SLOTS; i++) {
        int expected = FREE;
        Slot& slot = slots[i];
        if (slot.state.load(std::memory_order_relaxed) == FREE &&
            slot.state.compare_exchange_strong(expected, CREATING)) {
            slot.creator.store(threadId());
            slot.directory.store(directory);
            slot.name.store(name);
            // After the claim: either closeTemporaries() sees this slot, or this sees it
            // closed.
            if (closed.load()) {
                releaseTemporary(i);
                return -1;
            }
            return i;
        }
    }
    return -1;
}

void temporaryCreated(int slot, bool created) {
    if (slot < 0) {
        return;
    }
    if (created) {
        slots[slot].state.store(OWNED);
    } else {
        releaseTemporary(slot);
    }
}

void releaseTemporary(int slot) {
    if (slot < 0) {
        return;
    }
    // The name is cleared while the slot is still held: once it is FREE another thread may claim
    // it, and a late clearing would wipe that thread's name.
    slots[slot].name.store(nullptr);
    slots[slot].state.store(FREE);
}

void removeTemporaries() {
    // A handler that interrupted the creating thread itself must not wait: that thread cannot go
    // on until the handler returns.
    long self = threadId();
    for (Slot& slot : slots) {
        int state = slot.state.load();
        // Another thread's creation finishes in a moment; waiting for it (a second at most)
        // keeps the file it makes from outliving the process.
        for (int wait = 0; state == CREATING && slot.creator.load() != self && wait < 1000;
             wait++) {
            struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
            state = slot.state.load();
        }
        const char* name = slot.name.load();
        if (state != FREE && name != nullptr) {
            ::unlinkat(slot.directory.load(), name, 0);
        }
    }
}

void closeTemporaries() {
    closed.store(true);
    removeTemporaries();
}

bool uniqueTemporaryName(const char* prefix, char* out, size_t size) {
    unsigned n = counter.fetch_add(1);
    int written =
        std::snprintf(out, size, "%s.%ld-%u.partial", prefix, static_cast<long>(::getpid()), n);
    // snprintf() returns the length without the closing null, so "a.12-0.partial" (14 characters)
    // needs a `size` of 15.
    return written > 0 && static_cast<size_t>(written) < size;
}
