// Writes keys into the user profile (USER_INI) from another process.
//
//     host_tool_profile_writer APP PREFIX COUNT
//
// Sets PREFIX<i> = "value <i>" in APP for i = 0 .. COUNT-1 (forever when COUNT is 0) and
// prints each key on standard output once the profile holds it. Exit status 0, or 1 when a
// write fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/os2.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s APP PREFIX COUNT\n", argv[0]);
        return 2;
    }
    long count = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; count == 0 || i < count; ++i) {
        std::string key = argv[2] + std::to_string(i);
        std::string value = "value " + std::to_string(i);
        if (!PrfWriteProfileString(HINI_USERPROFILE, argv[1], key.c_str(), value.c_str())) {
            std::fprintf(stderr, "write of %s failed\n", key.c_str());
            return 1;
        }
        std::printf("%s\n", key.c_str());
        std::fflush(stdout);
    }
    return 0;
}
