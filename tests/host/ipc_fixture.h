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
class Tool {
  public:
    explicit Tool(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of its standard output, without the newline; nullopt at its end.
    std::optional<std::string> readLine() {
        std::string line;
        char c;
        for (;;) {
            ssize_t got = ::read(out_, &c, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return line.empty() ? std::nullopt : std::optional<std::string>(line);
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    // Waits for its end; the exit status, or 128 + signal.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void kill(int signal) { ::kill(pid_, signal); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace ipctest
