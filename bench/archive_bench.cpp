// Archive reader benchmarks, with the comparisons that matter printed at the end:
//  1. extracting a 64 MiB pack (text and incompressible bytes, several bzip2 members) beside
//     `bzip2 -dc` on the same streams, in the same run; target ratio at most 1.05;
//  2. peak memory of an extraction of a 1 MiB pack and of a 256 MiB pack, each in a process
//     of its own; target: the same within 1 MiB;
//  3. the header scan over 200,000 offsets of a file without an archive, buffered as the
//     reader does it and with one read per offset; target: buffered 20 times faster.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/header_scan.h"
#include "archive/tl_archive.h"
#include "bench/bench_support.h"
#include "host/crt.h"
#include "host/os2.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/header_scan_reference.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
constexpr size_t BYTES_PER_MIB = 1 << 20;

// Everything the benchmarks read, made once.
struct Data {
    fixtures::TempDir dir;
    std::string extractArchive;              // the 64 MiB pack, number 1
    std::vector<std::string> streams;        // its members as .bz2 files
    std::string smallArchive, largeArchive;  // 1 MiB and 256 MiB packs, number 1
    std::string scanFile;                    // 200,532 bytes, no magic

    Data() {
        // 64 MiB: three text files of 16 MiB and two incompressible files of 8 MiB.
        fixtures::RawArchive raw;
        fixtures::RawPack& pack = raw.addPack(1);
        const struct {
            size_t size;
            bool text;
        } files[] = {{16 * BYTES_PER_MIB, true},
                     {16 * BYTES_PER_MIB, true},
                     {16 * BYTES_PER_MIB, true},
                     {8 * BYTES_PER_MIB, false},
                     {8 * BYTES_PER_MIB, false}};
        int index = 0;
        for (const auto& f : files) {
            Bytes content = f.text ? fixtures::textData(f.size, 100 + index)
                                   : fixtures::randomData(f.size, 100 + index);
            std::string name = "member" + std::to_string(index++);
            fixtures::RawFile& file = raw.addFile(pack, name, {}, METHOD_BZIP2);
            file.data = fixtures::bzip2Compress(content);
            file.header.unpackedSize = static_cast<int32_t>(content.size());
            streams.push_back(dir / (name + ".bz2"));
            fixtures::writeFile(streams.back(), file.data);
        }
        raw.finalize();
        extractArchive = dir / "extract.tvx";
        fixtures::writeFile(extractArchive, raw.build());

        smallArchive = dir / "small.tvx";
        largeArchive = dir / "large.tvx";
        // Both fill whole 900 kB bzip2 blocks, so the decompressor's state is the same size:
        // what the pack's size could change is everything else.
        writeMixedPack(smallArchive, 960 * 1024, 64 * 1024, 1);
        writeMixedPack(largeArchive, 16 * BYTES_PER_MIB, 16 * BYTES_PER_MIB, 8);

        Bytes noise = fixtures::randomData(HEADER_SCAN_LIMIT + ARCHIVE_HEADER_SIZE, 7);
        std::replace(noise.begin(), noise.end(), uint8_t{0x77}, uint8_t{0x78});
        scanFile = dir / "scan.bin";
        fixtures::writeFile(scanFile, noise);
        fs::create_directories(dir / "out");
    }

    // A pack of `copies` bzip2 text members and as many stored ones of incompressible bytes.
    void writeMixedPack(const std::string& path, size_t textSize, size_t storedSize, int copies) {
        Bytes text = fixtures::textData(textSize, 1);
        Bytes stream = fixtures::bzip2Compress(text);
        Bytes noise = fixtures::randomData(storedSize, 2);
        fixtures::RawArchive raw;
        fixtures::RawPack& pack = raw.addPack(1);
        for (int i = 0; i < copies; i++) {
            fixtures::RawFile& file = raw.addFile(pack, "t" + std::to_string(i), {}, METHOD_BZIP2);
            file.data = stream;
            file.header.unpackedSize = static_cast<int32_t>(textSize);
            raw.addFile(pack, "s" + std::to_string(i), noise, METHOD_STORED);
        }
        raw.finalize();
        fixtures::writeFile(path, raw.build());
    }
};

Data& data() {
    static Data instance;
    return instance;
}

uint32_t extractInto(const std::string& archivePath, const std::string& dir) {
    if (DosSetCurrentDir(dir.c_str()) != NO_ERROR) {
        return ERROR_PATH_NOT_FOUND;
    }
    TLArchive archive;
    uint32_t rc = archive.open(archivePath.c_str());
    return rc != 0 ? rc : archive.extractPack(1);
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void BM_ExtractPack64MiB(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        if (extractInto(d.extractArchive, d.dir / "out") != 0) {
            state.SkipWithError("extraction failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * BYTES_PER_MIB);
}

// `bzip2 -dc STREAM > OUT` for each member's stream, one after the other.
void BM_Bzip2Dc64MiB(benchmark::State& state) {
    Data& d = data();
    double childCpu = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < d.streams.size(); i++) {
            std::string out = d.dir / ("out/bzip2-" + std::to_string(i));
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
            char* args[] = {const_cast<char*>("bzip2"), const_cast<char*>("-dc"),
                            const_cast<char*>(d.streams[i].c_str()), nullptr};
            pid_t pid;
            int status = 0;
            struct rusage usage = {};
            if (posix_spawnp(&pid, "bzip2", &actions, nullptr, args, environ) != 0 ||
                wait4(pid, &status, 0, &usage) != pid || status != 0) {
                state.SkipWithError("bzip2 -dc failed");
            }
            childCpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * BYTES_PER_MIB);
    // The work is done by the children: their processor time, not this process's.
    state.counters["child_cpu_s"] =
        benchmark::Counter(childCpu, benchmark::Counter::kAvgIterations);
}

template <uint32_t (*Scan)(ArchiveFile&, uint8_t*, long*)>
void BM_HeaderScan(benchmark::State& state) {
    CrtArchiveFile file;
    file.open(data().scanFile.c_str());
    uint8_t header[ARCHIVE_HEADER_SIZE];
    long offset = 0;
    for (auto _ : state) {
        if (Scan(file, header, &offset) != ARCERR_NO_HEADER) {
            state.SkipWithError("the scan found a header");
        }
    }
    state.counters["offsets"] = HEADER_SCAN_LIMIT;
}

BENCHMARK(BM_ExtractPack64MiB)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bzip2Dc64MiB)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HeaderScan, scanForHeader)
    ->Name("BM_HeaderScan/buffered")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_HeaderScan, fixtures::scanForHeaderPerOffset)
    ->Name("BM_HeaderScan/per_offset")
    ->Unit(benchmark::kMillisecond);

