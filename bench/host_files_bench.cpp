// Costs of the POSIX host's name handling in a large directory (a crowded download folder):
// resolving a name spelled exactly or in another case, and a search over the directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/native.h"
#include "host/os2.h"
#include "tests/support/host_kit.h"

namespace {

// Owns a temporary directory of numbered files, one more for the search, and points drive D at it
// through OS2_DRIVE_D. The benchmarks construct it before their timed loop, so creating the files
// is not measured; the destructor deletes the whole tree.
class Directory {
  public:
    explicit Directory(int files) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/bench-XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        root_ = pattern;
        for (int i = 0; i < files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "File%05d.dat", i);
            std::ofstream(root_ + "/" + name) << i;
        }
        // The one file that BM_SearchPattern's pattern fits, and only without regard to case.
        std::ofstream(root_ + "/Tolvex-1.exe") << "x";
        ::setenv("OS2_DRIVE_D", root_.c_str(), 1);
        testsupport::HostHooks::reloadDriveMap();
    }
    ~Directory() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::string root_;
};

void BM_ResolveExact(benchmark::State& state) {
    Directory dir(static_cast<int>(state.range(0)));
    host::ResolvedPath out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host::resolvePath("D:\\File00042.dat", host::Need::Existing, out));
    }
}
BENCHMARK(BM_ResolveExact)->Arg(100)->Arg(5000);

// The file on disk is File00042.dat, so on a case-sensitive file system this spelling has no
// direct match. Number 42 exists at both directory sizes, 100 and 5,000.
void BM_ResolveOtherCase(benchmark::State& state) {
    Directory dir(static_cast<int>(state.range(0)));
    host::ResolvedPath out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host::resolvePath("D:\\FILE00042.DAT", host::Need::Existing, out));
    }
}
BENCHMARK(BM_ResolveOtherCase)->Arg(100)->Arg(5000);

void BM_SearchPattern(benchmark::State& state) {
    Directory dir(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HDIR handle = HDIR_CREATE;
        FILEFINDBUF3 entry;
        ULONG count = 1;
        APIRET rc = DosFindFirst("D:\\tolvex-*.exe", &handle, FILE_NORMAL, &entry, sizeof entry,
                                 &count, FIL_STANDARD);
        while (rc == NO_ERROR) {
            // `count` is the number of entries wanted going in and found coming out, so it is set
            // again before each call.
            count = 1;
            rc = DosFindNext(handle, &entry, sizeof entry, &count);
        }
        // Each pass opens its own search through HDIR_CREATE; closing it here keeps handles from
        // piling up over the iterations.
        DosFindClose(handle);
    }
}
BENCHMARK(BM_SearchPattern)->Arg(100)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
