// A test's own directory, in which tvx runs, and a scratch directory for its output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/tvx/tvx_runner.h"

namespace tvxtest {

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

    fixtures::TempDir dir_;
    fixtures::TempDir scratch_;
};

}  // namespace tvxtest
