// What the benchmark programs share: medians and spreads of timings, the comparison line,
// and the files of mixed kinds that /usr offers as real data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

double median(std::vector<double> values);

// "median s (least-most)" of seconds.
std::string spread(const std::vector<double>& values);

// "  WHAT  VALUE   target TARGET  met|NOT MET".
void printTarget(const char* what, double value, const char* target, bool met);

// The readable regular files of /usr of 1 byte to `largest` bytes (links not followed),
// sorted by path.
std::vector<std::filesystem::path> usrFiles(uintmax_t largest);

}  // namespace bench
