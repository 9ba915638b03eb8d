// A private world for tests of the file and process areas: a temporary directory, a drive
// map of its own, and the host settings restored afterwards (the test binary may run every
// case in one process).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/posix/paths.h"
#include "host/posix/testing.h"
#include "tests/support/child_process.h"

extern "C" char** environ;

namespace host_test {

// A program started with pipes on its standard input and output.
using testsupport::ChildProcess;

inline std::string toolPath(const std::string& name) {
    return std::string(HOST_TOOLS_DIR) + "/host_tool_" + name;
}

inline std::vector<std::string> hostSettingNames() {
    std::vector<std::string> names = {"TMP",  "TEMP",      "TMPDIR",        "XDG_RUNTIME_DIR",
                                      "HOME", "OS2_TRACE", "OS2_DRIVE_NONE"};
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        names.push_back(std::string("OS2_DRIVE_") + letter);
    }
    return names;
}

class HostWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& name : hostSettingNames()) {
            const char* value = std::getenv(name.c_str());
            saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        savedUmask_ = ::umask(022);

        std::string pattern = std::filesystem::temp_directory_path().string() + "/host-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        root_ = std::filesystem::canonical(buffer.data()).string();

        // Only what a test maps exists; C: is unmapped unless the test maps it.
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            ::unsetenv((std::string("OS2_DRIVE_") + letter).c_str());
        }
        ::setenv("OS2_DRIVE_C", "", 1);
        ::unsetenv("OS2_TRACE");
        host::posix::TestHelper::reloadDriveMap();
    }

    void TearDown() override {
        ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
        ::umask(savedUmask_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        host::posix::TestHelper::reloadDriveMap();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A native path below the test's directory (made as a directory when asked).
    std::string native(const std::string& relative) const { return root_ + "/" + relative; }

    std::string makeDir(const std::string& relative) {
        std::string path = native(relative);
        std::filesystem::create_directories(path);
        return path;
    }

    std::string writeFile(const std::string& relative, const std::string& content,
                          mode_t mode = 0644) {
        std::string path = native(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        ::chmod(path.c_str(), mode);
        return path;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    void mapDrive(char letter, const std::string& nativeRoot) {
        ::setenv((std::string("OS2_DRIVE_") + letter).c_str(), nativeRoot.c_str(), 1);
        host::posix::TestHelper::reloadDriveMap();
    }

    // Points OS2_TRACE at a fresh file of the test; returns its path.
    std::string traceToFile() {
        std::string path = native("trace.jsonl");
        ::setenv("OS2_TRACE", path.c_str(), 1);
        return path;
    }

    // Every line of a trace file, each parsed as one JSON object (a test failure otherwise).
    static std::vector<nlohmann::json> traceLines(const std::string& path) {
        std::vector<nlohmann::json> lines;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << line;
            EXPECT_TRUE(parsed.is_object()) << line;
            lines.push_back(parsed);
        }
        return lines;
    }

    std::string root_;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::string savedCwd_;
    mode_t savedUmask_ = 022;
};

}  // namespace host_test
