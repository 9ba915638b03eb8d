// A session runner for the launch tests (OS2_SESSION_RUNNER): started as RUNNER PROGRAM TAIL,
// it records what it was given and where, as "name=value" lines in the file LAUNCHER_RECORD
// (written whole, then renamed into place, so a reader never sees half of it). With
// LAUNCHER_HOLD set it then waits until that file exists, so that a test can act while the
// "installer" runs. It exits with the status LAUNCHER_EXIT_STATUS (default 0).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string record = env("LAUNCHER_RECORD");
    if (!record.empty()) {
        std::string partial = record + ".partial";
        std::FILE* out = std::fopen(partial.c_str(), "w");
        if (out == nullptr) {
            return 90;
        }
        std::fprintf(out, "argc=%d\n", argc);
        std::fprintf(out, "program=%s\n", argc > 1 ? argv[1] : "");
        std::fprintf(out, "tail=%s\n", argc > 2 ? argv[2] : "");
        std::fprintf(out, "BEGINLIBPATH=%s\n", env("BEGINLIBPATH").c_str());
        std::error_code error;
        std::fprintf(out, "cwd=%s\n", std::filesystem::current_path(error).c_str());
        std::fclose(out);
        std::rename(partial.c_str(), record.c_str());
    }
    std::string hold = env("LAUNCHER_HOLD");
    if (!hold.empty()) {
        // A test helper may poll; the launcher itself blocks on its queue meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return std::atoi(env("LAUNCHER_EXIT_STATUS").c_str());
}
