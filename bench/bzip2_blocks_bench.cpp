// The block fill's counting rate, and the throughput of the parallel bzip2 engine on a 64 MiB
// buffer of mixed data (text, noise, structured binary, runs), compressing at -9 and decompressing
// its stream, at 1, 2, 4, 8 and all workers, beside sequential libbz2 on the same data. Bytes per
// second count the uncompressed data. Each figure is the median of five runs; "spread" is (max -
// min) over the median.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bzip2/bzip2_blocks.h"
#include "bzip2/bzip2_parallel.h"
#include "bzip2/piece_compressor.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The generated buffer has exactly this length, 67,108,864 bytes, which BM_ParallelDecompress
// relies on when it compares the bytes it got back. It also fits the unsigned int lengths that
// libbz2 takes.
constexpr size_t DATA_SIZE = 64u << 20;

// Built on the first call and shared afterwards. The seed is fixed, so each benchmark and each run
// of the program works on the same bytes. Callers fetch it before their timed loop, which keeps
// the generation out of the figures.
const Bytes& mixedData() {
    static const Bytes data = [] {
        static const char* const words[] = {"install ", "the ",   "pack\n", "archive ", "of ",
                                            "file ",    "OS/2 ",  "disk ",  "version ", "copy\n",
                                            "session ", "queue ", "stub ",  "window ",  "= 1;\n"};
        std::mt19937 random(2024);
        Bytes out;
        out.reserve(DATA_SIZE);
        while (out.size() < DATA_SIZE) {
            // A piece is 65,536 to 1,114,111 bytes long, cut to what is still missing, so the
            // buffer ends at exactly DATA_SIZE.
            size_t piece =
                std::min<size_t>(DATA_SIZE - out.size(), 64 * 1024 + random() % (1 << 20));
            // Two of the five outcomes are text, so about two fifths of the pieces are.
            switch (random() % 5) {
                case 0:
                case 1:  // text
                    while (piece > 0) {
                        // The modulus must match the number of words in the table. The test on
                        // piece cuts the last word short where the piece ends.
                        for (const char* p = words[random() % 15]; *p != 0 && piece > 0;
                             p++, piece--) {
                            out.push_back(static_cast<uint8_t>(*p));
                        }
                    }
                    break;
                case 2:  // noise, as in compressed files
                    for (; piece > 0; piece--) {
                        out.push_back(static_cast<uint8_t>(random()));
                    }
                    break;
                case 3: {  // structured binary: little-endian counters and small values
                    uint32_t value = random();
                    // Only whole 4-byte values are written. A remainder of 1 to 3 bytes is dropped
                    // here and made up by the outer loop, which draws again until the buffer is
                    // full.
                    for (; piece >= 4; piece -= 4) {
                        value += random() % 16;
                        for (int i = 0; i < 4; i++) {
                            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
                        }
                    }
                    break;
                }
                default:  // runs
                    while (piece > 0) {
                        // Runs are 1 to 300 bytes of a value from 0 to 3. Neighbours may draw the
                        // same value and join into a longer run.
                        size_t run = std::min<size_t>(piece, 1 + random() % 300);
                        out.insert(out.end(), run, static_cast<uint8_t>(random() % 4));
                        piece -= run;
                    }
            }
        }
        return out;
    }();
    return data;
}

using bzip2::MemorySource;
using MemorySink = bzip2::VectorSink;

// Counts and drops the bytes, through a room of its own.
class CountingSink : public Bzip2Sink {
  public:
    // Offers the same 64 KiB each time, so new output overwrites the old and the sink's memory
    // stays fixed however much is decompressed.
    void room(char** data, unsigned int* size) override {
        *data = room_.data();
        *size = static_cast<unsigned int>(room_.size());
    }
    bool took(unsigned int size) override {
        count += size;
        return true;
    }
    uint64_t count = 0;

  private:
    std::vector<char> room_ = std::vector<char>(1 << 16);
};

// Made once from mixedData() by the parallel compressor, so both decompression benchmarks read the
// same stream. They ask for it before their timed loop.
const Bytes& compressedData() {
    static const Bytes stream = [] {
        WorkPool pool;
        pool.start(0);
        MemorySink sink;
        bzip2::compressParallel(mixedData().data(), mixedData().size(), sink, pool);
        return sink.bytes;
    }();
    return stream;
}

unsigned workersOf(const benchmark::State& state) {
    return state.range(0) == 0 ? availableCores() : static_cast<unsigned>(state.range(0));
}

