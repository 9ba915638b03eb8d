// tvx create: one pack per directory tree, its files fed to the archive writer one at a time
// as the tree is walked, so that nothing is held per file, by a check walking the trees
// beside the write that also says what cannot go into the archive.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
    // The wording starts with a verb because callers put "the name " or "the prefix " in front of
    // it. With separatorsAllowed false a backslash can be a fault of its own, since inside one
    // component it would read as a separator.
    NameCheck check = checkNameCharacters(name.data(), name.size(), separatorsAllowed);
    // snprintf cuts the text at this size, and each return copies it into a std::string, so the
    // local buffer does not outlive the call.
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
        // With normal verbosity 13 skips give ten notes and a count of 3 for the destructor. With
        // --quiet note() prints nothing, but the counting goes on the same way.
        if (verbosity == Verbosity::VERBOSE || shown_ < SHOWN) {
            note(subject, "%s", text.c_str());
            shown_++;
        } else {
            hidden_++;
        }
    }
    // Runs on whichever return leaves runCreate. The object is declared there before the words,
    // feeds and progress bar, so it is destroyed after them and the summary follows their output.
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

using Message = std::pair<std::string, std::string>;  // subject and text

// Says what a walk of a pack's tree finds, as create reports it: errors always, skips as
// notes, exclusions with --verbose. `quietSkips` says nothing but errors (the tree walked
// again while it is written); with `held` as well, those errors are kept there instead of
// said, for the check walking beside it says them first.
struct FindingWords {
    const std::vector<std::string>& excludes;
    size_t prefixLength;
    SkipNotes& notes;
    bool quietSkips = false;
    std::vector<Message>* held = nullptr;
    // Names that differ only in case are told once the pack's walk is done, after what else
    // it found.
    std::vector<Message> clashes;
    void say(const std::string& subject, const char* format, ...)
        __attribute__((format(printf, 3, 4))) {
        char text[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (held != nullptr) {
            held->emplace_back(subject, text);
        } else {
            report(subject, "%s", text);
        }
    }
    void sayClashes() {
        for (const auto& [subject, text] : clashes) {
            say(subject, "%s", text.c_str());
        }
        clashes.clear();
    }
};

// On the path below the pack's directory as the native side spells it, as tar matches.
bool excluded(void* context, const std::string& relative, const std::string&) {
    return excludesAny(static_cast<FindingWords*>(context)->excludes, relative);
}

// The --exclude pattern that takes this one file and no namesake elsewhere in the tree, quoted
// for a POSIX shell.
std::string anchoredPattern(const std::string& relative) {
    std::string pattern = relative.find('/') == std::string::npos ? "./" + relative : relative;
    std::string quoted = "'";
    for (char c : pattern) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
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
            words.say(native, "the name %s", componentProblem(name, false).c_str());
            break;
        }
        case Finding::UNREADABLE:
            if (found.directory) {
                words.say(native, "cannot read the directory: %s", std::strerror(found.error));
            } else {
                words.say(native, "%s", std::strerror(found.error));
            }
            break;
        case Finding::NAME_TOO_LONG:
            if (words.prefixLength != 0) {
                words.say(native,
                          "its name in the archive has %zu characters, %zu with the path prefix; "
                          "at most %zu fit",
                          found.length, words.prefixLength + found.length, TARGET_PATH_MAX);
            } else {
                words.say(native, "its name in the archive has %zu characters; at most %zu fit",
                          found.length, TARGET_PATH_MAX);
            }
            break;
        case Finding::TOO_LARGE:
            words.say(native, "%llu bytes; an archive holds files of at most %llu bytes",
                      static_cast<unsigned long long>(found.size),
                      static_cast<unsigned long long>(ARCHIVE_SIZE_MAX));
            break;
        case Finding::CASE_CLASH:
            words.clashes.emplace_back(
                native, "its name differs only in case from that of " + std::string(found.other) +
                            "; OS/2 file systems would keep one of them (--exclude " +
                            anchoredPattern(found.relative) +
                            " leaves this one out: patterns match case exactly)");
            break;
        case Finding::UNREPRESENTABLE:
            words.say(native, "the name holds '%s', which code page %d cannot hold", found.other,
                      codePage().number());
            break;
        case Finding::BAD_ENDING:
            words.say(native, "the name ends in %s, which OS/2 file systems drop",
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

struct PackOption {
    int16_t number;
    std::string dir;
    std::string option;  // as given, for messages
};

// The files a walk found, handed from its thread to the write in the order found, about a
// thousand at most at a time: so the trees are walked once, and the write's thread only
// writes. They go over in batches, so that neither thread waits for the other file by file;
// a write that waits gets them sooner.
class FoundFiles {
  public:
    struct Entry {
        size_t pack = 0;   // its index among the packs
        bool end = false;  // the pack has no more files
        std::string name;
        std::string sourcePath;
        int16_t method = METHOD_AUTO;
        uint64_t size = UINT64_MAX;
    };
    // On the walk's thread; false once the write takes no more.
    bool push(Entry entry) {
        filling_.push_back(std::move(entry));
        const bool end = filling_.back().end;
        if (filling_.size() < BATCH && !end && !(hungry_.load() && filling_.size() >= SOON)) {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return closed_ || batches_.size() < BATCHES; });
        if (closed_) {
            filling_.clear();
            return false;
        }
        batches_.push_back(std::move(filling_));
        filling_ = std::vector<Entry>();
        ready_.notify_one();
        return true;
    }
    // The walk is over: nothing more comes.
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        ready_.notify_one();
    }
    // On the write's thread: the next entry; false when the walk ended before one.
    bool pop(Entry& entry) {
        if (next_ == taking_.size()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (batches_.empty() && !ended_) {
                hungry_ = true;
                ready_.wait(lock, [this] { return ended_ || !batches_.empty(); });
                hungry_ = false;
            }
            if (batches_.empty()) {
                return false;
            }
            taking_ = std::move(batches_.front());
            batches_.pop_front();
            next_ = 0;
            room_.notify_one();
        }
        entry = std::move(taking_[next_++]);
        return true;
    }
    // The write takes no more: the walk goes on alone.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        batches_.clear();
        room_.notify_one();
    }

  private:
    static constexpr size_t BATCH = 64;    // entries handed over at once
    static constexpr size_t SOON = 4;      // ... or this many, when the write waits
    static constexpr size_t BATCHES = 16;  // batches waiting at most
    std::vector<Entry> filling_;           // the walk's own
    std::vector<Entry> taking_;            // the write's own
    size_t next_ = 0;
    std::atomic<bool> hungry_{true};  // the write waits (as it does at first)
    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<std::vector<Entry>> batches_;
    bool ended_ = false;
    bool closed_ = false;
};

