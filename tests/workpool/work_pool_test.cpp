// The worker pool and its ordered queue: results in submission order, a bounded window.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/thread_refusing_pool.h"
#include "workpool/work_pool.h"

namespace {

std::atomic<int> alive{0};

class SleepyTask : public WorkTask {
  public:
    SleepyTask(int index, int micros) : index_(index), micros_(micros) { alive++; }
    ~SleepyTask() override { alive--; }
    void run() override {
        std::this_thread::sleep_for(std::chrono::microseconds(micros_));
        ran_ = true;
    }
    int index() const { return index_; }
    bool ran() const { return ran_; }

  private:
    int index_;
    int micros_;
    bool ran_ = false;
};

TEST(WorkPool, AvailableCoresAreTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(availableCores(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(WorkPool, ZeroWorkersMeansEveryCoreAndTheWindowTwiceThat) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(0));
    EXPECT_EQ(pool.workers(), availableCores());
    OrderedQueue queue(pool, 0);
    EXPECT_EQ(queue.window(), 2 * static_cast<size_t>(availableCores()));
}

// Tasks that finish out of order come back in the order they went in, and no more than the
// window's worth exist at any time.
TEST(WorkPool, ResultsComeBackInSubmissionOrderWithinTheWindow) {
    for (unsigned workers : {1u, 3u, 8u}) {
        WorkPool pool;
        ASSERT_TRUE(pool.start(workers));
        const size_t window = 5;
        OrderedQueue queue(pool, window);
        std::mt19937 random(workers);
        int next = 0;
        int submitted = 0;
        const int total = 200;
        while (next < total) {
            if (submitted < total && !queue.full()) {
                ASSERT_TRUE(
                    queue.submit(std::make_unique<SleepyTask>(submitted++, random() % 300)));
                ASSERT_LE(alive.load(), static_cast<int>(window));
                continue;
            }
            auto task = queue.takeNext();
            ASSERT_NE(task, nullptr);
            auto& sleepy = static_cast<SleepyTask&>(*task);
            EXPECT_TRUE(sleepy.ran());
            EXPECT_EQ(sleepy.index(), next++);
        }
        EXPECT_EQ(queue.takeNext(), nullptr);
    }
    EXPECT_EQ(alive.load(), 0);
}

// Waits until it is let go, noting when it started.
class GateTask : public WorkTask {
  public:
    GateTask(int index, std::atomic<bool>* open, std::vector<int>* started, std::mutex* lock)
        : index_(index), open_(open), started_(started), lock_(lock) {}
    void run() override {
        {
            std::lock_guard<std::mutex> guard(*lock_);
            started_->push_back(index_);
        }
        while (open_ != nullptr && !open_->load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    int index() const { return index_; }

  private:
    int index_;
    std::atomic<bool>* open_;
    std::vector<int>* started_;
    std::mutex* lock_;
};

// Queued tasks of a higher priority start first, those of one priority in the order
// submitted; results still come back in that order.
TEST(WorkPool, HigherPriorityStartsFirstAndResultsKeepTheirOrder) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(2));
    OrderedQueue queue(pool, 16);
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    std::vector<int> started;
    std::mutex lock;
    // Both workers held, so that the rest queue up.
    ASSERT_TRUE(queue.submit(std::make_unique<GateTask>(0, &first, &started, &lock)));
    ASSERT_TRUE(queue.submit(std::make_unique<GateTask>(1, &second, &started, &lock)));
    while (true) {
        std::lock_guard<std::mutex> guard(lock);
        if (started.size() == 2) {
            break;
        }
    }
    const unsigned priorities[] = {0, 1, 0, 2, 1, 0};
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(queue.submit(std::make_unique<GateTask>(2 + i, nullptr, &started, &lock), 0,
                                 priorities[i]));
    }
    second = true;  // one worker goes on, the other stays held
    while (true) {
        std::lock_guard<std::mutex> guard(lock);
        if (started.size() == 8) {
            break;
        }
    }
    first = true;
    EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()),
              (std::vector<int>{5, 3, 6, 2, 4, 7}));
    for (int i = 0; i < 8; i++) {
        auto task = queue.takeNext();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(static_cast<GateTask&>(*task).index(), i);
    }
}

