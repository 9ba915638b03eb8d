// Writes the demo's stand-in TOLVEX.EXE: an LX file whose module description carries an
// installer version (1.0.13 unless given), which is all the stub reads of it.
//
//   make_installer_exe OUT [VERSION]
#include <cstdio>
#include <string>

#include "tests/support/lx_builder.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_installer_exe OUT [VERSION]\n");
        return 2;
    }
    std::string version = argc == 3 ? argv[2] : "1.0.13";
    lxfixture::LxImage image = lxfixture::installerImage(version);
    if (!lxfixture::writeFile(argv[1], lxfixture::buildLxImage(image))) {
        std::fprintf(stderr, "make_installer_exe: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
