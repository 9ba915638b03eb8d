// Changes names in a directory from a process of its own, natively (not through the host),
// for tests of the host's index of names.
//
//   host_tool_name_changer DIR OPERATION...
//
// Each OPERATION is "create NAME" (an empty file), "remove NAME", "rename FROM TO", "mkdir
// NAME" or "rmdir NAME", with names relative to DIR, done in order. Exits 0 when all
// succeeded, else 1 after the first failure, which it names on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR OPERATION...\n", argv[0]);
        return 2;
    }
    int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        std::string op = argv[i];
        int operands = op == "rename" ? 2 : 1;
        if (i + operands >= argc) {
            std::fprintf(stderr, "%s: missing operand\n", op.c_str());
            return 2;
        }
        const char* a = argv[i + 1];
        const char* b = operands == 2 ? argv[i + 2] : nullptr;
        int rc = -1;
        if (op == "create") {
            int fd = ::openat(dir, a, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            rc = fd < 0 ? -1 : ::close(fd);
        } else if (op == "remove") {
            rc = ::unlinkat(dir, a, 0);
        } else if (op == "rename") {
            rc = ::renameat(dir, a, dir, b);
        } else if (op == "mkdir") {
            rc = ::mkdirat(dir, a, 0755);
        } else if (op == "rmdir") {
            rc = ::unlinkat(dir, a, AT_REMOVEDIR);
        } else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
        if (rc != 0) {
            std::fprintf(stderr, "%s %s: %s\n", op.c_str(), a, std::strerror(errno));
            return 1;
        }
        i += operands;
    }
    return 0;
}
