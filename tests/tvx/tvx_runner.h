// Runs the built tvx (TVX_PATH) as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvxtest {

struct Result {
    int status = -1;  // the exit status; 128 + the signal that ended it; -1 when not started
    std::string out;
    std::string err;
};

// Runs `tvx ARGS...` in `cwd` (the test's own when empty), with the test's environment and
// `env` ("NAME=VALUE") on top. Standard output and error go to files in `scratch`.
Result runTvx(const std::vector<std::string>& args, const std::string& scratch,
              const std::vector<std::string>& env = {}, const std::string& cwd = "");

// A program (argv[0] a path) started like runTvx, and waited for by finish().
class Started {
  public:
    Started(const std::vector<std::string>& argv, const std::string& scratch,
            const std::vector<std::string>& env, const std::string& cwd);
    Result finish();
    // Sends it a signal; false when it is not running (or already waited for).
    bool signal(int signal);

  private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// The same with standard error on a pseudo terminal, whose output comes back in `err`
// (standard output goes to /dev/null); argv[0] is TVX_PATH unless `program` is given.
// `whileRunning`, when given, runs on a thread of its own with the child's pid while the
// terminal is read, and is done before the child is waited for. With `typed`, standard input
// is the terminal too, and `typed` is what the user types on it (echoed in `err`).
Result runTvxOnTerminal(const std::vector<std::string>& args,
                        const std::vector<std::string>& program = {},
                        const std::vector<std::string>& env = {},
                        const std::function<void(pid_t)>& whileRunning = {},
                        const std::optional<std::string>& typed = std::nullopt);

// Removes OS2_DRIVE_* from the test's environment and reloads the host's drive map, so the
// default map (C: = /) holds for the test and for the children it starts.
void useDefaultDriveMap();

}  // namespace tvxtest
