// tvx create: one pack per directory tree, through the archive writer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_layout.h"
#include "archive/archive_survey.h"
#include "archive/archive_writer.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/hooks.h"
#include "tools/tvx/patterns.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

struct Source {
    std::string native;  // the file, or the link to it, below the pack's directory
    std::string name;    // its name in the archive, `\` between directories
    uint64_t size;
};

// Why `name`, one component of a path (or with `separatorsAllowed` a path), cannot stand in
// an archive; "" when it can.
std::string componentProblem(const std::string& name, bool separatorsAllowed) {
    NameCheck check = checkNameCharacters(name.data(), name.size(), separatorsAllowed);
    char text[96];
    switch (check.fault) {
        case NameFault::NONE:
            break;
        case NameFault::CONTROL_CHARACTER:
            std::snprintf(text, sizeof text, "contains the control character 0x%02X",
                          check.character);
            return text;
        case NameFault::REFUSED_CHARACTER:
            std::snprintf(text, sizeof text, "contains '%c', a character OS/2 file systems refuse",
                          check.character);
            return text;
        case NameFault::BACKSLASH:
            return "contains a backslash, which the archive takes for a separator between "
                   "directories";
    }
    return "";
}

// Notes about what is skipped: the first few, and how many more (--verbose: every one), so
// that they do not bury the errors.
class SkipNotes {
  public:
    void add(const std::string& subject, const std::string& text) {
        if (verbosity == Verbosity::VERBOSE || shown_ < SHOWN) {
            note(subject, "%s", text.c_str());
            shown_++;
        } else {
            hidden_++;
        }
    }
    ~SkipNotes() {
        if (hidden_ != 0) {
            note("create", "%d more skipped (--verbose lists every one)", hidden_);
        }
    }

  private:
    static constexpr int SHOWN = 10;
    int shown_ = 0;
    int hidden_ = 0;
};

// Collects the regular files below one directory, sorted by name within each directory and
// depth first, and reports what cannot go into the archive.
class Scanner {
  public:
    Scanner(size_t prefixLength, const std::string& output,
            const std::vector<std::string>& excludes, SkipNotes& notes)
        : prefixLength_(prefixLength), output_(output), excludes_(excludes), notes_(notes) {}

