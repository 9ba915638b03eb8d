// A program started as a session: records how it was started and ends with a chosen status.
//
// Writes one JSON object to the file named by SESSION_RECORD: "argv", "BEGINLIBPATH",
// "LD_LIBRARY_PATH" (null when unset), "cwd", and "fds", the descriptors open in it. Exits
// with the status in SESSION_EXIT (default 0). Serves as the session runner and as a
// native program started directly.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

nlohmann::json variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) {
        record["argv"].push_back(argv[i]);
    }
    record["BEGINLIBPATH"] = variable("BEGINLIBPATH");
    record["LD_LIBRARY_PATH"] = variable("LD_LIBRARY_PATH");
    char cwd[PATH_MAX] = "";
    record["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    record["fds"] = nlohmann::json::array();
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(fds);
        while (struct dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
                record["fds"].push_back(std::atoi(entry->d_name));
            }
        }
        ::closedir(fds);
    }
    if (const char* path = std::getenv("SESSION_RECORD")) {
        std::ofstream(path) << record.dump() << "\n";
    }
    const char* status = std::getenv("SESSION_EXIT");
    return status != nullptr ? std::atoi(status) : 0;
}
