// The measuring side of bench/stub_launch.sh (not a Google Benchmark program: it times
// whole processes, the built stub and bzip2).
//
//   stub_bench_tool files DIR MIB
//       Writes the installer's five files into DIR, MIB MiB in all: tolvex.exe (an LX file
//       of version 1.0.13 padded with text), tolvex.hlp and tolvex.ini text, tvxrtl.dll and
//       tolvex.tmf incompressible bytes. With MIB 0 each is a few bytes beyond the LX header.
//   stub_bench_tool same-streams ARCHIVE STREAM...
//       Succeeds when every STREAM's bytes occur in ARCHIVE, i.e. they are its members.
//   stub_bench_tool launch SFX STREAMS_DIR WORK RUNNER RUNS
//       Times the stub from its start to its installer session (RUNNER in stamp mode) and
//       `bzip2 -dc` of each *.bz2 of STREAMS_DIR into files, RUNS times each taking turns
//       after one unmeasured round; prints the medians and their ratio.
//   stub_bench_tool idle SFX WORK RUNNER RUNS
//       Measures the stub's processor time while its installer runs two seconds (RUNNER in
//       cpu mode), RUNS times; prints the median and the largest.
//
// WORK is a directory of the caller's that is free to use; the stub runs there with its own
// TMP (mode 0700), profile and queue directory. Exit status 0 when every run succeeded
// (whether or not a target was met), 1 otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/support/lx_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
constexpr size_t BYTES_PER_MIB = 1 << 20;

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printTarget(const char* what, double value, const char* target, bool met) {
    std::printf("  %-58s %8.3f   target %-8s %s\n", what, value, target, met ? "met" : "NOT MET");
}

int files(const fs::path& dir, size_t mib) {
    // Shares of the total: three text files, two incompressible ones.
    const struct {
        const char* name;
        size_t eighths;
        bool text;
    } parts[] = {{"tolvex.exe", 2, true},
                 {"tvxrtl.dll", 2, false},
                 {"tolvex.hlp", 2, true},
                 {"tolvex.tmf", 1, false},
                 {"tolvex.ini", 1, true}};
    std::error_code error;
    fs::create_directories(dir, error);
    uint32_t seed = 1;
    for (const auto& part : parts) {
        size_t size = mib * BYTES_PER_MIB / 8 * part.eighths;
        Bytes bytes;
        if (std::strcmp(part.name, "tolvex.exe") == 0) {
            bytes = lxfixture::buildLxImage(lxfixture::installerImage("1.0.13"));
        }
        size_t rest = size > bytes.size() ? size - bytes.size() : 16;
        Bytes fill = part.text ? fixtures::textData(rest, seed) : fixtures::randomData(rest, seed);
        seed++;
        bytes.insert(bytes.end(), fill.begin(), fill.end());
        if (!fixtures::writeFile(dir / part.name, bytes)) {
            std::fprintf(stderr, "stub_bench_tool: can't write %s\n", (dir / part.name).c_str());
            return 1;
        }
    }
    return 0;
}

int sameStreams(const std::string& archive, int count, char** streams) {
    Bytes whole = fixtures::readFile(archive);
    for (int i = 0; i < count; i++) {
        Bytes stream = fixtures::readFile(streams[i]);
        if (stream.empty() ||
            std::search(whole.begin(), whole.end(), stream.begin(), stream.end()) == whole.end()) {
            std::fprintf(stderr, "stub_bench_tool: %s is not a member of %s\n", streams[i],
                         archive.c_str());
            return 1;
        }
    }
    return 0;
}

// Starts `argv` with `env` (null: this process's) in `cwd`, standard output to `out` (or
// inherited); waits; true on exit status 0.
bool runProcess(const std::vector<std::string>& args, const std::vector<std::string>* env,
                const std::string& cwd, const std::string& out, bool search) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env != nullptr) {
        for (const std::string& e : *env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    char** environment = env != nullptr ? envp.data() : environ;
    int rc = search ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment)
                    : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stub's private world below WORK/world.
struct World {
    fs::path root, tmp, run, report;
    std::string runner;

    World(const fs::path& work, const std::string& runnerPath) : runner(runnerPath) {
        root = fs::absolute(work) / "world";
        tmp = root / "TMP";
        run = root / "RUN";
        report = root / "runner.out";
        for (const fs::path& dir : {root, tmp, run}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::owner_all);
        }
    }

    std::vector<std::string> environment(const char* mode) const {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + root.string(),
            "TMP=" + tmp.string(),
            "USER_INI=" + (root / "OS2.INI").string(),
            "OS2_PM=none",
            "OS2_SESSION_RUNNER=" + runner,
            "XDG_RUNTIME_DIR=" + run.string(),
            std::string("STUB_BENCH_MODE=") + mode,
            "STUB_BENCH_OUT=" + report.string(),
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        return env;
    }

    // Runs the stub on `sfx` from its own directory; its runner's report, or "" on failure.
    std::string runStub(const fs::path& sfx, const char* mode) const {
        std::error_code error;
        fs::remove(report, error);
        std::vector<std::string> env = environment(mode);
        bool ok = runProcess({fs::absolute(sfx).string()}, &env, sfx.parent_path(), "", false);
        if (!ok || !fs::is_empty(tmp, error)) {
            std::fprintf(stderr, "stub_bench_tool: the stub failed or left files in its TMP\n");
            return "";
        }
        Bytes bytes = fixtures::readFile(report);
        return std::string(bytes.begin(), bytes.end());
    }
};

