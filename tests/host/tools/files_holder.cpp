// Holds a file open through the host in a process of its own, for share-mode tests.
//
//   host_tool_files_holder PATH MODE [FLAGS]
//
// Opens PATH with DosOpen (open mode MODE and open flags FLAGS, both hexadecimal; FLAGS
// defaults to open-or-create), writes "rc N" and a newline to standard output, then keeps
// the file open until standard input ends. Exits 0 when the open succeeded, else 1.
// With FILES_HOLDER_GATE naming a file, waits for a shared flock on it before opening, so
// that a test can let several holders go at the same moment.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/os2.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH MODE [FLAGS]\n", argv[0]);
        return 2;
    }
    ULONG mode = static_cast<ULONG>(std::strtoul(argv[2], nullptr, 16));
    ULONG flags = argc > 3 ? static_cast<ULONG>(std::strtoul(argv[3], nullptr, 16))
                           : OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
    if (const char* gate = std::getenv("FILES_HOLDER_GATE")) {
        int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
        std::printf("waiting\n");
        std::fflush(stdout);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) {
            return 2;
        }
    }
    HFILE handle = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(argv[1], &handle, &action, 0, FILE_NORMAL, flags, mode, nullptr);
    std::printf("rc %u\n", static_cast<unsigned>(rc));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    if (rc == NO_ERROR) {
        DosClose(handle);
    }
    return rc == NO_ERROR ? 0 : 1;
}
