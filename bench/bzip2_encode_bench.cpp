// Our bzip2 compressor against libbz2 at level 9, one thread: processor time and size on
// real data (the files of /usr/share/doc, the programs of /usr/bin, the headers of
// /usr/include, the decoded bzip2 test corpus when it is found: 16 MiB of each) and on the
// hard cases (random bytes, all equal, short periods). Beside them lbzip2 -9 -n 1, a peer
// with an encoder of its own, as a process. They take turns, five rounds each; figures are
// medians with (least-most). Every stream of ours is decoded by libbz2 once and must give
// its input back. Then files one stream each by size class, where small blocks' fixed
// costs show.
//
// bzip2_encode_bench [CORPUS_DIR]   (default: the test corpus; Google Benchmark options are
// ignored)
// bzip2_encode_bench --tree DIR     (only the size classes, of every file under DIR)
#include <bzlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bzip2/encode_block.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int ROUNDS = 5;

double processorSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void appendFile(const fs::path& path, Bytes& out, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    char buffer[1 << 16];
    while (out.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0) {
        size_t got = std::min(static_cast<size_t>(in.gcount()), limit - out.size());
        out.insert(out.end(), buffer, buffer + got);
    }
}

// Adds the regular files under `root` (recursively, links not followed) to `paths`.
void regularFilesUnder(const fs::path& root, std::vector<fs::path>& paths) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code ignored;
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored)) {
            paths.push_back(it->path());
        }
    }
}

// The files under `root` (recursively, in path order) one after another, up to `limit`.
Bytes filesUnder(const fs::path& root, size_t limit) {
    std::vector<fs::path> paths;
    regularFilesUnder(root, paths);
    std::sort(paths.begin(), paths.end());
    Bytes out;
    for (const auto& path : paths) {
        if (out.size() >= limit) {
            break;
        }
        appendFile(path, out, limit);
    }
    return out;
}

bool libbz2Decode(const Bytes& stream, size_t size, Bytes& out) {
    out.assign(size + 1, 0);
    unsigned length = static_cast<unsigned>(out.size());
    int rc =
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                   const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
                                   static_cast<unsigned>(stream.size()), 0, 0);
    out.resize(length);
    return rc == BZ_OK;
}

size_t libbz2Encode(const Bytes& data, Bytes& out) {
    out.resize(data.size() + data.size() / 100 + 1024);
    unsigned size = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                             const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    return size;
}

double childSeconds() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Processor time of `lbzip2 -9 -n 1` on the data (the peer with an encoder of its own), as
// a process; negative when it cannot be run.
double lbzip2Seconds(const Bytes& data) {
    char path[] = "/tmp/bzip2_encode_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    double before = childSeconds();
    std::string command = std::string("lbzip2 -9 -n 1 -c ") + path + " > /dev/null 2>&1";
    bool ran = written && std::system(command.c_str()) == 0;
    double seconds = childSeconds() - before;
    unlink(path);
    return ran ? seconds : -1;
}

struct Row {
    std::string name;
    Bytes data;
    bool real;  // real data: counts toward the targets
};

struct Totals {
    double ours = 0, theirs = 0;
    double oursBytes = 0, theirsBytes = 0;
    double peer = 0, oursBesidePeer = 0;  // lbzip2, and ours where it ran
};

