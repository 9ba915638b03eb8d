// tvx create: one pack per directory tree, its files fed to the archive writer one at a time
// as the tree is walked, so that nothing is held per file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_layout.h"
#include "archive_tools/archive_survey.h"
#include "archive_tools/archive_writer.h"
#include "disk/tree_feed.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/hooks.h"
#include "tools/tvx/patterns.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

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

// Says what a walk of a pack's tree finds, as create reports it: errors always, skips as
// notes, exclusions with --verbose. `quietSkips` says nothing but errors (the tree walked
// again while it is written).
struct FindingWords {
    const std::vector<std::string>& excludes;
    size_t prefixLength;
    SkipNotes& notes;
    bool quietSkips = false;
    // Names that differ only in case are told once the pack's walk is done, after what else
    // it found: subject and text.
    std::vector<std::pair<std::string, std::string>> clashes;
    void sayClashes() {
        for (const auto& [subject, text] : clashes) {
            report(subject, "%s", text.c_str());
        }
        clashes.clear();
    }
};

// On the path below the pack's directory as the native side spells it, as tar matches.
bool excluded(void* context, const std::string& relative, const std::string&) {
    return excludesAny(static_cast<FindingWords*>(context)->excludes, relative);
}

void sayFinding(void* context, const TreeFeed::Report& found) {
    using Finding = TreeFeed::Finding;
    auto& words = *static_cast<FindingWords*>(context);
    const std::string native = found.native;
    if (words.quietSkips && !TreeFeed::isError(found.finding)) {
        return;
    }
    switch (found.finding) {
        case Finding::BAD_NAME: {
            std::string name = native.substr(native.rfind('/') + 1);
            report(native, "the name %s", componentProblem(name, false).c_str());
            break;
        }
        case Finding::UNREADABLE:
            if (found.directory) {
                report(native, "cannot read the directory: %s", std::strerror(found.error));
            } else {
                report(native, "%s", std::strerror(found.error));
            }
            break;
        case Finding::NAME_TOO_LONG:
            if (words.prefixLength != 0) {
                report(native,
                       "its name in the archive has %zu characters, %zu with the path prefix; "
                       "at most %zu fit",
                       found.length, words.prefixLength + found.length, TARGET_PATH_MAX);
            } else {
                report(native, "its name in the archive has %zu characters; at most %zu fit",
                       found.length, TARGET_PATH_MAX);
            }
            break;
        case Finding::TOO_LARGE:
            report(native, "%llu bytes; an archive holds files of at most %llu bytes",
                   static_cast<unsigned long long>(found.size),
                   static_cast<unsigned long long>(ARCHIVE_SIZE_MAX));
            break;
        case Finding::CASE_CLASH:
            words.clashes.emplace_back(
                native, "its name differs only in case from that of " + std::string(found.other) +
                            "; OS/2 file systems would keep one of them (--exclude '" +
                            native.substr(native.rfind('/') + 1) +
                            "' leaves this one out: patterns match case exactly)");
            break;
        case Finding::UNREPRESENTABLE:
            report(native, "the name holds '%s', which code page %d cannot hold", found.other,
                   codePage().number());
            break;
        case Finding::BAD_ENDING:
            report(native, "the name ends in %s, which OS/2 file systems drop",
                   found.character == '.' ? "a dot" : "a blank");
            break;
        case Finding::CASE_CLASH_DIRECTORY:
            words.clashes.emplace_back(native,
                                       "its name differs only in case from a directory that "
                                       "holds " +
                                           std::string(found.other) +
                                           "; OS/2 file systems cannot hold both");
            break;
        case Finding::LINK_TO_DIRECTORY:
        case Finding::LINK_TO_NOTHING:
            words.notes.add(
                native,
                std::string("a symbolic link to ") +
                    (found.finding == Finding::LINK_TO_NOTHING ? "nothing" : "a directory") +
                    ": skipped (links to directories are not followed)");
            break;
        case Finding::NOT_REGULAR:
            words.notes.add(native, "not a regular file (a device, FIFO or socket): skipped");
            break;
        case Finding::THE_OUTPUT:
            words.notes.add(native, "the archive being written: skipped");
            break;
        case Finding::EMPTY_DIRECTORY:
            words.notes.add(native,
                            "no files below it: skipped (the archive holds files, not "
                            "directories)");
            break;
        case Finding::EXCLUDED:
            if (verbosity == Verbosity::VERBOSE) {
                note(native, "excluded");
            }
            break;
    }
    if (words.quietSkips) {
        words.sayClashes();  // the write stops here
    }
}

