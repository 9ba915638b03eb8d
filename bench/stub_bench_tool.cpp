// The measuring side of bench/stub_launch.sh (not a Google Benchmark program: it times
// whole processes, the built stub and bzip2).
//
//   stub_bench_tool files DIR MIB
//       Writes the installer's five files into DIR, MIB MiB in all: tolvex.exe (an LX file
//       of version 1.0.13 padded with text), tolvex.hlp and tolvex.ini text, tvxrtl.dll and
//       tolvex.tmf incompressible bytes. With MIB 0 each is a few bytes beyond the LX header.
//   stub_bench_tool cut-streams ARCHIVE DIR FILE...
//       Writes the bzip2 stream that ARCHIVE holds of each FILE (the one that decodes to its
//       bytes) to DIR/NAME.bz2, so that bzip2 -dc does the very work the stub does.
//   stub_bench_tool launch SFX STREAMS_DIR WORK RUNNER RUNS
//       Times the stub from its start to its installer session (RUNNER in stamp mode) and
//       `bzip2 -dc` of each *.bz2 of STREAMS_DIR into files, RUNS times each taking turns
//       after one unmeasured round; prints the medians and their ratio.
//   stub_bench_tool idle SFX WORK RUNNER RUNS
//       Measures the stub's processor time while its installer runs two seconds (RUNNER in
//       cpu mode), RUNS times; prints the median and the largest.
//   stub_bench_tool flat STUB WORK RUNNER RUNS COUNT
//       A flat installer pack of COUNT files: the installer's five and files of mixed kinds
//       taken from /usr, all in one directory. Times the stub from its start to its
//       installer session against one `bzip2 -dc` of the very same streams (concatenated,
//       into one file), RUNS times each taking turns; prints medians, ranges and the ratio.
//   stub_bench_tool crowd STUB WORK RUNNER RUNS COUNT...
//       For each COUNT a pack of that many small files (the installer's five among them)
//       that the stub extracts into one directory; the stub's time per file, beside one
//       `bzip2 -dc` of the same streams, and its ratio to the first COUNT's.
//
// WORK is a directory of the caller's that is free to use; the stub runs there with its own
// TMP (mode 0700), profile and queue directory. Exit status 0 when every run succeeded
// (whether or not a target was met), 1 otherwise.
#include <bzlib.h>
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

#include "archive/archive_format.h"
#include "archive_tools/archive_writer.h"
#include "bench/bench_support.h"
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

using bench::median;
using bench::printTarget;
using bench::spread;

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

// The length of the bzip2 stream at `at`, and its decoded bytes; 0 when none starts there.
size_t streamAt(const Bytes& whole, size_t at, Bytes& decoded) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        return 0;
    }
    decoded.clear();
    char room[1 << 16];
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(whole.data() + at));
    stream.avail_in = static_cast<unsigned>(std::min<size_t>(whole.size() - at, 1u << 30));
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        stream.next_out = room;
        stream.avail_out = sizeof room;
        rc = BZ2_bzDecompress(&stream);
        decoded.insert(decoded.end(), room, room + (sizeof room - stream.avail_out));
        if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            rc = BZ_UNEXPECTED_EOF;
        }
    }
    size_t length =
        rc == BZ_STREAM_END
            ? static_cast<size_t>(stream.next_in - reinterpret_cast<const char*>(whole.data() + at))
            : 0;
    BZ2_bzDecompressEnd(&stream);
    return length;
}

