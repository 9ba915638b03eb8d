// A test's own directory, in which tvx runs, and a scratch directory for its output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "archive_tools/archive_survey.h"
#include "tests/support/archive_fixtures.h"
#include "tests/tvx/tvx_runner.h"

namespace tvxtest {

// The readable name of a case of a table whose rows have a `name`, for the test's name and
// for GoogleTest's messages.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name);
}
template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TvxFixture : public ::testing::Test {
  protected:
    void SetUp() override { useDefaultDriveMap(); }

    // tvx with the test's directory as its working directory.
    Result tvx(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& cwd = "") {
        return runTvx(args, scratch_.path(), env, cwd.empty() ? dir_.path() : cwd);
    }

    std::string path(const std::string& relative) const { return dir_ / relative; }

    // Writes a file below the test's directory, making its directories.
    void put(const std::string& relative, const fixtures::Bytes& data) {
        std::filesystem::path file = path(relative);
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(fixtures::writeFile(file.string(), data)) << relative;
    }

    // A stand-in for a Tolvex stub: `size` bytes that carry the stub's module description.
    void putStub(const std::string& relative, size_t size, uint32_t seed) {
        fixtures::Bytes bytes = fixtures::randomData(size, seed);
        std::string mark = std::string("@#OS/2 Quarnel:1.0.13") + STUB_MARK;
        ASSERT_GT(size, mark.size() + 10);
        std::copy(mark.begin(), mark.end(), bytes.begin() + 10);
        put(relative, bytes);
    }

    fixtures::TempDir dir_;
    fixtures::TempDir scratch_;
};

}  // namespace tvxtest
