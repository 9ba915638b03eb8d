// The session runner of bench/stub_launch.sh (OS2_SESSION_RUNNER), started by the host as
// RUNNER PROGRAM TAIL in place of the installer. It writes one number to STUB_BENCH_OUT:
//  - STUB_BENCH_MODE=stamp: CLOCK_MONOTONIC in nanoseconds, read first thing, then it exits,
//    so the stub's time to the installer's session ends here;
//  - STUB_BENCH_MODE=cpu: the on-CPU nanoseconds its parent (the stub) spends while this
//    "installer" runs for two seconds. The parent's process CPU clock counts every thread,
//    also one that ends meanwhile (as the stub's worker may), from the scheduler's own
//    nanosecond totals, the figures behind /proc/PID/task/TID/schedstat.
// Only the C library is used: the runner's own start-up is part of what is measured.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long nanoseconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main() {
    long long started = nanoseconds(CLOCK_MONOTONIC);
    const char* mode = std::getenv("STUB_BENCH_MODE");
    const char* outPath = std::getenv("STUB_BENCH_OUT");
    if (mode == nullptr || outPath == nullptr) {
        std::fprintf(stderr, "stub_bench_runner: STUB_BENCH_MODE and STUB_BENCH_OUT are needed\n");
        return 2;
    }
    char line[64];
    if (std::strcmp(mode, "stamp") == 0) {
        std::snprintf(line, sizeof line, "%lld\n", started);
    } else if (std::strcmp(mode, "cpu") == 0) {
        clockid_t stub;
        pid_t parent = getppid();
        if (parent == 1 || clock_getcpuclockid(parent, &stub) != 0) {
            return 3;  // the stub is gone already
        }
        long long before = nanoseconds(stub);
        timespec wait{2, 0};
        while (nanosleep(&wait, &wait) != 0) {
        }
        long long after = nanoseconds(stub);
        if (before < 0 || after < 0) {
            return 3;  // the parent is gone: no stub to measure
        }
        std::snprintf(line, sizeof line, "%lld\n", after - before);
    } else {
        std::fprintf(stderr, "stub_bench_runner: unknown STUB_BENCH_MODE %s\n", mode);
        return 2;
    }
    FILE* out = std::fopen(outPath, "w");
    if (out == nullptr || std::fputs(line, out) < 0 || std::fclose(out) != 0) {
        return 4;
    }
    return 0;
}