// The walk of every pack's tree that finds and says what cannot go into the archive, and
// counts what goes in. It runs before the archive is written (the writer walks the trees
// again), or on a thread of its own beside the write, handing it the files as it finds
// them, so that compression starts at once; the archive is kept only when it found nothing.
class TreeCheck {
  public:
    TreeCheck(const std::vector<PackOption>& packs, int16_t method, FindingWords& words,
              const std::string& existingOutput)
        : packs_(packs), method_(method), words_(words), existingOutput_(existingOutput) {}
    ~TreeCheck() {
        if (thread_.joinable()) {
            found_.close();
            thread_.join();
        }
    }
    TreeCheck(const TreeCheck&) = delete;
    TreeCheck& operator=(const TreeCheck&) = delete;

    // Starts the walk on a thread of its own, leaving out quietly the file at `temporary`
    // (the archive being written); without a thread it runs at finish(). With `handing`, the
    // files it finds go to found() as it finds them.
    void start(const char* temporary, bool handing = false) {
        if (started_) {
            return;
        }
        started_ = true;
        if (temporary != nullptr) {
            temporary_ = temporary;
        }
        // Its own conversions: iconv's are not to be shared between threads.
        if (!ownPage_.open(codePage().number())) {
            return;
        }
        page_ = &ownPage_;
        handing_ = handing;
        try {
            thread_ = std::thread([this] { walk(); });
        } catch (const std::exception&) {
            page_ = &codePage();
            handing_ = false;
        }
    }
    // Whether the files come through found(): the walk runs on its thread and hands them on.
    bool handing() const { return handing_; }
    FoundFiles& found() { return found_; }
    // Whether the walk has found something that cannot go into the archive, so far.
    bool refusing() const { return refusing_.load(std::memory_order_relaxed); }
    // The walk done, here and now unless it ran on its thread.
    void finish() {
        if (thread_.joinable()) {
            found_.close();  // what it still finds is not written
            thread_.join();
        } else if (!done_) {
            walk();
        }
    }