// The budget bounds the weight held until tasks are taken back; a task alone always fits,
// however heavy, so no weight can stall the producer.
TEST(WorkPool, TheBudgetBoundsTheWeightHeldAndLetsOneHeavyTaskIn) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(3));
    OrderedQueue queue(pool, 4, 100);
    struct Case {
        size_t weight;
        bool room;  // with 60 held in one task
    };
    ASSERT_TRUE(queue.roomFor(1000)) << "an empty queue takes any weight";
    ASSERT_TRUE(queue.submit(std::make_unique<SleepyTask>(0, 0), 60));
    EXPECT_EQ(queue.held(), 60u);
    for (const Case& c : {Case{0, true}, Case{40, true}, Case{41, false}, Case{SIZE_MAX, false}}) {
        EXPECT_EQ(queue.roomFor(c.weight), c.room) << c.weight;
    }
    ASSERT_TRUE(queue.submit(std::make_unique<SleepyTask>(1, 0), 40));
    EXPECT_EQ(queue.held(), 100u);
    queue.takeNext();
    EXPECT_EQ(queue.held(), 40u);
    EXPECT_TRUE(queue.roomFor(60));
    queue.takeNext();
    EXPECT_EQ(queue.held(), 0u);
    // The window still counts: four weightless tasks fill it.
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(queue.roomFor(0));
        ASSERT_TRUE(queue.submit(std::make_unique<SleepyTask>(i, 0)));
    }
    EXPECT_FALSE(queue.roomFor(0));
}

// A task held up by a gate, weighing `after` once it has run.
class GatedTask : public WorkTask {
  public:
    GatedTask(std::atomic<bool>& open, size_t after) : open_(open), after_(after) {}
    void run() override {
        while (!open_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    size_t weightAfterRun() const override { return after_; }

  private:
    std::atomic<bool>& open_;
    size_t after_;
};

// Tasks that have run count at their weight after running: a slow oldest task does not hold
// the producer while the others have shed theirs; with no room, it waits for the oldest.
TEST(WorkPool, TasksThatHaveRunWeighWhatTheyHoldThen) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(3));
    OrderedQueue queue(pool, 8, 100);
    std::atomic<bool> slow{false};
    std::atomic<bool> quick{true};
    ASSERT_TRUE(queue.submit(std::make_unique<GatedTask>(slow, SIZE_MAX), 50));
    ASSERT_TRUE(queue.submit(std::make_unique<GatedTask>(quick, 10), 50));
    EXPECT_FALSE(queue.roomFor(40));
    EXPECT_TRUE(queue.waitForRoom(40)) << "the quick task sheds 40 while the slow one runs";
    EXPECT_EQ(queue.held(), 60u);
    ASSERT_TRUE(queue.submit(std::make_unique<GatedTask>(quick, SIZE_MAX), 40));
    EXPECT_EQ(queue.held(), 100u);
    slow = true;
    EXPECT_FALSE(queue.waitForRoom(1)) << "full: the oldest is to be taken back";
    ASSERT_NE(queue.takeNext(), nullptr);
    EXPECT_EQ(queue.held(), 50u);
    ASSERT_NE(queue.takeNext(), nullptr);
    EXPECT_EQ(queue.held(), 40u);
    ASSERT_NE(queue.takeNext(), nullptr);
    EXPECT_EQ(queue.held(), 0u);
}

// The threads of this process, as the kernel counts them.
size_t threadsNow() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

// A pool starts no thread before there is work, one whenever a task waits and none is free
// (the first by the poster, the others soon after by the threads themselves), and never more
// than its workers; nextReady says when the oldest task has run.
TEST(WorkPool, ThreadsStartAsTheWorkComesUpToTheWorkers) {
    const size_t before = threadsNow();
    WorkPool pool;
    ASSERT_TRUE(pool.start(4));
    EXPECT_EQ(pool.workers(), 4u);
    EXPECT_EQ(threadsNow(), before);
    OrderedQueue queue(pool, 16);
    EXPECT_FALSE(queue.nextReady());
    std::atomic<bool> open{false};
    ASSERT_TRUE(queue.submit(std::make_unique<GatedTask>(open, SIZE_MAX)));
    EXPECT_EQ(threadsNow(), before + 1);
    EXPECT_FALSE(queue.nextReady());
    for (int i = 0; i < 7; i++) {
        ASSERT_TRUE(queue.submit(std::make_unique<GatedTask>(open, SIZE_MAX)));
    }
    for (int wait = 0; wait < 5000 && threadsNow() < before + 4; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(threadsNow(), before + 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threadsNow(), before + 4) << "never more than its workers";
    open = true;
    while (!queue.nextReady()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(queue.takeNext(), nullptr);
    }
    EXPECT_FALSE(queue.nextReady());
    EXPECT_EQ(threadsNow(), before + 4);
}

TEST(WorkPool, TasksNotTakenBackAreRunAndDeletedWithTheQueue) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(2));
    {
        OrderedQueue queue(pool, 4);
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(queue.submit(std::make_unique<SleepyTask>(i, 1000)));
        }
        EXPECT_TRUE(queue.full());
    }
    EXPECT_EQ(alive.load(), 0);
}

// A pool let go runs what is queued, ends its threads without the caller waiting for them,
// and takes no more work.
TEST(WorkPool, APoolLetGoFinishesItsWorkAndTakesNoMore) {
    WorkPool pool;
    ASSERT_TRUE(pool.start(3));
    {
        OrderedQueue queue(pool, 6);
        for (int i = 0; i < 6; i++) {
            ASSERT_TRUE(queue.submit(std::make_unique<SleepyTask>(i, 2000)));
        }
        pool.letGo();
        for (int i = 0; i < 6; i++) {
            auto task = queue.takeNext();
            ASSERT_NE(task, nullptr);
            EXPECT_TRUE(static_cast<SleepyTask&>(*task).ran());
        }
        EXPECT_FALSE(queue.submit(std::make_unique<SleepyTask>(6, 0)));
    }
    EXPECT_EQ(alive.load(), 0);
}