    // Returns the number of files found below `dir`.
    size_t scan(const fs::path& dir, const std::string& archivePrefix, std::vector<Source>& files) {
        std::error_code error;
        std::vector<std::string> names;
        fs::directory_iterator it(dir, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        if (error) {
            report(dir.string(), "cannot read the directory: %s", error.message().c_str());
            errors++;
            return 0;
        }
        std::sort(names.begin(), names.end());
        size_t found = 0;
        for (const std::string& name : names) {
            fs::path path = dir / name;
            std::string native = path.string();
            if (excludesAny(excludes_, archivePrefix + name)) {
                if (verbosity == Verbosity::VERBOSE) {
                    note(native, "excluded");
                }
                continue;
            }
            std::string problem = componentProblem(name, false);
            if (!problem.empty()) {
                report(native, "the name %s", problem.c_str());
                errors++;
                continue;
            }
            fs::file_status own = fs::symlink_status(path, error);
            if (error) {
                report(native, "%s", error.message().c_str());
                errors++;
                continue;
            }
            fs::file_status target = own;
            if (fs::is_symlink(own)) {
                target = fs::status(path, error);
                if (error || fs::is_directory(target)) {
                    notes_.add(native, std::string("a symbolic link to ") +
                                           (error ? "nothing" : "a directory") +
                                           ": skipped (links to directories are not followed)");
                    error.clear();
                    continue;
                }
            }
            if (fs::is_directory(target)) {
                size_t below = scan(path, archivePrefix + name + "\\", files);
                if (below == 0) {
                    notes_.add(native,
                               "no files below it: skipped (the archive holds files, not "
                               "directories)");
                }
                found += below;
                continue;
            }
            if (!fs::is_regular_file(target)) {
                notes_.add(native, "not a regular file (a device, FIFO or socket): skipped");
                continue;
            }
            if (!output_.empty() && fs::equivalent(path, output_, error)) {
                notes_.add(native, "the archive being written: skipped");
                continue;
            }
            error.clear();
            std::string archiveName = archivePrefix + name;
            if (!targetPathFits(prefixLength_, archiveName.size())) {
                if (prefixLength_ != 0) {
                    report(native,
                           "its name in the archive has %zu characters, %zu with the path "
                           "prefix; at most %zu fit",
                           archiveName.size(), prefixLength_ + archiveName.size(), TARGET_PATH_MAX);
                } else {
                    report(native, "its name in the archive has %zu characters; at most %zu fit",
                           archiveName.size(), TARGET_PATH_MAX);
                }
                errors++;
                continue;
            }
            uint64_t size = fs::file_size(path, error);
            if (error) {
                report(native, "%s", error.message().c_str());
                errors++;
                continue;
            }
            if (size > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
                report(native, "%llu bytes; an archive holds files of at most %llu bytes",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(ARCHIVE_SIZE_MAX));
                errors++;
                continue;
            }
            files.push_back(Source{native, archiveName, size});
            found++;
        }
        return found;
    }

    int errors = 0;

  private:
    size_t prefixLength_;
    std::string output_;  // an existing file at the output path, or ""
    const std::vector<std::string>& excludes_;
    SkipNotes& notes_;
};

// Files of one pack whose names differ only in case would land on one file when the pack is
// extracted on a file system that ignores case; so would a file and a directory.
int checkCaseClashes(const std::vector<Source>& files) {
    std::map<std::string, const Source*> byName;
    std::map<std::string, const Source*> directories;  // a file below each directory
    for (const Source& file : files) {
        for (size_t at = file.name.find('\\'); at != std::string::npos;
             at = file.name.find('\\', at + 1)) {
            directories.emplace(lowerAscii(file.name.substr(0, at)), &file);
        }
    }
    int errors = 0;
    for (const Source& file : files) {
        std::string key = lowerAscii(file.name);
        auto [it, added] = byName.emplace(key, &file);
        if (!added) {
            report(file.native,
                   "its name differs only in case from that of %s; OS/2 file systems would keep "
                   "one of them",
                   it->second->native.c_str());
            errors++;
        }
        auto dir = directories.find(key);
        if (dir != directories.end()) {
            report(file.native,
                   "its name differs only in case from a directory that holds %s; OS/2 file "
                   "systems cannot hold both",
                   dir->second->native.c_str());
            errors++;
        }
    }
    return errors;
}

// The whole file, at most `limit` bytes; false (after reporting) otherwise.
bool readWhole(const std::string& path, uint64_t limit, const char* what,
               std::vector<uint8_t>& bytes) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        report(path, "no such file");
        return false;
    }
    if (!fs::is_regular_file(status)) {
        report(path, "not a regular file");
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        report(path, "%s", std::strerror(errno));
        return false;
    }
    bytes.clear();
    uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, file);
        if (n == 0) {
            if (std::ferror(file) != 0) {
                report(path, "cannot be read");
                ok = false;
            }
            break;
        }
        if (bytes.size() + n > limit) {
            report(path, "%s must have at most %llu bytes", what,
                   static_cast<unsigned long long>(limit));
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return ok;
}

struct PackOption {
    int16_t number;
    std::string dir;
    std::string option;  // as given, for messages
    std::vector<Source> files;
};