    // After finish(): a pack's directory was missing (said, and nothing more to say), or how
    // many entries cannot go into the archive.
    bool missing() const { return missing_; }
    int errors() const { return errors_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t records() const { return records_; }

  private:
    void walk() {
        done_ = true;
        pushing_ = handing_;
        // However the walk ends, the write hears that nothing more comes.
        struct Ending {
            TreeCheck& check;
            ~Ending() {
                if (check.missing_) {
                    check.refusing_ = true;
                }
                check.found_.end();
            }
        } ending{*this};
        try {
            for (size_t index = 0; index < packs_.size(); index++) {
                if (!walkPack(packs_[index], index)) {
                    missing_ = true;
                    return;
                }
            }
        } catch (const std::exception&) {
            report("create", "not enough memory to walk the trees");
            missing_ = true;
        }
    }
    // Hands a file, or a pack's end, to the write while it takes them.
    void hand(FoundFiles::Entry entry) {
        if (pushing_ && !found_.push(std::move(entry))) {
            pushing_ = false;
        }
    }
    // False when the pack's directory cannot be walked at all (said).
    bool walkPack(const PackOption& pack, size_t index) {
        std::error_code error;
        fs::file_status status = fs::status(pack.dir, error);
        if (!fs::exists(status)) {
            report(pack.dir, "no such directory");
            return false;
        }
        if (!fs::is_directory(status)) {
            report(pack.dir, "not a directory");
            return false;
        }
        TreeFeed walk(pack.dir.c_str(), method_, words_.prefixLength, sayFinding, &words_);
        walk.setFilter(excluded, &words_);
        walk.setCodePage(page_);
        if (!existingOutput_.empty()) {
            walk.skipFile(existingOutput_.c_str());
        }
        if (!temporary_.empty()) {
            walk.skipFile(temporary_.c_str(), true);
        }
        ArchiveFeed::Item item;
        bool more = true;
        while (more) {
            if (walk.next(item, more) != 0) {
                report(pack.dir, "%s", walk.message());
                return false;
            }
            if (walk.errors() != 0) {
                refusing_ = true;
            }
            if (more && pushing_) {
                FoundFiles::Entry entry;
                entry.pack = index;
                entry.name = item.name;
                entry.sourcePath = item.sourcePath;
                entry.method = item.method;
                entry.size = item.size;
                hand(std::move(entry));
            }
        }
        words_.sayClashes();
        errors_ += static_cast<int>(walk.errors());
        if (walk.errors() == 0 && walk.files() == 0) {
            report(pack.dir, "no files for pack %d; a pack needs at least one", pack.number);
            errors_++;
        }
        if (walk.files() > static_cast<size_t>(PACK_FILES_MAX)) {
            report(pack.dir, "%zu files; a pack holds at most %ld", walk.files(), PACK_FILES_MAX);
            errors_++;
        }
        if (errors_ != 0) {
            refusing_ = true;
        }
        bytes_ += walk.bytes();
        records_ += PACK_HEADER_SIZE + FILE_HEADER_SIZE * walk.files();
        FoundFiles::Entry end;
        end.pack = index;
        end.end = true;
        hand(std::move(end));
        return true;
    }

    const std::vector<PackOption>& packs_;
    int16_t method_;
    FindingWords& words_;
    std::string existingOutput_;
    std::string temporary_;
    CodePage ownPage_;
    CodePage* page_ = &codePage();
    std::thread thread_;
    FoundFiles found_;
    bool handing_ = false;  // set before the walk's thread starts
    bool pushing_ = false;  // the walk's own: the write still takes what it finds
    std::atomic<bool> refusing_{false};
    bool started_ = false;
    bool done_ = false;
    bool missing_ = false;
    int errors_ = 0;
    uint64_t bytes_ = 0;
    uint64_t records_ = 0;
};

// What a feed returns to stop the write when the check beside it found something; the
// check has said what.
constexpr uint32_t CHECK_REFUSED = 13;  // the host's "invalid data"

// A pack's files as the writer takes them, one at a time from the walk; with --verbose each
// is listed as it goes into the archive. With a `check` walking beside the write, the
// first feed starts it once the archive's temporary file exists, and the last waits for its
// verdict before the archive is finished.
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
    // The pack with this `index` among those `check` walks; the last one waits for its verdict.
    void checkedBy(TreeCheck* check, size_t index, bool last) {
        check_ = check;
        index_ = index;
        last_ = last;
    }
    uint32_t next(Item& item, bool& more) override {
        if (!started_) {
            // The archive's temporary file may lie in the tree, as may the archive itself.
            started_ = true;
            tree_.skipFile(writer_.outputTemporary());
            if (check_ != nullptr && index_ == 0) {
                check_->start(writer_.outputTemporary(), true);
            }
        }
        if (check_ != nullptr && check_->handing()) {
            return nextFound(item, more);
        }
        uint32_t rc = tree_.next(item, more);
        if (rc == 0 && more && verbosity == Verbosity::VERBOSE) {
            listMember(pack_, nativeName(item.name));
        }
        if (rc == 0 && !more && check_ != nullptr && last_) {
            check_->finish();
            if (check_->missing() || check_->errors() != 0) {
                return CHECK_REFUSED;
            }
        }
        return rc;
    }
    const char* message() const override { return tree_.message(); }

