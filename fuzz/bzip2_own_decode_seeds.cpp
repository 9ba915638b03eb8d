// Writes seeds of bzip2_own_decode_fuzz into the directory given: libbz2 streams of text,
// noise, runs and several blocks, and data for the target to compress and damage.
#include <algorithm>
#include <string>

#include "fuzz/bzip2_fuzz_support.h"

namespace {

using bzip2fuzz::Bytes;

Bytes pattern(size_t size, uint32_t seed, unsigned alphabet, unsigned runEvery) {
    Bytes out;
    uint32_t state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        uint8_t byte = static_cast<uint8_t>((state >> 16) % alphabet + 'a');
        size_t repeat = runEvery != 0 && (state >> 8) % runEvery == 0 ? 3 + (state >> 4) % 40 : 1;
        out.insert(out.end(), repeat, byte);
    }
    out.resize(size);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    struct Seed {
        const char* name;
        Bytes data;
        int level;
    };
    const Seed seeds[] = {
        {"text", pattern(20000, 1, 20, 0), 9},
        {"small_alphabet_runs", pattern(5000, 2, 3, 4), 9},
        {"noise", pattern(3000, 3, 256 - 'a', 0), 9},
        {"one_byte", Bytes(1, 'x'), 9},
        {"empty", Bytes(), 9},
        {"blocks_level1", pattern(250000, 4, 40, 16), 1},
    };
    bool ok = true;
    for (const auto& seed : seeds) {
        // As a stream, to be mutated as it stands,
        ok &= bzip2fuzz::saveSeed(dir, std::string(seed.name) + ".bz2",
                                  bzip2fuzz::compressWithLibbz2(seed.data, seed.level));
        // and as data that the target compresses and damages.
        if (seed.data.size() < 30000) {
            Bytes input(seed.data.size() + 1);
            input[0] = static_cast<uint8_t>(seed.level - 1 + 9);  // not "B": data to compress
            std::copy(seed.data.begin(), seed.data.end(), input.begin() + 1);
            ok &= bzip2fuzz::saveSeed(dir, std::string(seed.name) + ".data", input);
        }
    }
    return ok ? 0 : 1;
}
