// Worker threads for the archive tool, and an ordered queue over them.
//
// A WorkPool runs tasks on a fixed number of threads, first come first served among tasks of
// one priority, those of a higher priority first (so that long tasks start early and do not
// finish last, after the rest has run), and those of a queue ahead before all. An
// OrderedQueue is one producer's view of a pool: it lets at most `window` of its tasks be
// queued, running or finished but not yet taken back, and hands them back in the order they
// were submitted. The window bounds both the work in flight and the results waiting to be
// reordered, and a byte budget bounds the memory those tasks hold (each weighed by its
// producer when submitted), so memory stays a fixed amount whatever the size of the job.
//
// Nothing here throws: failures to start a thread or to queue a task are results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One unit of work. run() is called once, on a worker thread, and must not throw.
class WorkTask {
  public:
    virtual ~WorkTask() = default;
    virtual void run() = 0;
    // What the task weighs once it has run (say, its input freed), if less than when it was
    // submitted; SIZE_MAX: the same. Asked on the worker, right after run().
    virtual size_t weightAfterRun() const { return SIZE_MAX; }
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
    virtual ~WorkPool();

    // Readies `workers` threads (0: availableCores()). One worker is the calling thread
    // itself: a task runs when it is submitted, so the work is fully sequential. Called once.
    //
    // The threads start as the work comes, one whenever a task waits and no thread is free
    // nor on its way, up to `workers`, started by a worker when one runs (so the thread that
    // posts spends nothing on them) and by the poster otherwise: a command whose tasks are all
    // done on its own thread (a test of tiny packs) stays a process of one thread, with no
    // cost for threads it does not use. When no thread can be started at all, the tasks run
    // on the submitting thread as with one worker: slower, but the work is done; once one is
    // refused, the threads there are do the work. False only when memory is out.
    bool start(unsigned workers);
    unsigned workers() const { return workers_; }
    // Lets the threads end once the queued work is done, without waiting for them, so that
    // their ending (each frees the memory it kept) goes on beside what the caller does next;
    // the destructor waits for them. Nothing may be submitted after.
    void letGo();

  protected:
    // A new thread running `body`; throws std::system_error, as std::thread does, when none
    // can be started. A test derives from the pool to make it fail.
    virtual std::thread startThread(std::function<void()> body);

  private:
    friend class OrderedQueue;
    struct Job {
        WorkTask* task;
        OrderedQueue* owner;
        uint64_t sequence;
        unsigned priority = 0;
        uint64_t arrival = 0;  // the pool's count of jobs posted before it
    };
    // Which of two jobs runs later: the lower priority, then the later arrival.
    struct Later {
        bool operator()(const Job& a, const Job& b) const {
            return a.priority != b.priority ? a.priority < b.priority : a.arrival > b.arrival;
        }
    };
    bool post(Job job);
    void serve();
    void stopThreads();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job> jobs_;  // a heap by Later: the next to run first
    uint64_t arrivals_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // started so far
    size_t idle_ = 0;                   // threads waiting for a job
    size_t starting_ = 0;               // threads started that have not yet looked for one
    bool refused_ = false;              // a thread could not be started: no more are asked
    unsigned workers_ = 0;
    // Tasks run on the submitting thread: one worker, or no thread could be started. Set
    // before the first task with one worker, else under mutex_.
    std::atomic<bool> inline_{false};
};

class OrderedQueue {
  public:
    // `window` 0 means twice the pool's workers. `budget` bounds the weight of the tasks not
    // yet taken back; one task alone is let in whatever its weight. The tasks of a queue
    // `ahead` run before the waiting tasks of the others (short tasks that hold up their
    // producer, behind a deep queue of long ones).
    OrderedQueue(WorkPool& pool, size_t window, size_t budget = SIZE_MAX, bool ahead = false);
    OrderedQueue(const OrderedQueue&) = delete;
    OrderedQueue& operator=(const OrderedQueue&) = delete;
    // Waits for the tasks still running and deletes every task not taken back.
    ~OrderedQueue();

    size_t window() const { return window_; }
    // Tasks submitted and not yet taken back.
    size_t size() const { return slots_.size(); }
    bool full() const { return slots_.size() >= window_; }
    bool empty() const { return slots_.empty(); }
    // The weight of the tasks not yet taken back.
    size_t held() const { return held_; }
    // Whether a task of `weight` may be submitted now: none is outstanding, or the window has
    // room and the weight fits the budget beside the tasks held.
    bool roomFor(size_t weight) const {
        return slots_.empty() ||
               (slots_.size() < window_ && weight <= budget_ && held_ <= budget_ - weight);
    }

    // Waits until a task of `weight` may be submitted (true), counting tasks that have run at
    // their weight after running, or until the oldest task has run while there is no room
    // (false: take it back first). Lets the work go on past a slow oldest task.
    bool waitForRoom(size_t weight);

    // Hands `task` to the pool, weighing `weight` until it is taken back, to run before
    // queued tasks of a lower `priority`; requires !full(). False when it cannot be queued:
    // the task is then not run and is deleted.
    bool submit(std::unique_ptr<WorkTask> task, size_t weight = 0, unsigned priority = 0);

    // The oldest task submitted, once it has run; null when none is outstanding.
    std::unique_ptr<WorkTask> takeNext();
    // Whether the oldest task has run: takeNext() would not wait.
    bool nextReady();

  private:
    friend class WorkPool;
    struct Slot {
        std::unique_ptr<WorkTask> task;
        size_t weight = 0;
        bool done = false;
    };
    void finished(uint64_t sequence);

    WorkPool& pool_;
    size_t window_;
    size_t budget_;
    bool ahead_;
    size_t held_ = 0;      // the producer's alone: no lock
    size_t released_ = 0;  // weight shed by tasks that have run, not yet taken from held_
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Slot> slots_;  // oldest first; slots_[i] holds sequence first_ + i
    uint64_t first_ = 0;
};
