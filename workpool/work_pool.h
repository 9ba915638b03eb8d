// Worker threads for the archive tool, and an ordered queue over them.
//
// A WorkPool runs tasks on a fixed number of threads, first come first served. An
// OrderedQueue is one producer's view of a pool: it lets at most `window` of its tasks be
// queued, running or finished but not yet taken back, and hands them back in the order they
// were submitted. The window bounds both the work in flight and the results waiting to be
// reordered, so memory stays a fixed amount per task whatever the size of the whole job.
//
// Nothing here throws: failures to start a thread or to queue a task are results.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One unit of work. run() is called once, on a worker thread, and must not throw.
class WorkTask {
  public:
    virtual ~WorkTask() = default;
    virtual void run() = 0;
};

// The processors this process may run on (its affinity mask); at least 1.
unsigned availableCores();

class OrderedQueue;

class WorkPool {
  public:
    WorkPool() = default;
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;
    // Runs what is still queued, then stops the threads. Every OrderedQueue over the pool
    // must be gone first.
    ~WorkPool();

    // Starts `workers` threads (0: availableCores()). One worker is the calling thread
    // itself: a task runs when it is submitted, so the work is fully sequential. False when
    // a thread cannot be started; the pool then has none. Called once.
    bool start(unsigned workers);
    unsigned workers() const { return workers_; }

  private:
    friend class OrderedQueue;
    struct Job {
        WorkTask* task;
        OrderedQueue* owner;
        uint64_t sequence;
    };
    bool post(const Job& job);
    void serve();
    void stopThreads();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    unsigned workers_ = 0;
    bool inline_ = false;  // one worker: the submitting thread
};

class OrderedQueue {
  public:
    // `window` 0 means twice the pool's workers.
    OrderedQueue(WorkPool& pool, size_t window);
    OrderedQueue(const OrderedQueue&) = delete;
    OrderedQueue& operator=(const OrderedQueue&) = delete;
    // Waits for the tasks still running and deletes every task not taken back.
    ~OrderedQueue();

    size_t window() const { return window_; }
    // Tasks submitted and not yet taken back.
    size_t size() const { return slots_.size(); }
    bool full() const { return slots_.size() >= window_; }
    bool empty() const { return slots_.empty(); }

    // Hands `task` to the pool; requires !full(). False when it cannot be queued: the task is
    // then not run and is deleted.
    bool submit(std::unique_ptr<WorkTask> task);

    // The oldest task submitted, once it has run; null when none is outstanding.
    std::unique_ptr<WorkTask> takeNext();

  private:
    friend class WorkPool;
    struct Slot {
        std::unique_ptr<WorkTask> task;
        bool done = false;
    };
    void finished(uint64_t sequence);

    WorkPool& pool_;
    size_t window_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Slot> slots_;  // oldest first; slots_[i] holds sequence first_ + i
    uint64_t first_ = 0;
};
