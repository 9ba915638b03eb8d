/*
 * Reduces timing samples to a median with its range, prints result lines and gathers readable
 * files from /usr as sample data. The median and the range both need at least one value, as
 * neither checks for an empty vector.
 */
#include "bench/bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace fs = std::filesystem;

double median(std::vector<double> values) {
    // Sorts the by-value copy, so the caller's order stays. An even count averages the middle two:
    // {9, 1, 4, 2} gives (2 + 4) / 2 = 3.
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f s (%.3f-%.3f)", median(values),
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

void printTarget(const char* what, double value, const char* target, bool met) {
    std::printf("  %-58s %8.3f   target %-8s %s\n", what, value, target, met ? "met" : "NOT MET");
}

std::vector<fs::path> usrFiles(uintmax_t largest) {
    std::vector<fs::path> all;
    std::error_code error;
    auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator("/usr", options, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) {
            continue;
        }
        uintmax_t size = it->file_size(ignored);
        if (!ignored && size > 0 && size <= largest && ::access(it->path().c_str(), R_OK) == 0) {
            all.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting gives the same list for the same tree.
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace bench