// A pack's files as the writer takes them, one at a time from the walk; with --verbose each
// is listed as it goes into the archive.
class ListedFeed final : public ArchiveFeed {
  public:
    ListedFeed(const ArchiveWriter& writer, int16_t pack, const std::string& dir, int16_t method,
               FindingWords& words)
        : writer_(writer),
          pack_(pack),
          tree_(dir.c_str(), method, words.prefixLength, sayFinding, &words) {
        tree_.setFilter(excluded, &words);
        tree_.setCodePage(&codePage());
    }
    TreeFeed& tree() { return tree_; }
    uint32_t next(Item& item, bool& more) override {
        if (!started_) {
            // The archive's temporary file may lie in the tree, as may the archive itself.
            started_ = true;
            tree_.skipFile(writer_.outputTemporary());
        }
        uint32_t rc = tree_.next(item, more);
        if (rc == 0 && more && verbosity == Verbosity::VERBOSE) {
            listMember(pack_, nativeName(item.name));
        }
        return rc;
    }
    const char* message() const override { return tree_.message(); }

  private:
    const ArchiveWriter& writer_;
    int16_t pack_;
    TreeFeed tree_;
    bool started_ = false;
};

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
    packs.push_back(PackOption{number, value.substr(equals + 1), value});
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
    if (options.archive == "/dev/stdout" || options.archive == "/dev/fd/1" ||
        options.archive == "/proc/self/fd/1") {
        listing = stderr;  // the archive's bytes go there
    }
    std::string inTheWay = outputInTheWay(options.archive);
    if (!inTheWay.empty()) {
        report(options.archive, "%s: not replaced (tvx replaces only a regular file)",
               inTheWay.c_str());
        return EXIT_FAILED;
    }
    if (!options.stub.empty() && !checkStubFile(options.stub)) {
        return EXIT_FAILED;
    }

    ArchiveWriter writer;
    writer.setCreatorText(VERSION_TEXT);
    writer.setWorkers(options.jobs);
    writer.setOwnEncoder(true);
    writer.setSizeLimit(archiveSizeLimit());
    // As reproducible builds expect: no time stamp later than the source's date.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long long seconds = std::strtoull(epoch, &end, 10);
        if (errno != 0 || *end != '\0' || epoch[0] == '-' || seconds == 0 ||
            seconds > 0xFFFFFFFFull) {
            report("SOURCE_DATE_EPOCH", "%s: not a time in seconds since 1970 (1 to 4294967295)",
                   epoch);
            return EXIT_FAILED;
        }
        writer.setTimeClamp(static_cast<uint32_t>(seconds));
    }
    std::string prefix;  // in the archive's code page
    std::string bad;
    if (!codePage().toArchive(options.prefix, prefix, &bad)) {
        report("--prefix " + options.prefix, "it holds '%s', which code page %d cannot hold",
               bad.c_str(), codePage().number());
        return EXIT_FAILED;
    }
    if (!prefix.empty() && writer.setPathPrefix(prefix.c_str()) != 0) {
        report("--prefix " + options.prefix, "%s", writer.message());
        return EXIT_FAILED;
    }

    std::string existingOutput;
    if (fs::is_regular_file(options.archive, error)) {
        existingOutput = options.archive;
    }
    int16_t method = methodOf(options);
    // A first walk of each tree finds what cannot go into the archive before any work; the
    // writer walks it again as it writes, so no list of the files is held.
    int errors = 0;
    uint64_t total = 0;
    uint64_t records = 0;  // file records and pack records, for the size the archive needs
    SkipNotes notes;
    FindingWords words{options.excludes, prefix.size(), notes, false, {}};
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
        TreeFeed walk(pack.dir.c_str(), method, prefix.size(), sayFinding, &words);
        walk.setFilter(excluded, &words);
        walk.setCodePage(&codePage());
        if (!existingOutput.empty()) {
            walk.skipFile(existingOutput.c_str());
        }
        ArchiveFeed::Item item;
        bool more = true;
        while (more) {
            if (walk.next(item, more) != 0) {
                report(pack.dir, "%s", walk.message());
                return EXIT_FAILED;
            }
        }
        words.sayClashes();
        errors += static_cast<int>(walk.errors());
        if (walk.errors() == 0 && walk.files() == 0) {
            report(pack.dir, "no files for pack %d; a pack needs at least one", pack.number);
            errors++;
        }
        if (walk.files() > static_cast<size_t>(PACK_FILES_MAX)) {
            report(pack.dir, "%zu files; a pack holds at most %ld", walk.files(), PACK_FILES_MAX);
            errors++;
        }
        total += walk.bytes();
        records += PACK_HEADER_SIZE + FILE_HEADER_SIZE * walk.files();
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
    // The second walk says only errors: the tree changed since the first, and the write
    // stops there.
    words.quietSkips = true;
    std::vector<std::unique_ptr<ListedFeed>> feeds;
    for (const PackOption& pack : packs) {
        feeds.push_back(std::make_unique<ListedFeed>(writer, pack.number, pack.dir, method, words));
        TreeFeed& tree = feeds.back()->tree();
        tree.stopOnError(true);
        if (!existingOutput.empty()) {
            tree.skipFile(existingOutput.c_str());
        }
        if (writer.addPack(pack.number, "", feeds.back().get()) != 0) {
            report(options.archive, "%s", writer.message());
            return EXIT_FAILED;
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
