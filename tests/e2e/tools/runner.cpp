// The session runner of the end-to-end tests (OS2_SESSION_RUNNER): started as
// RUNNER PROGRAM TAIL in place of the installer. It appends one JSON line to E2E_RUNNER_LOG
// with what it was given, where it ran, the contents of the marker file beside PROGRAM (so a
// test can tell which archive a copy came from) and the size of every file there (so it can
// tell that the copy was whole). With E2E_RUNNER_GATE set it creates GATE.started and waits
// until GATE exists, so that a test can act while the "installer" runs; the sizes are taken
// once before and once after that wait, and the line is written after it. Exits with
// E2E_RUNNER_EXIT (default 0). E2E_RUNNER_LEAVE, a comma-separated list of paths relative to
// the working directory (a folder ends in "/"), names what it leaves there, as an installer
// leaves its log.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry beside the program, with its size (0 for what is no file).
nlohmann::json sizesBeside(const fs::path& program, nlohmann::json& record) {
    nlohmann::json sizes = nlohmann::json::object();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(program.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (name == "tolvex.hlp" || name == "TOLVEX.HLP") {
            record["marker"] = contents(entry.path());
        }
        std::error_code sizeError;
        sizes[name] = entry.is_regular_file(sizeError) ? entry.file_size(sizeError) : 0;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json record;
    record["argc"] = argc;
    record["program"] = argc > 1 ? argv[1] : "";
    record["tail"] = argc > 2 ? argv[2] : "";
    record["beginlibpath"] = env("BEGINLIBPATH");
    record["tmp"] = env("TMP");
    std::error_code error;
    record["cwd"] = fs::current_path(error).string();
    if (argc > 1) {
        record["filesAtStart"] = sizesBeside(argv[1], record);
    }
    std::string gate = env("E2E_RUNNER_GATE");
    if (!gate.empty()) {
        std::ofstream(gate + ".started").put('1');
        // The test's own helper may poll; the stub blocks on its queue meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(gate) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (argc > 1) {
        record["files"] = sizesBeside(argv[1], record);
    }
    std::string leave = env("E2E_RUNNER_LEAVE");
    for (size_t at = 0; at < leave.size();) {
        size_t end = leave.find(',', at);
        end = end == std::string::npos ? leave.size() : end;
        std::string item = leave.substr(at, end - at);
        if (!item.empty() && item.back() == '/') {
            fs::create_directory(item, error);
        } else if (!item.empty()) {
            std::ofstream(item) << "left by the installer\n";
        }
        at = end + 1;
    }
    std::string line = record.dump() + "\n";
    std::string log = env("E2E_RUNNER_LOG");
    if (!log.empty()) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return 90;
        }
        ::close(fd);
    }
    return std::atoi(env("E2E_RUNNER_EXIT").c_str());
}