  private:
    // The next file the check's walk found for this pack. Once that walk has found what
    // cannot go into the archive, the write stops: the check says what.
    uint32_t nextFound(Item& item, bool& more) {
        more = false;
        if (!ended_ && !check_->refusing()) {
            if (!check_->found().pop(found_) || found_.pack != index_ || found_.end) {
                ended_ = true;
            } else {
                item.name = found_.name.c_str();
                item.sourcePath = found_.sourcePath.c_str();
                item.method = found_.method;
                item.size = found_.size;
                more = true;
                return 0;
            }
        }
        if (check_->refusing()) {
            check_->found().close();
            return CHECK_REFUSED;
        }
        if (last_) {
            check_->finish();
            if (check_->missing() || check_->errors() != 0) {
                return CHECK_REFUSED;
            }
        }
        return 0;
    }

    const ArchiveWriter& writer_;
    int16_t pack_;
    TreeFeed tree_;
    TreeCheck* check_ = nullptr;
    size_t index_ = 0;
    bool last_ = false;
    bool started_ = false;
    FoundFiles::Entry found_;  // the file last handed on
    bool ended_ = false;
};

// Says `format` about `subject` into `problem`, as report() would say it.
bool hold(Message& problem, const std::string& subject, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool hold(Message& problem, const std::string& subject, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    problem = Message(subject, text);
    return false;
}

// The whole file, at most `limit` bytes; false (with what is wrong in `problem`) otherwise.
bool readWhole(const std::string& path, uint64_t limit, const char* what,
               std::vector<uint8_t>& bytes, Message& problem) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        return hold(problem, path, "no such file");
    }
    if (!fs::is_regular_file(status)) {
        return hold(problem, path, "not a regular file");
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return hold(problem, path, "%s", std::strerror(errno));
    }
    bytes.clear();
    uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, file);
        if (n == 0) {
            if (std::ferror(file) != 0) {
                hold(problem, path, "cannot be read");
                ok = false;
            }
            break;
        }
        if (bytes.size() + n > limit) {
            hold(problem, path, "%s must have at most %llu bytes", what,
                 static_cast<unsigned long long>(limit));
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return ok;
}

