// The measuring side of bench/tvx_compare.sh (not a Google Benchmark program: it makes the
// data and times whole processes, tvx and its peers).
//
//   tvx_bench_tool tree DIR COUNT
//       COUNT regular files of mixed kinds from /usr (programs, libraries, text, manual
//       pages, compressed files), spread over the whole tree, copied into DIR below their
//       own directories; names are made valid for the archive and distinct.
//   tvx_bench_tool big FILE MIB
//       One file of MIB MiB: the readable files of /usr one after another, from the start
//       again when they run out.
//   tvx_bench_tool tiny DIR COUNT [PER_DIRECTORY]
//       COUNT small text files of distinct content, PER_DIRECTORY (default: all) to a
//       directory below DIR.
//   tvx_bench_tool time RUNS PREPARE COMMAND...
//       Runs each COMMAND (a shell command) RUNS times, taking turns and in a new order each
//       round, after one unmeasured round when RUNS is more than 1; PREPARE (a shell command, ""
//       for none) runs untimed before every run. Prints one line per command: its index, the
//       median, the least and the most wall-clock seconds, the median and largest peak resident
//       set of the command and its children in KiB, the median, least and most processor
//       seconds (user and system, children included), then the ratios to the first command
//       paired by round (the first command's time / this one's in the same round): median,
//       least and most of wall-clock time, then the same of processor time. Exit status 1 when
//       a run fails.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr uintmax_t BYTES_PER_MIB = 1 << 20;

double nowSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuSeconds(const rusage& usage) {
    auto of = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Runs `command` with /bin/sh; its wall-clock and processor seconds and peak resident set
// (KiB), or false when it does not exit with 0.
bool runShell(const std::string& command, double& seconds, double& cpu, long& rssKiB) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    double start = nowSeconds();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    seconds = nowSeconds() - start;
    cpu = cpuSeconds(usage);
    rssKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tvx_bench_tool: failed (status %d): %s\n", status, command.c_str());
        return false;
    }
    return true;
}

int timeCommands(int runs, const std::string& prepare, const std::vector<std::string>& commands) {
    size_t n = commands.size();
    std::vector<std::vector<double>> seconds(n);
    std::vector<std::vector<double>> rss(n);
    std::vector<std::vector<double>> cpu(n);
    // A single run is for the resident set, which a warm-up does not change.
    for (int round = runs > 1 ? 0 : 1; round <= runs; round++) {
        for (size_t k = 0; k < n; k++) {
            // Each round starts with another command, so that none always follows the same.
            size_t i = (k + static_cast<size_t>(round)) % n;
            double s;
            double c;
            long r;
            if (!prepare.empty() && !runShell(prepare, s, c, r)) {
                return 1;
            }
            if (!runShell(commands[i], s, c, r)) {
                return 1;
            }
            if (round > 0) {
                seconds[i].push_back(s);
                cpu[i].push_back(c);
                rss[i].push_back(static_cast<double>(r));
            }
        }
    }
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    // Round by round, the first command's figure over this one's.
    auto paired = [](const std::vector<double>& first, const std::vector<double>& other) {
        std::vector<double> ratios;
        for (size_t r = 0; r < first.size(); r++) {
            ratios.push_back(other[r] > 0 ? first[r] / other[r] : 0);
        }
        return ratios;
    };
    for (size_t i = 0; i < n; i++) {
        std::vector<double> wall = paired(seconds[0], seconds[i]);
        std::vector<double> processor = paired(cpu[0], cpu[i]);
        std::printf("%zu %.4f %.4f %.4f %.0f %.0f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n",
                    i, bench::median(seconds[i]), least(seconds[i]), most(seconds[i]),
                    bench::median(rss[i]), most(rss[i]), bench::median(cpu[i]), least(cpu[i]),
                    most(cpu[i]), bench::median(wall), least(wall), most(wall),
                    bench::median(processor), least(processor), most(processor));
    }
    return 0;
}

// A name the archive and OS/2 file systems take: letters, digits and . - _ only.
std::string plainName(std::string name) {
    for (char& c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        c = plain ? c : '_';
    }
    name = name.substr(0, 40);
    if (!name.empty() && name.back() == '.') {
        name.back() = '_';  // a name may not end in a dot
    }
    return name;
}

int tree(const fs::path& dir, size_t wanted) {
    std::vector<fs::path> all = bench::usrFiles(2 * BYTES_PER_MIB);
    if (all.size() < wanted) {
        std::fprintf(stderr, "tvx_bench_tool: /usr has only %zu files\n", all.size());
        return 1;
    }
    for (size_t i = 0; i < wanted; i++) {
        const fs::path& source = all[i * all.size() / wanted];
        // Directories in lower case, so that two spelt alike stay one; the number keeps
        // file names distinct.
        fs::path target = dir;
        for (const fs::path& part : source.parent_path().relative_path()) {
            std::string name = plainName(part.string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
            target /= name;
        }
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%04zu_", i);
        std::error_code error;
        fs::create_directories(target, error);
        if (!fs::copy_file(source, target / (prefix + plainName(source.filename().string())),
                           error)) {
            std::fprintf(stderr, "tvx_bench_tool: can't copy %s\n", source.c_str());
            return 1;
        }
    }
    return 0;
}

int big(const fs::path& file, uintmax_t mib) {
    std::vector<fs::path> all = bench::usrFiles(2 * BYTES_PER_MIB);
    std::ofstream out(file, std::ios::binary);
    uintmax_t left = mib * BYTES_PER_MIB;
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0; left > 0 && !all.empty(); i = (i + 1) % all.size()) {
        std::ifstream in(all[i], std::ios::binary);
        while (left > 0 && in) {
            in.read(buffer.data(),
                    static_cast<std::streamsize>(std::min<uintmax_t>(buffer.size(), left)));
            auto got = static_cast<uintmax_t>(in.gcount());
            out.write(buffer.data(), static_cast<std::streamsize>(got));
            left -= got;
        }
    }
    return out && left == 0 ? 0 : 1;
}

int tiny(const fs::path& dir, size_t count, size_t perDirectory) {
    std::error_code error;
    for (size_t i = 0; i < count; i++) {
        fs::path target = dir;
        if (perDirectory < count) {
            char sub[32];
            std::snprintf(sub, sizeof sub, "d%05zu", i / perDirectory);
            target /= sub;
        }
        if (i % perDirectory == 0) {
            fs::create_directories(target, error);
        }
        char name[32];
        std::snprintf(name, sizeof name, "f%06zu.txt", i);
        std::ofstream out(target / name, std::ios::binary);
        out << "File " << i << " of " << count << ": a line of text that says little.\n";
        if (!out) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "tree" && argc == 4) {
        return tree(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    if (command == "big" && argc == 4) {
        return big(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    if (command == "tiny" && (argc == 4 || argc == 5)) {
        size_t count = std::strtoul(argv[3], nullptr, 10);
        size_t per = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : count;
        return tiny(argv[2], count, per == 0 ? count : per);
    }
    if (command == "time" && argc >= 5) {
        int runs = std::max(1, std::atoi(argv[2]));
        return timeCommands(runs, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    }
    std::fprintf(stderr,
                 "usage: tvx_bench_tool tree DIR COUNT\n"
                 "       tvx_bench_tool big FILE MIB\n"
                 "       tvx_bench_tool tiny DIR COUNT [PER_DIRECTORY]\n"
                 "       tvx_bench_tool time RUNS PREPARE COMMAND...\n");
    return 2;
}