// The pool starts before the loop, so starting its threads is not timed. The ratio is packed size
// over original size: smaller is better.
void BM_ParallelCompress(benchmark::State& state) {
    const Bytes& data = mixedData();
    WorkPool pool;
    if (!pool.start(workersOf(state))) {
        state.SkipWithError("no workers");
        return;
    }
    size_t packed = 0;
    for (auto _ : state) {
        MemorySink sink;
        // Half the input, 32 MiB, is set aside first, so the vector has to regrow only for a
        // stream larger than that.
        sink.bytes.reserve(data.size() / 2);
        if (bzip2::compressParallel(data.data(), data.size(), sink, pool).status !=
            bzip2::Status::Ok) {
            state.SkipWithError("compression failed");
            return;
        }
        packed = sink.bytes.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["workers"] = pool.workers();
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void BM_ParallelDecompress(benchmark::State& state) {
    const Bytes& stream = compressedData();
    WorkPool pool;
    if (!pool.start(workersOf(state))) {
        state.SkipWithError("no workers");
        return;
    }
    for (auto _ : state) {
        bzip2::MemoryBytes input(stream);
        // A new sink for each pass, so its count starts at zero and must come to DATA_SIZE at the
        // end.
        CountingSink sink;
        bzip2::DecodeResult result =
            bzip2::decompressParallel(input, stream.size(), sink, UINT64_MAX, pool);
        if (result.status != bzip2::Status::Ok || sink.count != DATA_SIZE) {
            state.SkipWithError("decompression failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATA_SIZE));
    state.counters["workers"] = pool.workers();
}

// The reference: libbz2 alone on one thread.
void BM_SequentialCompress(benchmark::State& state) {
    const Bytes& data = mixedData();
    // libbz2 documents 1% more than the input plus 600 bytes as enough for any data; this leaves
    // 1024.
    Bytes out(data.size() + data.size() / 100 + 1024);
    unsigned size = 0;
    for (auto _ : state) {
        // The call takes the capacity in size and leaves the compressed length there, so it is set
        // again before each pass.
        size = static_cast<unsigned>(out.size());
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned>(data.size()), 9, 0, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(data.size());
}

void BM_SequentialDecompress(benchmark::State& state) {
    const Bytes& stream = compressedData();
    for (auto _ : state) {
        MemorySource source(stream);
        CountingSink sink;
        bzip2::decompressSequential(source, sink, UINT64_MAX);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATA_SIZE));
}

// For 1.0, 1.0, 1.1, 1.2 and 1.3 seconds this gives 0.3 / 1.1, about 0.27, which kPercentage shows
// as 27%. No values, or a median of zero, give 0 instead of a division by zero.
double spread(const std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    return median > 0 ? (sorted.back() - sorted.front()) / median : 0;
}

void workerCounts(benchmark::internal::Benchmark* b) {
    for (int workers : {1, 2, 4, 8, 0}) {  // 0: every core available
        b->Arg(workers);
    }
}

// Real time is used because the pool's threads do the work, which the main thread's processor time
// would miss. One iteration in each of five repetitions gives the statistics five separate values.
// The macro ends without a semicolon so that Apply can be chained to it.
#define ENGINE_BENCHMARK(fn)            \
    BENCHMARK(fn)                       \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()                 \
        ->Iterations(1)                 \
        ->Repetitions(5)                \
        ->ReportAggregatesOnly(true)    \
        ->ComputeStatistics("spread", spread, benchmark::StatisticUnit::kPercentage)

// The writer's main thread counts every byte through BlockFill to cut pieces: its rate alone.
void BM_BlockFill(benchmark::State& state) {
    const Bytes& data = mixedData();
    for (auto _ : state) {
        // DoNotOptimize makes the result count as used; otherwise the compiler could drop the
        // call.
        benchmark::DoNotOptimize(bzip2::BlockFill::countBlocks(data.data(), data.size(), 9));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DATA_SIZE));
}

ENGINE_BENCHMARK(BM_BlockFill);
ENGINE_BENCHMARK(BM_SequentialCompress);
// Apply registers the benchmark once for each of the five worker counts.
ENGINE_BENCHMARK(BM_ParallelCompress)->Apply(workerCounts);
ENGINE_BENCHMARK(BM_SequentialDecompress);
ENGINE_BENCHMARK(BM_ParallelDecompress)->Apply(workerCounts);

}  // namespace

BENCHMARK_MAIN();
