/*
 * Runs programs as child processes and collects their exit status and output. Started forks with
 * stdout and stderr going to files in the scratch directory, and finish waits for the child before
 * it reads them. runTvxOnTerminal instead puts the child on a pseudo-terminal and gathers what
 * appears there in Result::err. Both take the status from exitStatus.
 */
#include "tests/tvx/tvx_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/archive_fixtures.h"
#include "tests/support/host_kit.h"

extern char** environ;

namespace tvxtest {
namespace {

// The pointers borrow from `args`, which must outlive the exec and stay unchanged until then.
std::vector<char*> argumentVector(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

int exitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // Death by a signal is reported as a shell does it: SIGTERM, 15, gives 143.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text(const fixtures::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Started::Started(const std::vector<std::string>& args, const std::string& scratch,
                 const std::vector<std::string>& env, const std::string& cwd)
    : outPath_(scratch + "/tvx.out"), errPath_(scratch + "/tvx.err") {
    std::vector<char*> argv = argumentVector(args);
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The output files are opened before chdir, so a relative scratch path still counts from
        // the parent's directory. A failed setup shows as status 127.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            _exit(127);
        }
        // putenv keeps the pointer, not a copy; the strings live in the child's own memory until
        // exec replaces it.
        for (const std::string& entry : env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
}

Result Started::finish() {
    Result run;
    if (pid_ < 0) {
        return run;
    }
    run.status = exitStatus(pid_);
    // Once waited for, the pid may go to another process. With -1 here, a later signal() returns
    // false and a second finish() returns an empty result.
    pid_ = -1;
    run.out = text(fixtures::readFile(outPath_));
    run.err = text(fixtures::readFile(errPath_));
    return run;
}

bool Started::signal(int signal) {
    // The check matters beyond a failed fork: kill with pid -1 would signal every process it may
    // reach.
    return pid_ > 0 && kill(pid_, signal) == 0;
}

Result runTvx(const std::vector<std::string>& args, const std::string& scratch,
              const std::vector<std::string>& env, const std::string& cwd) {
    std::vector<std::string> argv = {TVX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Started(argv, scratch, env, cwd).finish();
}

Result runTvxOnTerminal(const std::vector<std::string>& args,
                        const std::vector<std::string>& program,
                        const std::vector<std::string>& env,
                        const std::function<void(pid_t)>& whileRunning,
                        const std::optional<std::string>& typed) {
    std::vector<std::string> all = program.empty() ? std::vector<std::string>{TVX_PATH} : program;
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = argumentVector(all);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        // Only stderr stays on the terminal, and stdin too when `typed` is given; an empty `typed`
        // leaves stdin there with nothing to read.
        if (null < 0 || (!typed && dup2(null, 0) < 0) || dup2(null, 1) < 0) {
            _exit(127);
        }
        for (const std::string& entry : env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    Result run;
    if (pid < 0) {
        return run;
    }
    if (typed && !typed->empty()) {
        // Taken line by line by the terminal, as if typed ahead.
        if (write(master, typed->data(), typed->size()) < 0) {
            close(master);
            run.status = exitStatus(pid);
            return run;
        }
    }
    // The callback gets its own thread because the terminal must be drained meanwhile: a child
    // filling its buffer would block, and the callback might wait for it in vain.
    std::thread beside;
    if (whileRunning) {
        beside = std::thread(whileRunning, pid);
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.err.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // EIO once the child has closed the terminal
        }
    }
    // Joined before the child is waited for, so the pid the callback holds still names this child.
    if (beside.joinable()) {
        beside.join();
    }
    close(master);
    run.status = exitStatus(pid);
    return run;
}

void useDefaultDriveMap() {
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        std::string name = std::string("OS2_DRIVE_") + letter;
        unsetenv(name.c_str());
    }
    // Reloaded only after all 26 variables are gone from this process's environment, which
    // children inherit as well.
    testsupport::HostHooks::reloadDriveMap();
}

}  // namespace tvxtest
