// Writes seeds of bzip2_encode_fuzz into the directory given: text, noise, runs and periods,
// each under a first byte that chooses the level and the shape.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/bzip2_fuzz_support.h"

using bzip2fuzz::Bytes;
using bzip2fuzz::saveSeed;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bzip2_encode_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    bool ok = true;

    // Shape 0 (as it is) at level 9.
    Bytes text = {8};
    const std::string words = "install the pack of files from the archive disk copy\n";
    for (int i = 0; i < 60; i++) {
        text.insert(text.end(), words.begin(), words.end());
    }
    ok &= saveSeed(dir, "text", text);
    Bytes noise = {4};
    uint32_t state = 12345;
    for (int i = 0; i < 4000; i++) {
        state = state * 1103515245u + 12345u;
        noise.push_back(static_cast<uint8_t>(state >> 24));
    }
    ok &= saveSeed(dir, "noise", noise);
    ok &= saveSeed(dir, "one-byte", {8, 'x'});
    // Shape 1 (runs) at level 1: lengths 3k + 1 around 4, 5, 255 and 256.
    Bytes runs = {9};
    for (int k : {1, 84, 85, 0, 2, 200, 255, 1}) {
        runs.push_back(static_cast<uint8_t>(k));
        runs.push_back(static_cast<uint8_t>('a' + k % 3));
    }
    ok &= saveSeed(dir, "runs", runs);
    // Shape 2 (periodic) at level 1, up to 160 kB: one byte, two, seven.
    ok &= saveSeed(dir, "all-equal", {18, 0xFF, 0xFF, 'z'});
    ok &= saveSeed(dir, "period-2", {18, 0x00, 0x30, 'a', 'b'});
    ok &= saveSeed(dir, "period-7", {18, 0x10, 0x20, 1, 2, 3, 4, 5, 6, 7});
    if (!ok) {
        std::fprintf(stderr, "bzip2_encode_seeds: cannot write the seeds\n");
        return 1;
    }
    return 0;
}
