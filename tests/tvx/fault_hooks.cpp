// The hook points of tvx (tools/tvx/hooks.h) for tests: with TVX_TEST_HOOK naming a FIFO and
// TVX_TEST_HOOK_AT a stage (and TVX_TEST_HOOK_NAME, when set, a member), tvx writes
// "STAGE NAME\n" into the FIFO when it gets there the first time, and then waits until the
// test has written to the FIFO and closed it. The test acts in between. TVX_TEST_SIZE_LIMIT
// sets the size an archive may reach, so that the limit is reached with small files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_layout.h"
#include "tools/tvx/hooks.h"

namespace tvx {

uint64_t archiveSizeLimit() {
    const char* limit = std::getenv("TVX_TEST_SIZE_LIMIT");
    return limit != nullptr ? std::strtoull(limit, nullptr, 10) : ARCHIVE_SIZE_MAX;
}

void testHook(const char* stage, const std::string& name) {
    static bool done = false;
    const char* fifo = std::getenv("TVX_TEST_HOOK");
    const char* at = std::getenv("TVX_TEST_HOOK_AT");
    const char* member = std::getenv("TVX_TEST_HOOK_NAME");
    if (done || fifo == nullptr || at == nullptr || std::strcmp(at, stage) != 0 ||
        (member != nullptr && name != member)) {
        return;
    }
    done = true;
    std::string line = std::string(stage) + " " + name + "\n";
    int out = ::open(fifo, O_WRONLY);
    if (out < 0 || ::write(out, line.data(), line.size()) < 0) {
        std::abort();
    }
    ::close(out);
    int in = ::open(fifo, O_RDONLY);
    if (in < 0) {
        std::abort();
    }
    char buffer[64];
    while (::read(in, buffer, sizeof buffer) > 0) {
    }
    ::close(in);
}

}  // namespace tvx