// "" or what is wrong with one --pack value.
std::string parsePackOption(const std::string& value, std::vector<PackOption>& packs) {
    size_t equals = value.find('=');
    int16_t number = 0;
    if (equals == std::string::npos || equals + 1 == value.size()) {
        return "expected NUMBER=DIR";
    }
    if (!parsePackNumber(value.substr(0, equals), number)) {
        return "the pack number must be a whole number from -32768 to 32767";
    }
    for (const PackOption& other : packs) {
        if (other.number == number) {
            return "pack " + std::to_string(number) +
                   " is given twice; extraction would only ever find the first";
        }
    }
    packs.push_back(PackOption{number, value.substr(equals + 1), value, {}});
    return "";
}

int16_t methodOf(const CreateOptions& options) {
    if (options.stored || options.method == "stored") {
        return METHOD_STORED;
    }
    return options.method == "bzip2" ? METHOD_BZIP2 : METHOD_AUTO;
}

}  // namespace

bool parsePackNumber(const std::string& text, int16_t& number) {
    if (text.empty() || text.size() > 6) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == ' ' || text[0] == '+' || value < -32768 ||
        value > 32767) {
        return false;
    }
    number = static_cast<int16_t>(value);
    return true;
}

std::string checkOptions(const CreateOptions& options) {
    std::vector<PackOption> packs;
    for (const std::string& value : options.packs) {
        std::string problem = parsePackOption(value, packs);
        if (!problem.empty()) {
            return "--pack " + value + ": " + problem;
        }
    }
    if (options.method != "auto" && options.method != "bzip2" && options.method != "stored") {
        return "--method " + options.method + ": expected auto, bzip2 or stored";
    }
    if (options.stored && options.method != "auto" && options.method != "stored") {
        return "--stored: it contradicts --method " + options.method;
    }
    if (!options.prefix.empty()) {
        std::string problem = componentProblem(options.prefix, true);
        if (problem.empty() && !targetPathStaysInside(options.prefix.c_str())) {
            problem = "leads out of the directory of extraction";
        }
        if (!problem.empty()) {
            return "--prefix " + options.prefix + ": the prefix " + problem;
        }
    }
    return "";
}

bool checkStubFile(const std::string& path) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::is_regular_file(status)) {
        report(path, fs::exists(status) ? "not a regular file" : "no such file");
        return false;
    }
    int rc = 0;
    switch (checkStub(path.c_str(), &rc)) {
        case StubKind::STUB:
            return true;
        case StubKind::SELF_EXTRACTING:
            report(path,
                   "a self-extracting file already (a stub with an archive appended), not a "
                   "bare stub");
            return false;
        case StubKind::NOT_A_STUB:
            report(path,
                   "not a Tolvex stub: it does not carry the stub's module description (\"%s\")",
                   STUB_MARK + 3);
            return false;
        case StubKind::UNREADABLE:
            report(path, "cannot be read: %s", std::strerror(rc));
            return false;
    }
    return false;
}

