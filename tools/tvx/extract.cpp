// tvx extract: one pack through the reader's own extraction, into a directory.
//
// The reader writes relative to the host's current directory, creates no directories and
// silently skips what it cannot create or cannot decompress. So tvx first checks every
// target and makes the pack's directories (each one a real directory below DIR, never
// through a symbolic link, matched without regard to case as the host matches names), and
// afterwards checks every member and that every file arrived with its size.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "host/native.h"
#include "host/os2.h"
#include "host/services.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/member_check.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;
using host::Need;
using host::ResolvedPath;

namespace tvx {
namespace {

// Counts what extraction writes, for the progress bar.
class CountingFiles : public host::FileServiceWrapper {
  public:
    CountingFiles(host::FileService& target, Progress& progress)
        : FileServiceWrapper(target), progress_(progress) {}

    int crtWrite(int handle, const void* buffer, unsigned int count) override {
        int written = target_.crtWrite(handle, buffer, count);
        if (written > 0) {
            progress_.add(static_cast<uint64_t>(written));
        }
        return written;
    }

  private:
    Progress& progress_;
};

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            std::string part = path.substr(start, i - start);
            if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = i + 1;
        }
    }
    return parts;
}

std::string joinOs2(const std::string& dir, const std::string& name) {
    return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

std::string joinNative(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

struct Target {
    const ChainMember* member;
    std::string relative;  // path prefix and name
    std::string os2;       // below the directory of extraction
};

class Extraction {
  public:
    Extraction(const std::string& archive, const std::string& rootOs2,
               const std::string& rootNative)
        : archive_(archive), rootOs2_(rootOs2), rootNative_(rootNative) {}

    // Checks the directories on the way to `target` and the target itself; with `create`,
    // also makes the directories that are missing. False after reporting a problem.
    bool prepare(const Target& target, bool create) {
        std::vector<std::string> parts = components(target.relative);
        if (parts.empty()) {
            return problem(archive_, target, "not a file name");
        }
        std::string os2 = rootOs2_;
        std::string native = rootNative_;
        bool missing = false;  // a directory on the way does not exist (yet)
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            os2 = joinOs2(os2, parts[i]);
            auto known = directories_.find(os2);
            if (known != directories_.end()) {
                native = known->second;
                continue;
            }
            ResolvedPath resolved;
            APIRET rc = host::resolvePath(os2.c_str(), Need::Existing, resolved);
            if (rc == ERROR_FILE_NOT_FOUND) {
                if (!create) {
                    missing = true;
                    break;
                }
                native = joinNative(native, parts[i]);
                if (::mkdir(native.c_str(), 0755) != 0) {
                    report(native, "cannot create the directory: %s", std::strerror(errno));
                    return false;
                }
            } else if (rc != NO_ERROR) {
                return problem(archive_, target, describeResult(rc).c_str());
            } else {
                native = resolved.native;
                struct stat st;
                if (::lstat(native.c_str(), &st) != 0) {
                    report(native, "%s", std::strerror(errno));
                    return false;
                }
                if (S_ISLNK(st.st_mode)) {
                    report(native, "a symbolic link: tvx does not extract through it");
                    return false;
                }
                if (!S_ISDIR(st.st_mode)) {
                    report(native, "not a directory, but %s needs one here",
                           target.relative.c_str());
                    return false;
                }
            }
            directories_[os2] = native;
        }
        ResolvedPath resolved;
        APIRET rc = host::resolvePath(target.os2.c_str(), Need::Parent, resolved);
        if (rc == ERROR_PATH_NOT_FOUND && missing) {
            return true;  // its directories come in the second pass
        }
        if (rc != NO_ERROR) {
            return problem(archive_, target, describeResult(rc).c_str());
        }
        if (resolved.exists) {
            struct stat st;
            if (::lstat(resolved.native.c_str(), &st) != 0) {
                report(resolved.native, "%s", std::strerror(errno));
                return false;
            }
            if (S_ISLNK(st.st_mode)) {
                report(resolved.native, "a symbolic link: not replaced");
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                report(resolved.native, "a directory is in the way of the file %s",
                       target.relative.c_str());
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                report(resolved.native, "not a regular file: not replaced");
                return false;
            }
            if ((st.st_mode & S_IWUSR) == 0) {
                report(resolved.native, "read-only: not replaced");
                return false;
            }
        }
        return true;
    }

    // After extraction: the file is there, with the size its record gives.
    bool verify(const Target& target) {
        ResolvedPath resolved;
        APIRET rc = host::resolvePath(target.os2.c_str(), Need::Existing, resolved);
        struct stat st;
        if (rc != NO_ERROR || ::lstat(resolved.native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return problem(archive_, target, "not extracted");
        }
        uint64_t expected = static_cast<uint32_t>(target.member->header.unpackedSize);
        if (static_cast<uint64_t>(st.st_size) != expected) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "extracted with %llu bytes, but its size says %llu (damaged data)",
                          static_cast<unsigned long long>(st.st_size),
                          static_cast<unsigned long long>(expected));
            return problem(archive_, target, text);
        }
        return true;
    }

  private:
    bool problem(const std::string& subject, const Target& target, const char* what) {
        report(subject, "%s: %s", target.relative.c_str(), what);
        return false;
    }

    const std::string& archive_;
    std::string rootOs2_;
    std::string rootNative_;
    std::map<std::string, std::string> directories_;  // OS/2 path -> native, checked
};

}  // namespace