// "" or what is wrong with one --pack value.
std::string parsePackOption(const std::string& value, std::vector<PackOption>& packs) {
    // Splits at the first '=', so a directory may hold one itself: "7=a=b" is pack 7 from "a=b".
    size_t equals = value.find('=');
    int16_t number = 0;
    // "7" and "7=" are refused here; "=dir" gets past and fails at the number, which is empty.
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
    // Reached only by a value without a fault, so `packs` holds distinct numbers in the order
    // given.
    packs.push_back(PackOption{number, value.substr(equals + 1), value});
    return "";
}

// Relies on checkOptions having accepted the method: whatever is neither "stored" nor "bzip2" is
// taken as auto.
int16_t methodOf(const CreateOptions& options) {
    if (options.stored || options.method == "stored") {
        return METHOD_STORED;
    }
    return options.method == "bzip2" ? METHOD_BZIP2 : METHOD_AUTO;
}

}  // namespace

bool parsePackNumber(const std::string& text, int16_t& number) {
    // Six characters are enough for "-32768", the longest value in range, and few enough that
    // strtol cannot overflow. Leading zeros count: "000007" passes, "0000007" does not.
    if (text.empty() || text.size() > 6) {
        return false;
    }
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so an old error would
    // otherwise be taken for one of this call.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // strtol would skip a leading space and accept a '+', so both are refused by hand. `end`
    // catches trailing text as in "7x", and also "-", where nothing is converted and `end` stays
    // at the start. `number` is left untouched on failure.
    if (errno != 0 || *end != '\0' || text[0] == ' ' || text[0] == '+' || value < -32768 ||
        value > 32767) {
        return false;
    }
    number = static_cast<int16_t>(value);
    return true;
}

