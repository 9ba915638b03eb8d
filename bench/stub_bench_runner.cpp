// The session runner of bench/stub_launch.sh (OS2_SESSION_RUNNER), started by the host as
// RUNNER PROGRAM TAIL in place of the installer. It writes one number to STUB_BENCH_OUT:
//  - STUB_BENCH_MODE=stamp: CLOCK_MONOTONIC in nanoseconds, read first thing, then it exits,
//    so the stub's time to the installer's session ends here;
//  - STUB_BENCH_MODE=cpu: the on-CPU nanoseconds its parent (the stub) spends while this
//    "installer" runs for two seconds, from the scheduler's per-thread totals
//    (/proc/PID/task/TID/schedstat). A thread that ends meanwhile loses what it spent after
//    the first reading; the number of such threads follows the figure.
// Only the C library is used: the runner's own start-up is part of what is measured.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// On-CPU nanoseconds of each thread of a process, by thread id.
struct Threads {
    static constexpr int kMax = 256;
    long tid[kMax];
    long long ns[kMax];
    int count = 0;

    const long long* find(long id) const {
        for (int i = 0; i < count; i++) {
            if (tid[i] == id) {
                return &ns[i];
            }
        }
        return nullptr;
    }
};

// Every thread of process `pid`; false if none can be read.
bool cpuByThread(pid_t pid, Threads& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (tasks == nullptr) {
        return false;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char stat[128];
        int length = std::snprintf(stat, sizeof stat, "%s/%s/schedstat", path, entry->d_name);
        if (length < 0 || static_cast<size_t>(length) >= sizeof stat) {
            continue;
        }
        if (FILE* in = std::fopen(stat, "r")) {
            long long ns = 0;
            if (std::fscanf(in, "%lld", &ns) == 1 && out.count < Threads::kMax) {
                out.tid[out.count] = std::atol(entry->d_name);
                out.ns[out.count++] = ns;
            }
            std::fclose(in);
        }
    }
    closedir(tasks);
    return out.count > 0;
}

}  // namespace

int main() {
    long long started = monotonicNs();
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
        pid_t stub = getppid();
        Threads before, after;
        if (!cpuByThread(stub, before)) {
            return 3;
        }
        timespec wait{2, 0};
        while (nanosleep(&wait, &wait) != 0) {
        }
        if (!cpuByThread(stub, after)) {
            return 3;
        }
        long long spent = 0;
        for (int i = 0; i < after.count; i++) {
            const long long* earlier = before.find(after.tid[i]);
            spent += after.ns[i] - (earlier != nullptr ? *earlier : 0);
        }
        int ended = 0;
        for (int i = 0; i < before.count; i++) {
            ended += after.find(before.tid[i]) == nullptr ? 1 : 0;
        }
        std::snprintf(line, sizeof line, "%lld %d\n", spent, ended);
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
