// Helpers of the profile, queue, session and presentation tests: private directories,
// settings restored at the end of a test, files, trace lines and tool processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace ipctest {

using testsupport::ScopedEnv;
using testsupport::TempDir;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every line of a trace file, parsed; a line that is not JSON fails the test.
inline std::vector<nlohmann::json> traceLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        lines.push_back(parsed);
    }
    return lines;
}

inline std::vector<nlohmann::json> traceEvents(const std::string& path, const std::string& event) {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& line : traceLines(path)) {
        if (line.value("event", "") == event) {
            found.push_back(line);
        }
    }
    return found;
}

inline std::string toolPath(const std::string& name) {
    return std::string(HOST_TOOLS_DIR) + "/host_tool_" + name;
}

// A tool process with its standard output on a pipe.
using Tool = testsupport::ChildProcess;

}  // namespace ipctest