int runExtract(const std::string& archivePath, const std::string& packText,
               const std::string& directory) {
    int16_t number = 0;
    if (!parsePackNumber(packText, number)) {
        report("--pack " + packText,
               "the pack number must be a whole number from -32768 to "
               "32767");
        return EXIT_FAILED;
    }
    std::error_code error;
    fs::file_status status = fs::status(directory, error);
    if (!fs::exists(status)) {
        report(directory, "no such directory");
        return EXIT_FAILED;
    }
    if (!fs::is_directory(status)) {
        report(directory, "not a directory");
        return EXIT_FAILED;
    }
    std::string rootNative = fs::canonical(directory, error).string();
    std::string rootOs2;
    uint32_t rc = error ? ERROR_PATH_NOT_FOUND : hostPath(rootNative, rootOs2);
    ResolvedPath root;
    if (rc == 0) {
        rc = host::resolvePath(rootOs2.c_str(), Need::Existing, root);
    }
    if (rc != 0) {
        report(directory, "the OS/2 host cannot reach this directory: %s",
               describeResult(rc).c_str());
        return EXIT_FAILED;
    }

    TLArchive archive;
    if (!openArchive(archivePath, archive)) {
        return EXIT_FAILED;
    }
    const PackHeader* pack = archive.findPack(number);
    if (pack == nullptr) {
        report(archivePath, "no pack %d: %s", number, describeResult(ARCERR_NO_PACK).c_str());
        return EXIT_FAILED;
    }
    std::vector<ChainMember> members;
    std::string broken = readMembers(archive, *pack, members);
    if (!broken.empty()) {
        report(archivePath, "%s, %s: damaged archive; nothing extracted", packLabel(*pack).c_str(),
               broken.c_str());
        return EXIT_FAILED;
    }

    std::string prefix(
        archive.header.pathPrefix,
        textFieldLength(archive.header.pathPrefix, sizeof archive.header.pathPrefix));
    Extraction extraction(archivePath, root.os2, root.native);
    std::vector<Target> targets;
    std::map<std::string, size_t> last;  // a name given twice: the later file replaces it
    int problems = 0;
    uint64_t total = 0;
    for (const ChainMember& member : members) {
        Target target{&member, prefix + memberName(member), ""};
        target.os2 = joinOs2(root.os2, target.relative);
        if (member.header.method != METHOD_STORED && member.header.method != METHOD_BZIP2) {
            report(archivePath, "%s: %s", target.relative.c_str(),
                   describeResult(ARCERR_BAD_METHOD).c_str());
            problems++;
        } else if (char path[TARGET_PATH_MAX + 1];
                   !buildTargetPath(archive.header, member.header, path)) {
            report(archivePath, "%s: leads out of the directory of extraction",
                   target.relative.c_str());
            problems++;
        } else if (!extraction.prepare(target, false)) {
            problems++;
        }
        total += static_cast<uint32_t>(member.header.unpackedSize);
        last[lowerAscii(target.relative)] = targets.size();
        targets.push_back(target);
    }
    if (problems == 0) {
        for (const Target& target : targets) {
            if (!extraction.prepare(target, true)) {
                problems++;
                break;
            }
        }
    }
    if (problems != 0) {
        report(archivePath, "%s not extracted", packLabel(*pack).c_str());
        return EXIT_FAILED;
    }

    // Drive first: DosSetCurrentDir sets the directory of the path's own drive.
    rc = DosSetDefaultDisk(static_cast<ULONG>(root.os2[0] - 'A' + 1));
    if (rc == 0) {
        rc = DosSetCurrentDir(root.os2.c_str());
    }
    if (rc != 0) {
        report(directory, "cannot be made the current directory: %s", describeResult(rc).c_str());
        return EXIT_FAILED;
    }
    {
        Progress progress("extracting", total);
        CountingFiles counting(host::fileService(), progress);
        host::ScopedService<host::FileService> guard(counting);
        rc = archive.extractPack(number);
    }
    if (rc != 0) {
        report(archivePath, "extraction of %s stopped: %s", packLabel(*pack).c_str(),
               describeResult(rc).c_str());
        return EXIT_FAILED;
    }
    // The reader keeps what it decoded of a damaged member and reports nothing, so each
    // member is decompressed once more to check it, and each file must have its size.
    int failures = 0;
    {
        uint64_t packed = 0;
        for (const ChainMember& member : members) {
            packed += static_cast<uint32_t>(member.header.packedSize);
        }
        Progress progress("verifying", packed);
        MemberCheck check(archivePath, archive.archiveFile, &progress);
        for (size_t i = 0; i < targets.size(); i++) {
            if (last[lowerAscii(targets[i].relative)] == i &&
                (!check.run(*pack, *targets[i].member) || !extraction.verify(targets[i]))) {
                failures++;
            }
        }
    }
    if (failures != 0) {
        report(archivePath, "%d of %zu files of %s not extracted whole", failures, targets.size(),
               packLabel(*pack).c_str());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
