// tvx list, test and script: what an archive holds, and whether its files decompress.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/member_check.h"
#include "tools/tvx/progress.h"

namespace tvx {
int runList(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    const ArchiveHeader& header = archive.header;
    std::printf("revision %d\n", header.revision);
    std::printf("stub size %d\n", archive.extHeader.stubSize);
    std::printf("script %u bytes packed, %u bytes unpacked\n", header.scriptPackedSize,
                header.scriptSize);
    std::printf("extended data %d bytes\n", header.extDataSize > 0 ? header.extDataSize : 0);
    size_t prefix = textFieldLength(header.pathPrefix, sizeof header.pathPrefix);
    if (prefix != 0) {
        std::printf("path prefix %.*s\n", static_cast<int>(prefix), header.pathPrefix);
    }
    std::printf("packs %d\n", header.packCount);
    int status = 0;
    std::vector<ChainMember> members;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        const PackHeader& pack = *(*it)->record;
        std::string broken = readMembers(archive, pack, members);
        long long packed = 0;
        long long unpacked = 0;
        for (const ChainMember& member : members) {
            packed += member.header.packedSize;
            unpacked += member.header.unpackedSize;
        }
        std::printf("\n%s: %d %s, %lld bytes packed, %lld bytes unpacked\n",
                    packLabel(pack).c_str(), pack.fileCount, pack.fileCount == 1 ? "file" : "files",
                    packed, unpacked);
        std::printf("  %-8s %10s %10s  %s\n", "method", "packed", "unpacked", "name");
        for (const ChainMember& member : members) {
            std::printf("  %-8s %10d %10d  %s\n", methodName(member.header.method).c_str(),
                        member.header.packedSize, member.header.unpackedSize, member.header.name);
        }
        if (!broken.empty()) {
            std::fflush(stdout);
            report(path, "%s, %s: damaged archive", packLabel(pack).c_str(), broken.c_str());
            status = EXIT_FAILED;
        }
    }
    return status;
}

int runScript(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    if (archive.script == nullptr) {
        return 0;
    }
    // A stream shorter than scriptSize leaves zeros behind the text.
    size_t size = archive.header.scriptSize;
    while (size > 0 && archive.script[size - 1] == '\0') {
        size--;
    }
    if (std::fwrite(archive.script, 1, size, stdout) != size || std::fflush(stdout) != 0) {
        report(path, "the script cannot be written to standard output");
        return EXIT_FAILED;
    }
    return 0;
}

int runTest(const std::string& path) {
    TLArchive archive;
    if (!openArchive(path, archive)) {
        return EXIT_FAILED;
    }
    struct Pack {
        const PackHeader* header;
        std::vector<ChainMember> members;
        std::string broken;
    };
    std::vector<Pack> packs;
    uint64_t total = 0;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        Pack pack{(*it)->record, {}, {}};
        pack.broken = readMembers(archive, *pack.header, pack.members);
        for (const ChainMember& member : pack.members) {
            total += static_cast<uint64_t>(member.header.packedSize);
        }
        packs.push_back(std::move(pack));
    }

    int failures = 0;
    int tested = 0;
    {
        Progress progress("testing", total);
        MemberCheck check(path, archive.archiveFile, &progress);
        for (const Pack& pack : packs) {
            for (const ChainMember& member : pack.members) {
                tested++;
                if (!check.run(*pack.header, member)) {
                    failures++;
                }
            }
            if (!pack.broken.empty()) {
                report(path, "%s, %s: damaged archive", packLabel(*pack.header).c_str(),
                       pack.broken.c_str());
                failures++;
            }
        }
    }
    if (failures != 0) {
        report(path, "%d %s", failures, failures == 1 ? "failure" : "failures");
        return EXIT_FAILED;
    }
    std::printf("%s: %d %s in %zu %s tested, no errors\n", path.c_str(), tested,
                tested == 1 ? "file" : "files", packs.size(), packs.size() == 1 ? "pack" : "packs");
    return 0;
}

}  // namespace tvx
