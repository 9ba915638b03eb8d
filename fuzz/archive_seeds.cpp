// Writes seed archives for archive_fuzz into the directory given: sound stand-alone and
// self-extracting archives from the writer, and broken ones built record by record.
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive_tools/archive_writer.h"
#include "tests/support/archive_fixtures.h"

namespace {

std::string outDir;
int failures = 0;

void save(const std::string& name, const fixtures::Bytes& bytes) {
    if (!fixtures::writeFile(outDir + "/" + name, bytes)) {
        std::fprintf(stderr, "archive_seeds: cannot write %s\n", name.c_str());
        failures++;
    }
}

void written(const std::string& name, ArchiveWriter& writer) {
    std::string path = outDir + "/" + name;
    if (writer.write(path.c_str()) != 0) {
        std::fprintf(stderr, "archive_seeds: %s: %s\n", name.c_str(), writer.message());
        failures++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive_seeds DIRECTORY\n");
        return 2;
    }
    outDir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(outDir, error);
    const fixtures::Bytes text = fixtures::textData(600, 1);
    const fixtures::Bytes noise = fixtures::randomData(200, 2);

    {
        ArchiveWriter w;  // stand-alone, both methods, a script and extended data
        w.setScript("<head><pack number=1></head>");
        w.setExtData("ext", 3);
        w.addPack(1, "one");
        w.addFile(1, "a.txt", text.data(), text.size(), METHOD_BZIP2);
        w.addFile(1, "b.bin", noise.data(), noise.size(), METHOD_STORED);
        w.addFile(1, "sub\\c", "c", 1, METHOD_STORED);
        w.addFile(1, "empty", nullptr, 0, METHOD_BZIP2);
        written("standalone.tvx", w);
    }
    {
        ArchiveWriter w;  // self-extracting with the installer pack and a path prefix
        w.setStubData("MZ\x90\0stub", 8);
        w.setPathPrefix("sub\\");
        w.addPack(INSTALLER_PACK, "Tolvex");
        for (const char* name :
             {"TOLVEX.EXE", "TOLVEX.DLL", "TOLVEX.MSG", "TOLVEX.HLP", "TOLVEX.ICO"}) {
            w.addFile(INSTALLER_PACK, name, text.data(), 100, METHOD_BZIP2);
        }
        w.addPack(2);
        w.addFile(2, "other", "x", 1, METHOD_STORED);
        w.addPack(2);  // the same number again
        w.addFile(2, "shadowed", "y", 1, METHOD_STORED);
        written("selfextracting.exe", w);
    }

    fixtures::RawArchive plain;  // revision 3 at offset 0, no extension, no trailing copy
    plain.frontExtension = false;
    plain.trailingCopy = false;
    plain.setScript("<head></head>");
    fixtures::RawPack& pack = plain.addPack(5);
    plain.addFile(pack, "x", fixtures::toBytes("x"), METHOD_STORED);
    plain.addFile(pack, "y", text, METHOD_BZIP2);
    plain.finalize();
    save("revision3.tvx", plain.build());

    fixtures::RawArchive hostile;  // names and a prefix that lead out
    fixtures::RawPack& bad = hostile.addPack(1);
    for (const char* name : {"..\\up", "\\root", "C:\\drive", "sub\\..\\..\\up", "ok"}) {
        hostile.addFile(bad, name, fixtures::toBytes(name), METHOD_STORED);
    }
    hostile.finalize();
    save("names.tvx", hostile.build());
    fixtures::setText(hostile.header.pathPrefix, sizeof hostile.header.pathPrefix, "..\\");
    save("prefix.tvx", hostile.build());

    fixtures::RawArchive itself;  // a prefix and an empty name that name the directory itself
    fixtures::RawPack& dot = itself.addPack(1);
    itself.addFile(dot, "", fixtures::toBytes("x"), METHOD_STORED);
    itself.addFile(dot, ".", fixtures::toBytes("y"), METHOD_STORED);
    itself.finalize();
    fixtures::setText(itself.header.pathPrefix, sizeof itself.header.pathPrefix, ".\\");
    save("directory-itself.tvx", itself.build());
    fixtures::setText(itself.header.pathPrefix, sizeof itself.header.pathPrefix, "./\\");
    save("directory-itself-2.tvx", itself.build());

    fixtures::RawArchive broken;  // damaged stream with bytes behind it, then bad records
    fixtures::RawPack& b = broken.addPack(1);
    fixtures::Bytes damaged = fixtures::bzip2Compress(text);
    damaged[damaged.size() / 2] ^= 0x40;
    damaged.insert(damaged.end(), 50, 0xAA);
    broken.addFile(b, "damaged", {}, METHOD_BZIP2).data = damaged;
    broken.addFile(b, "method", fixtures::toBytes("m"), METHOD_STORED).header.method = 2;
    broken.addFile(b, "after", fixtures::toBytes("a"), METHOD_STORED);
    broken.finalize();
    save("broken.tvx", broken.build());
    return failures == 0 ? 0 : 1;
}