int runCreate(const CreateOptions& options) {
    std::vector<PackOption> packs;
    for (const std::string& value : options.packs) {
        parsePackOption(value, packs);  // checked by checkOptions
    }
    std::error_code error;
    // Refused before any work: an output that cannot be written there.
    if (fs::is_directory(options.archive, error)) {
        report(options.archive, "is a directory; give the archive's file name");
        return EXIT_FAILED;
    }
    if (!options.stub.empty() && !checkStubFile(options.stub)) {
        return EXIT_FAILED;
    }

    ArchiveWriter writer;
    writer.setCreatorText("tvx 1.0");
    writer.setWorkers(options.jobs);
    if (!options.prefix.empty() && writer.setPathPrefix(options.prefix.c_str()) != 0) {
        report("--prefix " + options.prefix, "%s", writer.message());
        return EXIT_FAILED;
    }

    std::string existingOutput;
    if (fs::is_regular_file(options.archive, error)) {
        existingOutput = options.archive;
    }
    int errors = 0;
    uint64_t total = 0;
    uint64_t records = 0;  // file records and pack records, for the size the archive needs
    SkipNotes notes;
    for (PackOption& pack : packs) {
        fs::file_status status = fs::status(pack.dir, error);
        if (!fs::exists(status)) {
            report(pack.dir, "no such directory");
            return EXIT_FAILED;
        }
        if (!fs::is_directory(status)) {
            report(pack.dir, "not a directory");
            return EXIT_FAILED;
        }
        Scanner scanner(options.prefix.size(), existingOutput, options.excludes, notes);
        scanner.scan(pack.dir, "", pack.files);
        errors += scanner.errors + checkCaseClashes(pack.files);
        if (scanner.errors == 0 && pack.files.empty()) {
            report(pack.dir, "no files for pack %d; a pack needs at least one", pack.number);
            errors++;
        }
        if (pack.files.size() > static_cast<size_t>(PACK_FILES_MAX)) {
            report(pack.dir, "%zu files; a pack holds at most %ld", pack.files.size(),
                   PACK_FILES_MAX);
            errors++;
        }
        for (const Source& file : pack.files) {
            total += file.size;
        }
        records += PACK_HEADER_SIZE + FILE_HEADER_SIZE * pack.files.size();
    }
    if (errors != 0) {
        report(options.archive, "not written: %d %s", errors,
               errors == 1 ? "file cannot go into it" : "files cannot go into it");
        return EXIT_FAILED;
    }

    std::vector<uint8_t> bytes;
    uint64_t carried = 0;  // script and extended data
    if (!options.script.empty()) {
        if (!readWhole(options.script, SCRIPT_SIZE_MAX, "a script", bytes)) {
            return EXIT_FAILED;
        }
        carried += bytes.size();
        if (writer.setScript(bytes.data(), bytes.size()) != 0) {
            report(options.script, "%s", writer.message());
            return EXIT_FAILED;
        }
    }
    if (!options.extData.empty()) {
        if (!readWhole(options.extData, ARCHIVE_SIZE_MAX, "extended data", bytes)) {
            return EXIT_FAILED;
        }
        carried += bytes.size();
        if (writer.setExtData(bytes.data(), bytes.size()) != 0) {
            report(options.extData, "%s", writer.message());
            return EXIT_FAILED;
        }
    }
    if (!options.stub.empty()) {
        total += fs::file_size(options.stub, error);
        if (writer.setStub(options.stub.c_str()) != 0) {
            report(options.stub, "%s", writer.message());
            return EXIT_FAILED;
        }
    }

    int16_t method = methodOf(options);
    // Stored files take their whole size: an archive that cannot stay below 2 GB is refused
    // now rather than after writing 2 GB.
    if (method == METHOD_STORED) {
        uint64_t needed = total + records + 2 * ARCHIVE_TRAILER_SIZE + carried;
        if (needed > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
            report(options.archive,
                   "not written: stored, the files need %llu bytes, and an archive holds less "
                   "than 2 GB (%ld bytes)",
                   static_cast<unsigned long long>(needed), ARCHIVE_SIZE_MAX);
            return EXIT_FAILED;
        }
    }
    for (const PackOption& pack : packs) {
        if (writer.addPack(pack.number) != 0) {
            report(options.archive, "%s", writer.message());
            return EXIT_FAILED;
        }
        for (const Source& file : pack.files) {
            if (writer.addFileFromPath(pack.number, file.name.c_str(), file.native.c_str(),
                                       method) != 0) {
                report(file.native, "%s", writer.message());
                return EXIT_FAILED;
            }
            if (verbosity == Verbosity::VERBOSE) {
                std::printf("%d %s\n", pack.number, safeText(file.name).c_str());
            }
        }
    }
    Progress progress("creating", total);
    writer.setProgress(
        [](void* bar, uint64_t bytes) {
            static bool first = true;
            static_cast<Progress*>(bar)->add(bytes);
            if (first) {
                first = false;
                testHook("write", "");
            }
        },
        &progress);
    if (writer.write(options.archive.c_str()) != 0) {
        report(options.archive, "not written: %s", writer.message());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