// Returns the first problem found, or "" when the options can go to runCreate. The packs parsed
// here serve just to find repeated numbers and are dropped; runCreate parses the values again.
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
    // After the test above, bzip2 is the one method that gets here and contradicts --stored.
    if (options.stored && options.method != "auto" && options.method != "stored") {
        return "--stored: it contradicts --method " + options.method;
    }
    if (!options.prefix.empty()) {
        // Separators are allowed because a prefix is a path. Whether it stays inside the directory
        // of extraction is asked only once its characters are in order, so one problem is told at
        // a time.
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
    // `rc` is read for UNREADABLE alone, as an errno value. A self-extracting file is refused
    // because it has an archive appended already, and the new one would go behind it.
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

    // The streams of large pieces are allocated on the workers and freed here once written,
    // each of its own size: served from the threads' heaps they would leave holes there, and
    // the resident set would grow with the archive. The compressor allocates them at 512 KiB
    // at least, mapped and unmapped one by one below this threshold, which glibc would
    // otherwise raise after the first large free; above libdivsufsort's 256 KiB of buckets a
    // block, which then come from the heap. Heaps keep 1 MiB free at their top, so that
    // small members do not give pages back and take them again for every file.
    mallopt(M_MMAP_THRESHOLD, 384 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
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
    // A walk of each tree finds and says what cannot go into the archive. Beside the write it
    // hands the files it finds on to the writer as it goes, so the trees are walked once; it
    // runs first when something needs what it finds before: the total for a stored archive's
    // limit or for a progress bar, the order of --verbose's notes before its listing, or one
    // thread (-j 1). Then the writer walks the trees again. No list of the files is held.
    SkipNotes notes;
    FindingWords words{options.excludes, prefix.size(), notes, false, nullptr, {}};
    TreeCheck check(packs, method, words, existingOutput);
    const bool bar = verbosity != Verbosity::QUIET && isatty(STDERR_FILENO) == 1;
    const bool beside =
        method != METHOD_STORED && options.jobs != 1 && verbosity != Verbosity::VERBOSE && !bar;
    // The check's verdict: EXIT_FAILED once it has said so, 0 when it found nothing.
    auto verdict = [&check, &options]() {
        check.finish();
        if (check.missing()) {
            return EXIT_FAILED;
        }
        int errors = check.errors();
        if (errors != 0) {
            report(options.archive, "not written: %d %s", errors,
                   errors == 1 ? "file cannot go into it" : "files cannot go into it");
            return EXIT_FAILED;
        }
        return 0;
    };
    if (!beside && verdict() != 0) {
        return EXIT_FAILED;
    }
    // What else goes into the archive; beside the check, what is wrong with it is said after
    // what the check says, as it would be after a check that came first.
    Message problem;
    auto refused = [&]() {
        if (beside && verdict() != 0) {
            return EXIT_FAILED;
        }
        report(problem.first, "%s", problem.second.c_str());
        return EXIT_FAILED;
    };
    std::vector<uint8_t> bytes;
    uint64_t carried = 0;  // script and extended data
    uint64_t total = 0;
    if (!options.script.empty()) {
        if (!readWhole(options.script, SCRIPT_SIZE_MAX, "a script", bytes, problem)) {
            return refused();
        }
        carried += bytes.size();
        if (writer.setScript(bytes.data(), bytes.size()) != 0) {
            problem = Message(options.script, writer.message());
            return refused();
        }
    }
    if (!options.extData.empty()) {
        if (!readWhole(options.extData, ARCHIVE_SIZE_MAX, "extended data", bytes, problem)) {
            return refused();
        }
        carried += bytes.size();
        if (writer.setExtData(bytes.data(), bytes.size()) != 0) {
            problem = Message(options.extData, writer.message());
            return refused();
        }
    }
    if (!options.stub.empty()) {
        total += fs::file_size(options.stub, error);
        if (writer.setStub(options.stub.c_str()) != 0) {
            problem = Message(options.stub, writer.message());
            return refused();
        }
    }
    total += check.bytes();  // known unless the check runs beside

    // Stored files take their whole size: an archive that cannot stay below 2 GB is refused
    // now rather than after writing 2 GB.
    if (method == METHOD_STORED) {
        uint64_t needed = check.bytes() + check.records() + 2 * ARCHIVE_TRAILER_SIZE + carried;
        if (needed > static_cast<uint64_t>(ARCHIVE_SIZE_MAX)) {
            report(options.archive,
                   "not written: stored, the files need %llu bytes, and an archive holds less "
                   "than 2 GB (%ld bytes)",
                   static_cast<unsigned long long>(needed), ARCHIVE_SIZE_MAX);
            return EXIT_FAILED;
        }
    }
    // The writer's own walk, after the check (or beside one that could not hand its files
    // on), says only errors: the tree changed since the first, and the write stops there.
    // Beside the check those wait for its verdict.
    std::vector<Message> held;
    FindingWords writing{
        options.excludes, prefix.size(), notes, true, beside ? &held : nullptr, {}};
    std::vector<std::unique_ptr<ListedFeed>> feeds;
    for (const PackOption& pack : packs) {
        feeds.push_back(
            std::make_unique<ListedFeed>(writer, pack.number, pack.dir, method, writing));
        TreeFeed& tree = feeds.back()->tree();
        tree.stopOnError(true);
        if (!existingOutput.empty()) {
            tree.skipFile(existingOutput.c_str());
        }
        if (beside) {
            feeds.back()->checkedBy(&check, feeds.size() - 1, feeds.size() == packs.size());
        }
        if (writer.addPack(pack.number, "", feeds.back().get()) != 0) {
            problem = Message(options.archive, writer.message());
            return refused();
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
    uint32_t rc = writer.write(options.archive.c_str());
    // Nothing is left of the archive when the check found something: said by then.
    if (beside && verdict() != 0) {
        return EXIT_FAILED;
    }
    if (rc != 0) {
        for (const auto& [subject, text] : held) {
            report(subject, "%s", text.c_str());
        }
        report(options.archive, "not written: %s", writer.message());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
