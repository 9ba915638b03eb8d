/*
 * Runs a child program with a FIFO in its environment and steers it through that FIFO. The child
 * writes a line when it stops at its hook, and awaitHook polls for that line. release then opens
 * and closes the write end, so it belongs after the line has been read. Both give up after
 * PATIENCE.
 */
#include "tests/tvx/hooked_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tvxtest {
namespace {

// A FIFO left in the same scratch directory is unlinked first, since mkfifo fails on an existing
// name.
std::string makeFifo(const std::string& scratch) {
    std::string fifo = scratch + "/hook.fifo";
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    return fifo;
}

std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TVX_HOOKED_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> hookEnvironment(const std::string& fifo, const std::string& stage,
                                         const std::string& member) {
    std::vector<std::string> env = {"TVX_TEST_HOOK=" + fifo, "TVX_TEST_HOOK_AT=" + stage};
    if (!member.empty()) {
        env.push_back("TVX_TEST_HOOK_NAME=" + member);
    }
    return env;
}

constexpr auto PATIENCE = std::chrono::seconds(20);

}  // namespace

HookedRun::HookedRun(const std::vector<std::string>& args, const std::string& stage,
                     const std::string& member, const std::string& scratch, const std::string& cwd)
    : fifo_(makeFifo(scratch)),
      started_(command(args), scratch, hookEnvironment(fifo_, stage, member), cwd) {}

std::string awaitHook(const std::string& fifo) {
    // Without O_NONBLOCK this open would wait for a writer, past any deadline.
    int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (in < 0) {
        return "";
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until && (line.empty() || line.back() != '\n')) {
        char c;
        // 0 means no writer yet, -1 with EAGAIN a writer that has sent nothing; both are tried
        // again.
        ssize_t n = ::read(in, &c, 1);
        if (n == 1) {
            line += c;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(in);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

void HookedRun::release() {
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        // Fails with ENXIO until the hook reads; the close then gives it end of file, without a
        // byte sent.
        int out = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (out >= 0) {
            ::close(out);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tvxtest
