// Writes the seeds of version_fuzz into the directory given: LX files from the fixture
// builder, each a case the version reader treats in its own way.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/lx_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);

    using lxfixture::LxImage;
    std::vector<std::pair<std::string, LxImage>> seeds;
    // Takes the image by value, so the caller can go on changing its own for the next seed.
    auto add = [&](const std::string& name, LxImage image) { seeds.emplace_back(name, image); };

    add("stub", lxfixture::installerImage("1.0.13"));
    // One revision below 0.9.14, the oldest that version_fuzz expects to be accepted.
    add("too-old", lxfixture::installerImage("0.9.13"));
    LxImage image = lxfixture::installerImage("2.0.0");
    image.mzStub = false;
    add("no-mz", image);
    image = lxfixture::installerImage("1.0");
    add("one-stop", image);
    // The colon follows the end mark, so the text is "0.9.2 beta" and the version too old.
    image.description = "@#Quarnel#@ build:0.9.2 beta";
    add("colon-after-end", image);
    // Both marks but no colon: expected to succeed with an empty text and version 0.0.0.
    image.description = "@#Quarnel 1.0.13#@";
    add("no-colon", image);
    image.description = "";
    add("empty", image);
    // 237 dashes and 18 characters make 255, the most that the one-byte length can state.
    image.description = std::string(237, '-') + "@#Quarnel:1.0.13#@";
    add("long", image);
    image = lxfixture::installerImage("1.0.13");
    // Below 0x40, so the reading ends before the offset at 0x3C is used.
    image.mzRelocationOffset = 0x1E;
    add("old-mz", image);
    image = lxfixture::installerImage("1.0.13");
    image.signature = "NE";
    add("ne", image);
    image = lxfixture::installerImage("1.0.13");
    image.nonResidentTableOffset = 0;
    add("no-table", image);
    image = lxfixture::installerImage("1.0.13");
    image.nameTableTail = false;
    add("table-at-end", image);
    image = lxfixture::installerImage("1.0.13");
    // 128 + 196 + 12 = 336 bytes; version_fuzz counts whatever lies behind the cut as 0.
    image.truncateTo = 0x80 + 196 + 12;
    add("truncated", image);

    for (const auto& [name, seed] : seeds) {
        // A directory that couldn't be created above shows up here, as a failed write. The first
        // failure ends the run; seeds already written stay.
        if (!lxfixture::writeFile((dir / (name + ".exe")).string(),
                                  lxfixture::buildLxImage(seed))) {
            std::fprintf(stderr, "version_seeds: can't write %s\n", name.c_str());
            return 1;
        }
    }
    std::printf("wrote %zu seeds\n", seeds.size());
    return 0;
}