int cutStreams(const std::string& archive, const fs::path& dir, int count, char** files) {
    Bytes whole = fixtures::readFile(archive);
    const char magic[] = "BZh91AY&SY";
    for (int i = 0; i < count; i++) {
        Bytes wanted = fixtures::readFile(files[i]);
        bool found = false;
        for (auto at = whole.begin(); !found && !wanted.empty(); at++) {
            at = std::search(at, whole.end(), magic, magic + sizeof magic - 1);
            if (at == whole.end()) {
                break;
            }
            Bytes decoded;
            size_t offset = static_cast<size_t>(at - whole.begin());
            size_t length = streamAt(whole, offset, decoded);
            if (length != 0 && decoded == wanted) {
                Bytes stream(at, at + static_cast<std::ptrdiff_t>(length));
                found = fixtures::writeFile(dir / (fs::path(files[i]).filename().string() + ".bz2"),
                                            stream);
            }
        }
        if (!found) {
            std::fprintf(stderr, "stub_bench_tool: %s holds no stream of %s\n", archive.c_str(),
                         files[i]);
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
    // The stub unpacks into a run directory of its own in TMP and takes all of it away
    // again, whatever the pack holds: anything left in TMP is a failure.
    std::string runStub(const fs::path& sfx, const char* mode) const {
        std::error_code error;
        fs::remove(report, error);
        std::vector<std::string> env = environment(mode);
        bool ok = runProcess({fs::absolute(sfx).string()}, &env, sfx.parent_path(), "", false);
        size_t left = 0;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            left++;
            fs::remove_all(entry.path(), error);
        }
        if (!ok || left != 0) {
            std::fprintf(stderr,
                         "stub_bench_tool: the stub failed or left %zu entries in its TMP\n", left);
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

// ---- Many files in one directory ---------------------------------------------------------

// A self-extracting file whose installer pack holds every file of `dir` (flat) and whose
// pack 1 holds one more; `streams` gets each member's bzip2 stream, concatenated, as the
// archive holds them (libbz2 at block size 9 both ways).
bool packFlat(const fs::path& stub, const fs::path& dir, const fs::path& sfx,
              const fs::path& streams, size_t& count, uintmax_t& bytes) {
    std::vector<fs::path> members;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            members.push_back(entry.path());
        }
    }
    std::sort(members.begin(), members.end());
    ArchiveWriter writer;
    writer.setStub(stub.c_str());
    writer.addPack(INSTALLER_PACK, "installer");
    FILE* out = std::fopen(streams.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bytes = 0;
    for (const fs::path& member : members) {
        Bytes data = fixtures::readFile(member);
        Bytes stream = data.empty() ? Bytes() : fixtures::bzip2Compress(data);
        if (std::fwrite(stream.data(), 1, stream.size(), out) != stream.size() ||
            writer.addFile(INSTALLER_PACK, member.filename().c_str(), data.data(), data.size(),
                           METHOD_BZIP2) != 0) {
            std::fclose(out);
            return false;
        }
        bytes += data.size();
    }
    const char readme[] = "The application.\n";
    writer.addPack(1, "application");
    writer.addFile(1, "README.TXT", readme, sizeof readme - 1, METHOD_BZIP2);
    count = members.size();
    if (std::fclose(out) != 0 || writer.write(sfx.c_str()) != 0) {
        std::fprintf(stderr, "stub_bench_tool: %s\n", writer.message());
        return false;
    }
    return true;
}

struct Timings {
    std::vector<double> stub, bzip;
};

// The stub on `sfx` and one `bzip2 -dc` of `streams`, taking turns, after one unmeasured
// round.
bool timeAgainstBzip2(const World& world, const fs::path& sfx, const fs::path& streams,
                      const fs::path& work, int runs, Timings& timings) {
    fs::path out = fs::absolute(work) / "bzip2-out";
    for (int round = 0; round <= runs; round++) {
        long long start = monotonicNs();
        std::string stamp = world.runStub(sfx, "stamp");
        if (stamp.empty()) {
            return false;
        }
        double stubSeconds = static_cast<double>(std::atoll(stamp.c_str()) - start) / 1e9;
        start = monotonicNs();
        if (!runProcess({"bzip2", "-dc", streams.string()}, nullptr, "", out.string(), true)) {
            std::fprintf(stderr, "stub_bench_tool: bzip2 -dc %s failed\n", streams.c_str());
            return false;
        }
        double bzipSeconds = static_cast<double>(monotonicNs() - start) / 1e9;
        fs::remove(out);
        if (round > 0) {
            timings.stub.push_back(stubSeconds);
            timings.bzip.push_back(bzipSeconds);
        }
    }
    return true;
}

// Regular files of mixed kinds from /usr, spread over the whole tree, copied flat into `dir`
// under names that stay distinct without regard to case.
bool usrFiles(const fs::path& dir, size_t wanted) {
    std::vector<fs::path> all = bench::usrFiles(2 * BYTES_PER_MIB);
    std::error_code error;
    if (all.size() < wanted) {
        std::fprintf(stderr, "stub_bench_tool: /usr has only %zu files\n", all.size());
        return false;
    }
    for (size_t i = 0; i < wanted; i++) {
        const fs::path& source = all[i * all.size() / wanted];
        std::string name = source.filename().string().substr(0, 48);
        for (char& c : name) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
            c = plain ? c : '_';
        }
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%04zu_", i);
        if (!fs::copy_file(source, dir / (prefix + name), error)) {
            std::fprintf(stderr, "stub_bench_tool: can't copy %s\n", source.c_str());
            return false;
        }
    }
    return true;
}

int flat(const fs::path& stub, const fs::path& work, const std::string& runner, int runs,
         size_t count) {
    fs::path dir = fs::absolute(work) / "flat";
    if (files(dir, 0) != 0 || !usrFiles(dir, count - 5)) {
        return 1;
    }
    fs::path start = fs::absolute(work) / "start-flat";
    fs::create_directories(start);
    fs::path sfx = start / "flat.exe";
    fs::path streams = fs::absolute(work) / "flat-streams.bz2";
    size_t members = 0;
    uintmax_t bytes = 0;
    if (!packFlat(stub, dir, sfx, streams, members, bytes)) {
        return 1;
    }
    World world(work, runner);
    Timings timings;
    if (!timeAgainstBzip2(world, sfx, streams, work, runs, timings)) {
        return 1;
    }
    double ratio = median(timings.stub) / median(timings.bzip);
    std::printf(
        "  flat installer pack, %zu files of mixed kinds from /usr, %.1f MiB: start to "
        "installer session %s; one bzip2 -dc of the same streams %s (median (range) of %d "
        "runs each, taking turns)\n",
        members, static_cast<double>(bytes) / BYTES_PER_MIB, spread(timings.stub).c_str(),
        spread(timings.bzip).c_str(), runs);
    printTarget("stub on a flat pack / bzip2 -dc, wall-clock", ratio, "<= 1.1", ratio <= 1.1);
    return 0;
}

// `count` small files of text, sizes spread over 200 to 2,200 bytes, in one directory, with
// the installer's five among them.
bool smallFiles(const fs::path& dir, size_t count) {
    if (files(dir, 0) != 0) {
        return false;
    }
    for (size_t i = 0; i + 5 < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "Data_%06zu.txt", i);
        if (!fixtures::writeFile(
                dir / name, fixtures::textData(200 + i * 7919 % 2000, static_cast<uint32_t>(i)))) {
            return false;
        }
    }
    return true;
}

int crowd(const fs::path& stub, const fs::path& work, const std::string& runner, int runs,
          const std::vector<size_t>& counts) {
    World world(work, runner);
    double firstPerFile = 0;
    size_t firstCount = 0;
    for (size_t count : counts) {
        char label[32];
        std::snprintf(label, sizeof label, "crowd-%zu", count);
        fs::path dir = fs::absolute(work) / label;
        fs::path start = fs::absolute(work) / (std::string("start-") + label);
        fs::create_directories(start);
        fs::path sfx = start / "crowd.exe";
        fs::path streams = fs::absolute(work) / (std::string(label) + ".bz2");
        size_t members = 0;
        uintmax_t bytes = 0;
        if (!smallFiles(dir, count) || !packFlat(stub, dir, sfx, streams, members, bytes)) {
            return 1;
        }
        fs::remove_all(dir);
        Timings timings;
        if (!timeAgainstBzip2(world, sfx, streams, work, runs, timings)) {
            return 1;
        }
        double perFile = median(timings.stub) / static_cast<double>(members) * 1e6;
        std::printf(
            "  %zu files into one directory: stub %s, %.1f us a file; one bzip2 -dc of the "
            "same streams %s (median (range) of %d runs each, taking turns)\n",
            members, spread(timings.stub).c_str(), perFile, spread(timings.bzip).c_str(), runs);
        if (firstCount == 0) {
            firstCount = members;
            firstPerFile = perFile;
        } else {
            char what[96];
            std::snprintf(what, sizeof what, "stub per-file cost, %zu files / %zu files", members,
                          firstCount);
            printTarget(what, perFile / firstPerFile, "<= 1.5", perFile / firstPerFile <= 1.5);
        }
        fs::remove(sfx);
        fs::remove(streams);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: stub_bench_tool files DIR MIB\n"
                 "       stub_bench_tool cut-streams ARCHIVE DIR FILE...\n"
                 "       stub_bench_tool launch SFX STREAMS_DIR WORK RUNNER RUNS\n"
                 "       stub_bench_tool idle SFX WORK RUNNER RUNS\n"
                 "       stub_bench_tool flat STUB WORK RUNNER RUNS COUNT\n"
                 "       stub_bench_tool crowd STUB WORK RUNNER RUNS COUNT...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "files" && argc == 4) {
            return files(argv[2], std::strtoul(argv[3], nullptr, 10));
        }
        if (command == "cut-streams" && argc >= 5) {
            return cutStreams(argv[2], argv[3], argc - 4, argv + 4);
        }
        if (command == "launch" && argc == 7) {
            return launch(argv[2], argv[3], argv[4], argv[5], std::max(1, std::atoi(argv[6])));
        }
        if (command == "idle" && argc == 6) {
            return idle(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
        }
        if (command == "flat" && argc == 7) {
            size_t count = std::strtoul(argv[6], nullptr, 10);
            return count > 5
                       ? flat(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])), count)
                       : usage();
        }
        if (command == "crowd" && argc >= 7) {
            std::vector<size_t> counts;
            for (int i = 6; i < argc; i++) {
                counts.push_back(std::strtoul(argv[i], nullptr, 10));
                if (counts.back() <= 5) {
                    return usage();
                }
            }
            return crowd(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])), counts);
        }
    } catch (const std::exception& error) {  // filesystem errors and memory
        std::fprintf(stderr, "stub_bench_tool: %s\n", error.what());
        return 1;
    }
    return usage();
}
