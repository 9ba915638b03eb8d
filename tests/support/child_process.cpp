/*
 * Starts a program with its standard streams on pipes and keeps the parent's ends, so that a test
 * can read its output and then collect its exit status. The constructor reports failure only
 * through pid_, which stays -1, and the steps that signal or wait test it first. Output is best
 * read to its end before finish(), because a program blocked on a full pipe would never exit.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern "C" char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipes pipes) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps these four descriptors out of the program; the copies dup2 makes on 0 and 1
    // survive the exec. Otherwise the program would hold the write end of its own input and never
    // see it end.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (pipes == Pipes::InputAndOutput && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in[0] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The program's ends are closed here too: while the parent held out[1], reading output_ would
    // never reach the end.
    if (in[0] >= 0) {
        ::close(in[0]);
        input_ = in[1];
    }
    ::close(out[1]);
    output_ = out[0];
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::optional<std::string> ChildProcess::readLine() {
    std::string line;
    char c;
    for (;;) {
        ssize_t got = ::read(output_, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A last line without a newline still counts: "a\nb" gives "a", "b", then nullopt.
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

std::string ChildProcess::readAll() {
    std::string all;
    char buffer[256];
    for (;;) {
        ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return all;
        }
        all.append(buffer, static_cast<size_t>(got));
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

int ChildProcess::finish() {
    closeInput();
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once waited for, the number may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

std::string runProgram(const std::vector<std::string>& argv, int* status) {
    ChildProcess program(argv);
    std::string out = program.readAll();
    *status = program.finish();
    return out;
}

}  // namespace testsupport