int launch(const fs::path& sfx, const fs::path& streamsDir, const fs::path& work,
           const std::string& runner, int runs) {
    World world(work, runner);
    std::vector<fs::path> streams;
    for (const auto& entry : fs::directory_iterator(streamsDir)) {
        if (entry.path().extension() == ".bz2") {
            streams.push_back(entry.path());
        }
    }
    std::sort(streams.begin(), streams.end());
    fs::path out = fs::absolute(work) / "bzip2-out";
    fs::create_directories(out);

    std::vector<double> stubTimes, bzipTimes;
    uintmax_t unpacked = 0;
    for (int round = 0; round <= runs; round++) {
        long long start = monotonicNs();
        std::string stamp = world.runStub(sfx, "stamp");
        if (stamp.empty()) {
            return 1;
        }
        double stubSeconds = static_cast<double>(std::atoll(stamp.c_str()) - start) / 1e9;

        start = monotonicNs();
        for (const fs::path& stream : streams) {
            std::string target = (out / stream.stem()).string();
            if (!runProcess({"bzip2", "-dc", stream.string()}, nullptr, "", target, true)) {
                std::fprintf(stderr, "stub_bench_tool: bzip2 -dc %s failed\n", stream.c_str());
                return 1;
            }
        }
        double bzipSeconds = static_cast<double>(monotonicNs() - start) / 1e9;
        unpacked = 0;
        for (const fs::path& stream : streams) {
            unpacked += fs::file_size(out / stream.stem());
            fs::remove(out / stream.stem());
        }
        if (round > 0) {  // round 0 fills the caches
            stubTimes.push_back(stubSeconds);
            bzipTimes.push_back(bzipSeconds);
        }
    }
    double ours = median(stubTimes);
    double theirs = median(bzipTimes);
    std::printf(
        "  start to installer session, %.0f MiB installer pack: stub %.3f s; bzip2 -dc of its "
        "%zu streams into files %.3f s (medians of %d runs each, taking turns)\n",
        static_cast<double>(unpacked) / BYTES_PER_MIB, ours, streams.size(), theirs, runs);
    printTarget("stub start to installer session / bzip2 -dc, wall-clock", ours / theirs, "<= 1.1",
                ours / theirs <= 1.1);
    return 0;
}

int idle(const fs::path& sfx, const fs::path& work, const std::string& runner, int runs) {
    World world(work, runner);
    std::vector<double> spent;
    for (int i = 0; i < runs; i++) {
        std::string report = world.runStub(sfx, "cpu");
        long long ns = 0;
        if (std::sscanf(report.c_str(), "%lld", &ns) != 1) {
            std::fprintf(stderr, "stub_bench_tool: the runner could not read the stub's time\n");
            return 1;
        }
        spent.push_back(static_cast<double>(ns) / 1e6);
    }
    double largest = *std::max_element(spent.begin(), spent.end());
    std::printf(
        "  stub's processor time while its installer runs 2 s: median %.0f us, largest %.0f us "
        "(%d runs)\n",
        median(spent) * 1e3, largest * 1e3, runs);
    printTarget("stub processor time while the installer runs 2 s, ms", median(spent), "< 10",
                median(spent) < 10);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: stub_bench_tool files DIR MIB\n"
                 "       stub_bench_tool same-streams ARCHIVE STREAM...\n"
                 "       stub_bench_tool launch SFX STREAMS_DIR WORK RUNNER RUNS\n"
                 "       stub_bench_tool idle SFX WORK RUNNER RUNS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "files" && argc == 4) {
            return files(argv[2], std::strtoul(argv[3], nullptr, 10));
        }
        if (command == "same-streams" && argc >= 4) {
            return sameStreams(argv[2], argc - 3, argv + 3);
        }
        if (command == "launch" && argc == 7) {
            return launch(argv[2], argv[3], argv[4], argv[5], std::max(1, std::atoi(argv[6])));
        }
        if (command == "idle" && argc == 6) {
            return idle(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
        }
    } catch (const std::exception& error) {  // filesystem errors and memory
        std::fprintf(stderr, "stub_bench_tool: %s\n", error.what());
        return 1;
    }
    return usage();
}
