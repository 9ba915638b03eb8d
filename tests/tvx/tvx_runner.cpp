#include "tests/tvx/tvx_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/archive_fixtures.h"
#include "tests/support/host_kit.h"

extern char** environ;

namespace tvxtest {
namespace {

std::vector<char*> argumentVector(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TVX_PATH));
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text(const fixtures::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result runTvx(const std::vector<std::string>& args, const std::string& scratch,
              const std::vector<std::string>& env, const std::string& cwd) {
    std::string outPath = scratch + "/tvx.out";
    std::string errPath = scratch + "/tvx.err";
    std::vector<char*> argv = argumentVector(args);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            _exit(127);
        }
        for (const std::string& entry : env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        execv(TVX_PATH, argv.data());
        _exit(127);
    }
    Result run;
    if (pid < 0) {
        return run;
    }
    run.status = exitStatus(pid);
    run.out = text(fixtures::readFile(outPath));
    run.err = text(fixtures::readFile(errPath));
    return run;
}

Result runTvxOnTerminal(const std::vector<std::string>& args) {
    std::vector<char*> argv = argumentVector(args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) {
            _exit(127);
        }
        execv(TVX_PATH, argv.data());
        _exit(127);
    }
    Result run;
    if (pid < 0) {
        return run;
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
    close(master);
    run.status = exitStatus(pid);
    return run;
}

void useDefaultDriveMap() {
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        std::string name = std::string("OS2_DRIVE_") + letter;
        unsetenv(name.c_str());
    }
    testsupport::HostHooks::reloadDriveMap();
}

}  // namespace tvxtest
