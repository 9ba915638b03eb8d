// A launcher process of its own for the launch tests: launch STUB_PATH INSTALLER_DIR [-S]
// runs LaunchInstaller as the stub would and prints its result code on standard output.
#include <cstdio>
#include <cstring>

#include "launcher/globals.h"
#include "launcher/installer_launch.h"

int main(int argc, char** argv) {
    if (argc < 3 || std::strlen(argv[1]) >= sizeof StubExePath) {
        std::fprintf(stderr, "usage: launch STUB_PATH INSTALLER_DIR [-S]\n");
        return 2;
    }
    std::strcpy(StubExePath, argv[1]);
    bool temporary = argc > 3 && std::strcmp(argv[3], "-S") == 0;
    std::printf("%u\n", static_cast<unsigned>(LaunchInstaller(argv[2], temporary)));
    return 0;
}
