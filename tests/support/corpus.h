// The shared corpus of real-world test data (lx/, bzip2/), read in place where the build's
// TOLVEX_CORPUS_DIR names it. A suite that draws on it has one case that says so by name and
// path when it is missing: skipped, or failed under CI (CI=true), which always has it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A part of the corpus ("bzip2", "lx"), as a path.
std::string corpusPart(const std::string& part);

// Whether a missing corpus fails the run rather than skipping (CI=true).
bool corpusRequired();

// A tab-separated table of the corpus (MANIFEST.tsv, ...): each row by its header's names.
std::vector<std::map<std::string, std::string>> readTable(const std::string& path);

}  // namespace testsupport

// Ends the running test over a missing corpus file: skipped, or failed under CI=true.
#define CORPUS_MISSING(file)                                                          \
    do {                                                                              \
        if (::testsupport::corpusRequired()) {                                        \
            FAIL() << "no corpus at " << (file) << " (CI=true needs it)";             \
        }                                                                             \
        GTEST_SKIP() << "no corpus at " << (file)                                     \
                     << " (configure with -DTOLVEX_CORPUS_DIR=DIR to run its cases)"; \
    } while (false)