// One worker is no thread at all: each task runs on the submitting thread as it is
// submitted, so -j 1 is sequential.
TEST(WorkPool, OneWorkerRunsEachTaskOnTheCallerAsItIsSubmitted) {
    struct Where : WorkTask {
        void run() override { thread = std::this_thread::get_id(); }
        std::thread::id thread;
    };
    WorkPool pool;
    ASSERT_TRUE(pool.start(1));
    EXPECT_EQ(pool.workers(), 1u);
    OrderedQueue queue(pool, 0);
    EXPECT_EQ(queue.window(), 2u);
    auto owned = std::make_unique<Where>();
    Where* where = owned.get();
    ASSERT_TRUE(queue.submit(std::move(owned)));
    EXPECT_EQ(where->thread, std::this_thread::get_id());  // already run
    EXPECT_NE(queue.takeNext(), nullptr);
}

// The tasks of a queue ahead pass the waiting tasks of other queues, in their own order.
TEST(WorkPool, AQueueAheadPassesTheWaitingTasksOfOthers) {
    struct Started : WorkTask {
        Started(std::atomic<int>& clock, int micros) : clock_(clock), micros_(micros) {}
        void run() override {
            at = clock_++;
            std::this_thread::sleep_for(std::chrono::microseconds(micros_));
        }
        std::atomic<int>& clock_;
        int micros_;
        int at = -1;
    };
    WorkPool pool;
    ASSERT_TRUE(pool.start(2));
    std::atomic<int> clock{0};
    OrderedQueue slow(pool, 8);
    OrderedQueue ahead(pool, 2, SIZE_MAX, true);
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(slow.submit(std::make_unique<Started>(clock, 20000)));
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(ahead.submit(std::make_unique<Started>(clock, 0)));
    }
    // Two slow ones run already; those of the queue ahead start next, before six slow ones.
    auto first = ahead.takeNext();
    auto second = ahead.takeNext();
    EXPECT_LE(static_cast<Started&>(*first).at, 3);
    EXPECT_LE(static_cast<Started&>(*second).at, 3);
    while (slow.takeNext() != nullptr) {
    }
}

// Runs once when let go, noting how often it ran and on which thread.
class CountedTask : public WorkTask {
  public:
    CountedTask(int index, std::atomic<bool>* gate) : index_(index), gate_(gate) {}
    void run() override {
        while (gate_ != nullptr && !gate_->load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        runs++;
        thread = std::this_thread::get_id();
    }
    int index() const { return index_; }
    int runs = 0;
    std::thread::id thread;

  private:
    int index_;
    std::atomic<bool>* gate_;
};

// A system out of threads: with no thread at all the tasks run on the submitting thread, as
// with one worker; with some, those do the work; once refused, the pool asks no more. Either
// way every task runs once and comes back in its order.
TEST(WorkPool, WhenThreadsCannotStartEveryTaskStillRunsOnceInOrder) {
    const unsigned workers = 4;
    for (unsigned allowed : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(allowed) + " threads allowed");
        const size_t before = threadsNow();
        ThreadRefusingPool pool(allowed);
        ASSERT_TRUE(pool.start(workers));
        std::atomic<bool> gate{allowed == 0};  // a task on this thread would wait for ever
        OrderedQueue queue(pool, 64);
        // The first `workers` tasks hold every thread there is, so each asks for one more.
        const int total = 64;
        for (int i = 0; i < total; i++) {
            ASSERT_TRUE(queue.submit(std::make_unique<CountedTask>(i, i < 4 ? &gate : nullptr)));
        }
        // The threads start the ones after the first: soon, not at once.
        for (int wait = 0; wait < 5000 && threadsNow() < before + allowed; wait++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(threadsNow(), before + allowed);
        gate = true;
        for (int i = 0; i < total; i++) {
            auto task = queue.takeNext();
            ASSERT_NE(task, nullptr);
            auto& counted = static_cast<CountedTask&>(*task);
            EXPECT_EQ(counted.index(), i);
            EXPECT_EQ(counted.runs, 1);
            EXPECT_EQ(counted.thread == std::this_thread::get_id(), allowed == 0);
        }
        EXPECT_EQ(queue.takeNext(), nullptr);
        EXPECT_EQ(pool.refused(), 1u) << "once refused, no thread is asked for again";
    }
}

TEST(WorkPool, AQueueOverAPoolWithoutThreadsRefusesWork) {
    WorkPool pool;
    OrderedQueue queue(pool, 2);
    EXPECT_FALSE(queue.submit(std::make_unique<SleepyTask>(0, 0)));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