bool measure(const Row& row, Totals& totals) {
    Bytes ours;
    Bytes theirs;
    std::vector<double> oursTime;
    std::vector<double> theirsTime;
    std::vector<double> peerTime;
    size_t theirSize = 0;
    for (int round = 0; round < ROUNDS; round++) {
        double start = processorSeconds();
        bzip2::encodeStream(row.data.data(), row.data.size(), 9, ours);
        double middle = processorSeconds();
        theirSize = libbz2Encode(row.data, theirs);
        double end = processorSeconds();
        oursTime.push_back(middle - start);
        theirsTime.push_back(end - middle);
        double lbzip2 = lbzip2Seconds(row.data);
        if (lbzip2 >= 0) {
            peerTime.push_back(lbzip2);
        }
    }
    Bytes back;
    if (!libbz2Decode(ours, row.data.size(), back) || back != row.data) {
        std::printf("  %s: libbz2 does NOT decode our stream to the input\n", row.name.c_str());
        return false;
    }
    double mine = bench::median(oursTime);
    double peer = bench::median(theirsTime);
    double lbzip2 = peerTime.empty() ? 0 : bench::median(peerTime);
    std::printf(
        "  %-22s %5.1f MiB  ours %s  libbz2 %s  lbzip2 %s  ours/libbz2 %.3f"
        "  lbzip2/libbz2 %.3f  size/libbz2 %.4f\n",
        row.name.c_str(), static_cast<double>(row.data.size()) / (1 << 20),
        bench::spread(oursTime).c_str(), bench::spread(theirsTime).c_str(),
        peerTime.empty() ? "-" : bench::spread(peerTime).c_str(), mine / peer, lbzip2 / peer,
        static_cast<double>(ours.size()) / static_cast<double>(theirSize));
    if (row.real) {
        totals.ours += mine;
        totals.theirs += peer;
        totals.oursBytes += static_cast<double>(ours.size());
        totals.theirsBytes += static_cast<double>(theirSize);
        if (!peerTime.empty()) {
            totals.peer += lbzip2;
            totals.oursBesidePeer += mine;
        }
    }
    return true;
}

// Files as tvx create meets them: each file one stream, so small files pay each block's
// fixed costs. The files of /usr/share/doc, /usr/include and /usr/bin in path order, up to
// 600 files and 8 MiB per size class; or every file of one tree (as the bench tool's mixed
// tree), with a class of files over one block.
struct SizeClass {
    const char* name;
    size_t below;
    std::vector<Bytes> files;
    size_t bytes = 0;
};

void filesBySize(const std::vector<std::string>& roots, bool capped,
                 std::vector<SizeClass>& classes) {
    std::vector<fs::path> paths;
    for (const auto& root : roots) {
        regularFilesUnder(root, paths);
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::error_code error;
        uintmax_t size = fs::file_size(path, error);
        if (error || size == 0) {
            continue;
        }
        for (auto& c : classes) {
            if (size < c.below) {
                if (!capped || (c.files.size() < 600 && c.bytes < (8u << 20))) {
                    Bytes data;
                    appendFile(path, data, SIZE_MAX);
                    c.bytes += data.size();
                    c.files.push_back(std::move(data));
                }
                break;
            }
        }
    }
}