// Keeps every repetition's real and processor time per iteration of each benchmark, in
// seconds, for medians and spreads; the processor time of benchmarks that run children is
// theirs.
class Recorder : public benchmark::ConsoleReporter {
  public:
    struct Times {
        std::vector<double> real;
        std::vector<double> cpu;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                double n = static_cast<double>(run.iterations);
                auto child = run.counters.find("child_cpu_s");
                double cpu = child != run.counters.end() ? child->second.value
                                                         : run.cpu_accumulated_time / n;
                Times& t = times[run.run_name.function_name];
                t.real.push_back(run.real_accumulated_time / n);
                t.cpu.push_back(cpu);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> times;
};

using bench::median;
using bench::spread;

// The high-water mark of this process's resident memory, in KiB (VmHWM); -1 if unknown.
long residentPeak() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) {
            break;
        }
    }
    std::fclose(status);
    return peak;
}

// Peak resident memory (KiB) of a fresh process of this program that extracts pack 1 of
// `archive`. The child reports its own high-water mark: a spawned child's rusage would
// carry the parent's from before the exec.
long peakOfExtraction(const std::string& archive, const std::string& dir) {
    fs::create_directories(dir);
    std::string report = dir + ".peak";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* args[] = {const_cast<char*>("archive_bench"), const_cast<char*>("--extract-once"),
                    const_cast<char*>(archive.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(report.c_str()),  nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    long peak = -1;
    if (FILE* in = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &peak) != 1) {
            peak = -1;
        }
        std::fclose(in);
    }
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    // The measuring process of peakOfExtraction: ARCHIVE DIR REPORT.
    if (argc == 5 && std::strcmp(argv[1], "--extract-once") == 0) {
        if (extractInto(argv[2], argv[3]) != 0) {
            return 1;
        }
        FILE* out = std::fopen(argv[4], "w");
        return out != nullptr && std::fprintf(out, "%ld\n", residentPeak()) > 0 &&
                       std::fclose(out) == 0
                   ? 0
                   : 1;
    }
    // Repetitions of the extraction and of bzip2 -dc take turns, so that a change in the
    // machine's load falls on both.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    data();  // made before any timing
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    Data& d = data();
    long small = peakOfExtraction(d.smallArchive, d.dir / "peak-small");
    fs::remove_all(d.dir / "peak-small");
    long large = peakOfExtraction(d.largeArchive, d.dir / "peak-large");
    fs::remove_all(d.dir / "peak-large");

    std::printf("\nComparisons\n");
    auto& times = recorder.times;
    if (times.count("BM_ExtractPack64MiB") && times.count("BM_Bzip2Dc64MiB")) {
        const auto& ours = times["BM_ExtractPack64MiB"];
        const auto& theirs = times["BM_Bzip2Dc64MiB"];
        std::printf(
            "  extract 64 MiB pack: %s wall, %s processor; bzip2 -dc on its streams: %s wall, "
            "%s processor (medians of 7 each, taking turns)\n",
            spread(ours.real).c_str(), spread(ours.cpu).c_str(), spread(theirs.real).c_str(),
            spread(theirs.cpu).c_str());
        double wall = median(ours.real) / median(theirs.real);
        double cpu = median(ours.cpu) / median(theirs.cpu);
        bench::printTarget("extraction / bzip2 -dc, wall-clock time", wall, "<= 1.05",
                           wall <= 1.05);
        bench::printTarget("extraction / bzip2 -dc, processor time", cpu, "<= 1.05", cpu <= 1.05);
    }
    if (small > 0 && large > 0) {
        std::printf("  peak memory of an extraction: 1 MiB pack %ld KiB, 256 MiB pack %ld KiB\n",
                    small, large);
        double difference = static_cast<double>(large - small) / 1024.0;
        bench::printTarget("peak memory difference, MiB (256 MiB pack - 1 MiB pack)", difference,
                           "<= 1", difference <= 1.0 && difference >= -1.0);
    } else {
        std::printf("  peak memory: a measuring process failed\n");
    }
    const char* buffered = "BM_HeaderScan/buffered";
    const char* perOffset = "BM_HeaderScan/per_offset";
    if (times.count(buffered) && times.count(perOffset)) {
        double ratio = median(times[perOffset].real) / median(times[buffered].real);
        std::printf(
            "  header scan over %ld offsets: buffered %.3f ms, one read per offset %.1f ms\n",
            HEADER_SCAN_LIMIT, median(times[buffered].real) * 1e3,
            median(times[perOffset].real) * 1e3);
        bench::printTarget("one-read-per-offset time / buffered time", ratio, ">= 20", ratio >= 20);
    }
    benchmark::Shutdown();
    return 0;
}
