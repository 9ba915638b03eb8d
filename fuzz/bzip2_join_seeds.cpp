// Writes seeds of bzip2_join_fuzz into the directory given: a block size, a piece size, a
// cut seed, then data of the kinds that matter at piece boundaries.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/bzip2_fuzz_support.h"

using bzip2fuzz::Bytes;
using bzip2fuzz::saveSeed;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bzip2_join_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    bool ok = true;

    Bytes text = {0, 20, 7};
    const std::string words = "install the pack of files from the archive disk copy ";
    for (int i = 0; i < 40; i++) {
        text.insert(text.end(), words.begin(), words.end());
    }
    ok &= saveSeed(dir, "text", text);

    // Runs of every interesting length (0xFE, n, byte: 5n + 1 bytes) cut by small pieces.
    Bytes runs = {0, 3, 1};
    for (int n : {0, 1, 50, 51, 52, 255, 3, 100}) {
        runs.insert(runs.end(), {0xFE, static_cast<uint8_t>(n), static_cast<uint8_t>(n * 7)});
        runs.push_back('a');
    }
    ok &= saveSeed(dir, "runs", runs);

    Bytes noise = {8, 200, 99};
    uint32_t state = 12345;
    for (int i = 0; i < 3000; i++) {
        state = state * 1103515245u + 12345u;
        noise.push_back(static_cast<uint8_t>(state >> 24));
    }
    ok &= saveSeed(dir, "noise", noise);
    ok &= saveSeed(dir, "empty", {4, 0, 0});
    if (!ok) {
        std::fprintf(stderr, "bzip2_join_seeds: cannot write the seeds\n");
        return 1;
    }
    return 0;
}
