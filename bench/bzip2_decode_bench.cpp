// Our bzip2 decoder beside libbz2, one thread each, on real data: 32 MiB of /usr's files
// (text, programs, libraries, images) as one stream at -9. Reports time per MiB of output
// and, where the kernel offers the counter (not in most virtual machines), instructions.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "bench/bench_support.h"
#include "bzip2/bzip2_parallel.h"
#include "bzip2/decode_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t DATA_SIZE = 32u << 20;

struct Sample {
    Bytes plain;
    Bytes stream;
};

// Built on the first call and kept for the life of the process, so both benchmarks decode the very
// same stream and only one of them waits for the reading and compressing.
const Sample& usrSample() {
    static const Sample sample = [] {
        Sample made;
        for (const auto& path : bench::usrFiles(1u << 20)) {
            std::ifstream in(path, std::ios::binary);
            Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            made.plain.insert(made.plain.end(), bytes.begin(), bytes.end());
            if (made.plain.size() >= DATA_SIZE) {
                break;
            }
        }
        // The last file is appended whole and may overshoot, so the surplus is cut here; if the
        // files run out early, the sample stays smaller than DATA_SIZE.
        made.plain.resize(std::min(made.plain.size(), DATA_SIZE));
        // Room for incompressible input, which bzip2 makes slightly larger: 33,554,432 bytes give
        // 33,554,432 + 335,544 + 1,024 = 33,891,000. The call below takes this as the capacity and
        // puts the stream's real length in its place.
        unsigned size = static_cast<unsigned>(made.plain.size() + made.plain.size() / 100 + 1024);
        made.stream.resize(size);
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(made.stream.data()), &size,
                                 reinterpret_cast<char*>(made.plain.data()),
                                 static_cast<unsigned>(made.plain.size()), 9, 0, 0);
        made.stream.resize(size);
        return made;
    }();
    return sample;
}

// Instructions this thread retires, from the kernel's counter.
class InstructionCounter {
  public:
    InstructionCounter() {
        perf_event_attr attr;
        // The kernel rejects set bits in reserved fields, and a zero disabled bit makes the
        // counter run from the moment it is opened.
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        // Process 0 with CPU -1 follows the calling thread on whichever CPU it runs; other threads
        // are not counted.
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool available() const { return fd_ >= 0; }
    // A running total that is not reset, so callers subtract two readings. Without a counter both
    // are 0, and so is the difference.
    uint64_t read() const {
        uint64_t value = 0;
        if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) {
            return 0;
        }
        return value;
    }

  private:
    int fd_ = -1;
};

// Counts and drops the bytes, through a room of its own.
struct Discard : Bzip2Sink {
    uint64_t bytes = 0;
    std::vector<char> space = std::vector<char>(1 << 16);
    // Hands out the same 64 KiB each time, so new output overwrites the old.
    void room(char** data, unsigned int* size) override {
        *data = space.data();
        *size = static_cast<unsigned int>(space.size());
    }
    bool took(unsigned int size) override {
        bytes += size;
        return true;
    }
};

template <typename Decode>
void measure(benchmark::State& state, Decode decode) {
    // Fetched before the loop, to keep building the sample out of the timings.
    const Sample& sample = usrSample();
    InstructionCounter counter;
    uint64_t instructions = 0;
    for (auto _ : state) {
        Discard sink;
        uint64_t before = counter.read();
        bool ok = decode(sample.stream, sink);
        instructions += counter.read() - before;
        // Compares the length only, not the content.
        if (!ok || sink.bytes != sample.plain.size()) {
            state.SkipWithError("the stream did not decode");
            return;
        }
    }
    double mib = static_cast<double>(sample.plain.size()) / (1 << 20);
    // The rate is MiB times iterations over seconds, then inverted: 10 iterations of 32 MiB in 4 s
    // are 80 MiB/s, reported as 0.0125.
    state.counters["s_per_MiB"] = benchmark::Counter(
        mib, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (counter.available()) {
        state.counters["Minstr_per_MiB"] =
            static_cast<double>(instructions) / 1e6 / mib / static_cast<double>(state.iterations());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sample.plain.size()));
}

void BM_DecodeOurs(benchmark::State& state) {
    // Lives outside the loop, so its construction is not timed and its memory serves all
    // iterations.
    bzip2::BlockDecoder decoder;
    measure(state, [&](const Bytes& stream, Discard& sink) {
        auto got = bzip2::decodeStream(stream.data(), stream.size(), sink, UINT64_MAX, decoder);
        return got.result.status == bzip2::Status::Ok;
    });
}

void BM_DecodeLibbz2(benchmark::State& state) {
    measure(state, [](const Bytes& stream, Discard& sink) {
        // Made anew in each iteration, within the measured part.
        bzip2::MemorySource source(stream);
        return bzip2::decompressSequential(source, sink, UINT64_MAX).status == bzip2::Status::Ok;
    });
}

}  // namespace

BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_DecodeLibbz2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();