// Each class's files, one stream each, ours and libbz2's in turn: processor time per byte
// and size. Ours must decode with libbz2.
bool measureClasses(const std::string& tree) {
    std::vector<SizeClass> classes = {{"under 1 KiB", 1u << 10, {}},
                                      {"1-8 KiB", 8u << 10, {}},
                                      {"8-64 KiB", 64u << 10, {}},
                                      {"64-900 KiB", 900000, {}}};
    if (tree.empty()) {
        filesBySize({"/usr/share/doc", "/usr/include", "/usr/bin"}, true, classes);
    } else {
        classes.push_back({"over 900 KiB", SIZE_MAX, {}});
        filesBySize({tree}, false, classes);
        std::printf("Files of %s\n", tree.c_str());
    }
    std::printf("Files one stream each, by size (as tvx create compresses them)\n");
    bzip2::BlockEncoder encoder(9);
    bool good = true;
    for (const auto& c : classes) {
        if (c.files.empty()) {
            continue;
        }
        std::vector<double> oursTime;
        std::vector<double> theirsTime;
        size_t oursBytes = 0;
        size_t theirsBytes = 0;
        Bytes stream;
        Bytes back;
        for (int round = 0; round < ROUNDS; round++) {
            oursBytes = 0;
            theirsBytes = 0;
            double start = processorSeconds();
            for (const auto& file : c.files) {
                bzip2::encodeStream(encoder, file.data(), file.size(), stream);
                oursBytes += stream.size();
            }
            double middle = processorSeconds();
            for (const auto& file : c.files) {
                theirsBytes += libbz2Encode(file, stream);
            }
            double end = processorSeconds();
            oursTime.push_back(middle - start);
            theirsTime.push_back(end - middle);
        }
        for (const auto& file : c.files) {
            if (!bzip2::encodeStream(encoder, file.data(), file.size(), stream) ||
                !libbz2Decode(stream, file.size(), back) || back != file) {
                std::printf("  %s: libbz2 does NOT decode our stream to the input\n", c.name);
                good = false;
                break;
            }
        }
        double perByte = 1e9 / static_cast<double>(c.bytes);
        std::printf(
            "  %-12s %4zu files %5.1f MiB  ours %6.1f ns/B  libbz2 %6.1f ns/B"
            "  ours/libbz2 %.3f  size/libbz2 %.4f\n",
            c.name, c.files.size(), static_cast<double>(c.bytes) / (1 << 20),
            bench::median(oursTime) * perByte, bench::median(theirsTime) * perByte,
            bench::median(oursTime) / bench::median(theirsTime),
            static_cast<double>(oursBytes) / static_cast<double>(theirsBytes));
    }
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = BZIP2_CORPUS;
    std::string tree;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
            tree = argv[++i];
        } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
            corpus = argv[i];
        }
    }
    if (!tree.empty()) {
        return measureClasses(tree) ? 0 : 1;
    }
    std::vector<Row> rows;
    rows.push_back({"/usr/share/doc", filesUnder("/usr/share/doc", 16u << 20), true});
    rows.push_back({"/usr/bin", filesUnder("/usr/bin", 16u << 20), true});
    rows.push_back({"/usr/include", filesUnder("/usr/include", 16u << 20), true});
    if (!corpus.empty() && fs::is_directory(corpus + "/good")) {
        Bytes decoded;
        for (const auto& entry : fs::directory_iterator(corpus + "/good")) {
            Bytes stream;
            appendFile(entry.path(), stream, SIZE_MAX);
            bz_stream bz{};
            if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
                continue;
            }
            Bytes out(64u << 20);
            bz.next_in = reinterpret_cast<char*>(stream.data());
            bz.avail_in = static_cast<unsigned>(stream.size());
            bz.next_out = reinterpret_cast<char*>(out.data());
            bz.avail_out = static_cast<unsigned>(out.size());
            if (BZ2_bzDecompress(&bz) == BZ_STREAM_END) {
                decoded.insert(decoded.end(), out.begin(),
                               out.begin() + (out.size() - bz.avail_out));
            }
            BZ2_bzDecompressEnd(&bz);
        }
        decoded.resize(std::min<size_t>(decoded.size(), 16u << 20));
        rows.push_back({"bzip2 corpus, decoded", decoded, true});
    }
    std::mt19937 random(7);
    Bytes noise(8u << 20);
    for (auto& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    rows.push_back({"random", noise, false});
    rows.push_back({"all equal", Bytes(16u << 20, 'a'), false});
    for (size_t period : {2, 13, 1000}) {
        Bytes data(8u << 20);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = noise[i % period];
        }
        rows.push_back({"period " + std::to_string(period), data, false});
    }
    std::printf("bzip2 encoder, ours / libbz2 at level 9, processor time on one thread\n");
    Totals totals;
    bool good = true;
    for (const auto& row : rows) {
        good = measure(row, totals) && good;
    }
    bench::printTarget("real data: processor time, ours / libbz2 -9", totals.ours / totals.theirs,
                       "<= 0.60", totals.ours / totals.theirs <= 0.60);
    if (totals.peer > 0) {
        bench::printTarget("real data: processor time, ours / lbzip2 -9 -n 1",
                           totals.oursBesidePeer / totals.peer, "<= 1.00",
                           totals.oursBesidePeer <= totals.peer);
    }
    bench::printTarget("real data: size, ours / libbz2 -9", totals.oursBytes / totals.theirsBytes,
                       "<= 1.01", totals.oursBytes / totals.theirsBytes <= 1.01);
    good = measureClasses("") && good;
    return good ? 0 : 1;
}
