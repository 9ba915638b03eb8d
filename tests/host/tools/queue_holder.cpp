// Holds system queue names from another process.
//
//     host_tool_queue_holder hold NAME    creates the queue, prints the result, and (when
//                                         it is 0) keeps the name until killed
//     host_tool_queue_holder try NAME     creates the queue, prints the result, ends
//     host_tool_queue_holder stress NAME MARKER COUNT
//         COUNT times: creates the queue (again while it gets 332), creates MARKER, which
//         must not exist, removes it, closes the queue. Exit status 0, or 1 when MARKER
//         existed (two holders at once) or a call failed otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/os2.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    HQUEUE hq = NULLHANDLE;
    if (std::strcmp(argv[1], "stress") == 0 && argc == 5) {
        long count = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < count; ++i) {
            APIRET rc;
            while ((rc = DosCreateQueue(&hq, QUE_FIFO, argv[2])) == ERROR_QUE_DUPLICATE) {
            }
            if (rc != NO_ERROR) {
                std::fprintf(stderr, "create: %u\n", rc);
                return 1;
            }
            int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                std::fprintf(stderr, "two holders at once (%s)\n", std::strerror(errno));
                return 1;
            }
            ::close(fd);
            ::unlink(argv[3]);
            if (DosCloseQueue(hq) != NO_ERROR) {
                return 1;
            }
        }
        return 0;
    }
    APIRET rc = DosCreateQueue(&hq, QUE_FIFO, argv[2]);
    std::printf("%u\n", rc);
    std::fflush(stdout);
    if (std::strcmp(argv[1], "hold") == 0 && rc == NO_ERROR) {
        for (;;) {
            ::pause();
        }
    }
    return 0;
}
