#include "workpool/work_pool.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

namespace {
// The priority of every task of a queue ahead: above any a task is given.
constexpr unsigned AHEAD = UINT_MAX;
}  // namespace

unsigned availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

WorkPool::~WorkPool() {
    stopThreads();
}

std::thread WorkPool::startThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

bool WorkPool::start(unsigned workers) {
    if (workers == 0) {
        workers = availableCores();
    }
    if (workers == 1) {
        inline_.store(true, std::memory_order_relaxed);
        workers_ = 1;
        return true;
    }
    try {
        threads_.reserve(workers);
    } catch (const std::exception&) {
        return false;
    }
    workers_ = workers;
    return true;
}

void WorkPool::letGo() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void WorkPool::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    workers_ = 0;
}

bool WorkPool::post(Job job) {
    if (!inline_.load(std::memory_order_relaxed)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (workers_ == 0 || stopping_) {
            return false;
        }
        if (starting_ == 0 && idle_ <= jobs_.size() && threads_.size() < workers_ && !refused_) {
            // No thread is free for it, nor on its way: one more, started under the lock, so
            // it waits for it and then takes a job. start() reserved the room for it. More
            // that the work needs are started by the threads themselves (serve).
            try {
                threads_.push_back(startThread([this] { serve(); }));
                starting_++;
            } catch (const std::exception&) {
                // Not asked again: each try would cost a failing system call a task. With no
                // thread at all nothing would ever run it: from now on the tasks run here, as
                // with one worker. Else the threads there are do the work.
                refused_ = true;
                if (threads_.empty()) {
                    inline_.store(true, std::memory_order_relaxed);
                }
            }
        }
        if (!inline_.load(std::memory_order_relaxed)) {
            try {
                // A queue ahead goes before every waiting task of the others.
                if (job.owner->ahead_) {
                    job.priority = AHEAD;
                }
                job.arrival = arrivals_++;
                jobs_.push_back(job);
                std::push_heap(jobs_.begin(), jobs_.end(), Later());
            } catch (const std::exception&) {
                return false;
            }
            lock.unlock();
            wake_.notify_one();
            return true;
        }
    }
    job.task->run();
    job.owner->finished(job.sequence);
    return true;
}

void WorkPool::serve() {
    bool started = true;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (started) {
                starting_--;
                started = false;
            }
            idle_++;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            idle_--;
            // Queued work still runs when the pool stops: its owner waits for it.
            if (jobs_.empty()) {
                return;
            }
            std::pop_heap(jobs_.begin(), jobs_.end(), Later());
            job = jobs_.back();
            jobs_.pop_back();
            // More wait than threads are free or on their way: this one starts the next, so
            // that the thread posting them spends nothing on it.
            if (!stopping_ && !refused_ && jobs_.size() > idle_ + starting_ &&
                threads_.size() < workers_) {
                try {
                    threads_.push_back(startThread([this] { serve(); }));
                    starting_++;
                } catch (const std::exception&) {
                    refused_ = true;  // the threads there are do the work
                }
            }
        }
        job.task->run();
        job.owner->finished(job.sequence);
    }
}

OrderedQueue::OrderedQueue(WorkPool& pool, size_t window, size_t budget, bool ahead)
    : pool_(pool),
      window_(window != 0 ? window : 2 * static_cast<size_t>(pool.workers())),
      budget_(budget),
      ahead_(ahead) {
    if (window_ == 0) {
        window_ = 1;
    }
}

OrderedQueue::~OrderedQueue() {
    while (takeNext() != nullptr) {
    }
}

bool OrderedQueue::submit(std::unique_ptr<WorkTask> task, size_t weight, unsigned priority) {
    WorkTask* raw = task.get();
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            slots_.push_back(Slot{std::move(task), weight, false});
        } catch (const std::exception&) {
            return false;  // the task went with the slot that could not be stored
        }
        sequence = first_ + slots_.size() - 1;
    }
    if (!pool_.post({raw, this, sequence, priority})) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.pop_back();
        return false;
    }
    held_ += weight;
    return true;
}

bool OrderedQueue::waitForRoom(size_t weight) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        held_ -= released_;
        released_ = 0;
        if (roomFor(weight)) {
            return true;
        }
        if (slots_.front().done) {
            return false;
        }
        done_.wait(lock);
    }
}

std::unique_ptr<WorkTask> OrderedQueue::takeNext() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (slots_.empty()) {
        return nullptr;
    }
    done_.wait(lock, [this] { return slots_.front().done; });
    std::unique_ptr<WorkTask> task = std::move(slots_.front().task);
    held_ -= released_ + slots_.front().weight;
    released_ = 0;
    slots_.pop_front();
    first_++;
    return task;
}

bool OrderedQueue::nextReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !slots_.empty() && slots_.front().done;
}

void OrderedQueue::finished(uint64_t sequence) {
    // Notified under the lock: once the owner sees the task done it may destroy the queue.
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(sequence - first_)];
    size_t after = slot.task->weightAfterRun();
    if (after < slot.weight) {
        released_ += slot.weight - after;
        slot.weight = after;
    }
    slot.done = true;
    done_.notify_all();
}
