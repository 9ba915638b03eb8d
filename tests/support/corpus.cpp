#include "tests/support/corpus.h"

#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string corpusPart(const std::string& part) {
    return std::string(TOLVEX_CORPUS_DIR) + "/" + part;
}

bool corpusRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace testsupport
