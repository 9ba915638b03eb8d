/*
 * Measures the processor time a task gets while another thread spins, as the difference of kernel
 * counters read before and after.
 */
#include "tests/support/processor_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace testsupport {

uint64_t threadCpuNanos(const std::string& task) {
    std::ifstream in("/proc/" + task + "/schedstat");
    // Stays 0 when the file cannot be opened.
    uint64_t nanos = 0;
    in >> nanos;
    return nanos;
}

RanWhileSpinning ranWhileSpinning(const std::string& task, std::chrono::milliseconds spin,
                                  std::chrono::seconds patience) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> spinnerTid{0};
    std::thread spinner([&] {
        spinnerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop) {
        }
    });
    // The spinner's id is part of its /proc path, so its counter cannot be read until the thread
    // has stored it.
    while (spinnerTid == 0) {
        std::this_thread::yield();
    }
    const std::string ours = "self/task/" + std::to_string(spinnerTid);
    const uint64_t watched0 = threadCpuNanos(task);
    const uint64_t spinner0 = threadCpuNanos(ours);
    const uint64_t wanted =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spin).count());
    const auto until = std::chrono::steady_clock::now() + patience;
    RanWhileSpinning ran;
    // Ends on processor time the spinner received, not time elapsed: a 100 ms spin on half a
    // processor takes about 200 ms, unless patience runs out first.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran.spinner = threadCpuNanos(ours) - spinner0;
    } while (ran.spinner < wanted && std::chrono::steady_clock::now() < until);
    ran.watched = threadCpuNanos(task) - watched0;
    stop = true;
    spinner.join();
    return ran;
}

}  // namespace testsupport
