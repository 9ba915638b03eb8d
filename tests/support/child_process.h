// Programs that tests start as other processes, with pipes on their standard streams.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program started with its standard output (and, on request, its standard input) on a
// pipe, in the test's environment. A program still running when the object ends has its
// input closed and is killed and waited for.
class ChildProcess {
  public:
    enum class Pipes { Output, InputAndOutput };

    explicit ChildProcess(const std::vector<std::string>& argv, Pipes pipes = Pipes::Output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of its output without the newline; nullopt at the end of the output.
    std::optional<std::string> readLine();
    // Everything it still writes, up to the end of its output.
    std::string readAll();
    // Closes its input (a program that reads it to the end then goes on).
    void closeInput();
    // Closes its input and waits for its end: the exit status, 128 + the signal that ended
    // it, or -1 when it never started.
    int finish();
    // Only for a program that is still running.
    void kill(int signal);

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Runs a program to its end; its standard output, with its exit status (as finish() gives
// it) in *status.
std::string runProgram(const std::vector<std::string>& argv, int* status);

}  // namespace testsupport
