// tvx extract: packs of an archive into a directory, each member written whole or not at
// all, below the directory without following links, with its time stamp and a mode by the
// umask.
//
// Two passes over each pack's chain, one pack at a time: the first checks every member that
// is to be extracted (its name, what stands in its way on disk) and writes nothing when
// anything is wrong; the second decodes each member once, on the pool (decodeMembers), into
// a temporary file beside its target and renames it into place only when whole. What stands
// on disk is looked at again in the second pass through the very handles that are written
// through (ExtractTree), so a link swapped in between the passes leads nowhere. The workers
// make a small member's directories (each opened from its parent's handle without following
// a link) and write its file; names are matched, files renamed into place and everything
// reported on the calling thread, in archive order, one pack after another without waiting
// for the files of the one before.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/archive_layout.h"
#include "archive_tools/pack_decoder.h"
#include "disk/extract_tree.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/hooks.h"
#include "tools/tvx/member_check.h"
#include "tools/tvx/patterns.h"
#include "tools/tvx/progress.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

using Entry = ExtractTree::Entry;
using Problem = ExtractTree::Problem;

// A member to be extracted, while its turn lasts.
struct Planned {
    ChainMember member;
    std::string target;                   // its path prefix and name, as the archive holds it
    std::vector<std::string> components;  // of its target below the directory of extraction
};

// What the first pass keeps of a pack for the second: a bit a member of its chain, by the
// member's place in it, so memory does not grow with the members' number; the second pass
// reads their records again.
struct PackPlan {
    std::vector<bool> superseded;  // a later member has the same name, without regard to case
    std::vector<bool> kept;        // --skip-existing: it exists, so it is not even decoded
    size_t taken = 0;              // members chosen, those superseded too
    uint64_t unpacked = 0;         // of the members extracted
    bool skipped(size_t index) const {
        return (index < superseded.size() && superseded[index]) ||
               (index < kept.size() && kept[index]);
    }
};

// One pack, and the directory below the directory of extraction that it goes into.
struct Job {
    const PackHeader* pack;
    std::vector<std::string> below;
    PackPlan plan;
};

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& part : components) {
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

std::string placeProblem(Problem problem, int error, const std::string& target) {
    switch (problem) {
        case Problem::NONE:
            break;
        case Problem::LINK:
            return "a symbolic link: tvx does not extract through it";
        case Problem::NOT_A_DIRECTORY:
            return "not a directory, but " + target + " needs one here";
        case Problem::AMBIGUOUS:
            return "more than one entry has this name without regard to case; tvx cannot "
                   "tell which one " +
                   target + " means";
        case Problem::SYSTEM:
            return std::strerror(error);
    }
    return "";
}

class Extraction {
  public:
    Extraction(const ExtractOptions& options, TLArchive& archive, ExtractTree& looking,
               ExtractTree& writing)
        : options_(options),
          archive_(archive),
          looking_(looking),
          writing_(writing),
          prefix_(pathPrefix(archive.header)),
          matched_(options.patterns.size(), false),
          overwrite_(options.overwrite),
          skipExisting_(options.skipExisting),
          ask_(!options.overwrite && !options.skipExisting && ::isatty(STDIN_FILENO) == 1 &&
               ::isatty(STDERR_FILENO) == 1) {}

    // How the patterns and the member's own record judge it.
    enum class Choice {
        LEFT,        // not selected, or excluded
        TAKEN,       // to be extracted: `entry` says where
        BAD_METHOD,  // selected, but of a method tvx does not know
        BAD_NAME,    // selected, but its name is refused (`problem` says why)
    };
    Choice choose(const Job& job, const ChainMember& member, Planned& entry, std::string& problem);
    // Which members of the job's pack are extracted, into job.plan. Reports what keeps the
    // pack from being extracted, and notes members given twice. False when the chain breaks
    // or a name is refused.
    bool plan(Job& job);
    // Whether what stands on disk lets every planned member be written. Reports the first
    // existing file when neither --overwrite nor --skip-existing is given.
    bool check(const Job& job);
    // What writes the members of every pack, one pack after the other, on one pool.
    class Writer;
    // Writes the planned members through `writer`: their files may still be in its hands
    // when it returns. False when memory ran out.
    bool write(Job& job, Writer& writer);

    // Patterns that took no member, reported; false when there was one.
    bool everyPatternMatched();
    bool clash() const { return clash_; }

  private:
    std::string shown(const std::string& path) const {
        return options_.directory == "." ? path : options_.directory + "/" + path;
    }
    // Whether an existing file of `planned` is kept (not even decoded), or replaced, by the
    // options or by the answers given on the terminal.
    bool keeps(const std::vector<std::string>& components) const {
        return skipExisting_ || keep_.count(joined(components)) != 0;
    }
    bool replaces(const std::vector<std::string>& components) const {
        return overwrite_ || replace_.count(joined(components)) != 0;
    }
    // Marks the members given twice (without regard to case) whose targets' digests are
    // among `doubtful`, and reports those given as both a file and one of `directories`.
    // The number of problems.
    int resolve(Job& job, const std::vector<uint64_t>& doubtful,
                const std::set<std::string>& directories);
    enum class Answer { YES, NO, ALL, NONE, STOP };
    Answer ask(const std::string& path);

    const ExtractOptions& options_;
    TLArchive& archive_;
    // The first pass looks through a tree of its own; the second opens every directory anew
    // in the very calls it writes through.
    ExtractTree& looking_;
    ExtractTree& writing_;
    std::string prefix_;
    std::vector<bool> matched_;
    bool clash_ = false;
    bool overwrite_;     // --overwrite, or [A]ll
    bool skipExisting_;  // --skip-existing, or [N]one
    bool ask_;           // on a terminal without either: each existing file is asked about
    std::set<std::string> replace_;  // [y]es: these targets are replaced
    std::set<std::string> keep_;     // [n]o: these are kept
};

// Asked as unzip asks; tar would replace the file and 7z ask as well. Off a terminal the
// file stops the extraction: nothing is replaced that nobody chose to lose.
Extraction::Answer Extraction::ask(const std::string& path) {
    for (;;) {
        Progress::clearActive();
        std::fprintf(stderr, "tvx: %s: exists; replace it? [y]es, [n]o, [A]ll, [N]one: ",
                     safeText(path).c_str());
        std::fflush(stderr);
        char line[64];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            std::fputc('\n', stderr);
            return Answer::STOP;
        }
        std::string answer = line;
        while (!answer.empty() &&
               (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) {
            answer.pop_back();
        }
        if (answer == "y" || answer == "yes") {
            return Answer::YES;
        }
        if (answer == "n" || answer == "no") {
            return Answer::NO;
        }
        if (answer == "A") {
            return Answer::ALL;
        }
        if (answer == "N") {
            return Answer::NONE;
        }
    }
}

Extraction::Choice Extraction::choose(const Job& job, const ChainMember& member, Planned& entry,
                                      std::string& problem) {
    const std::string name = memberName(member);  // as patterns and messages spell it
    bool selected = options_.patterns.empty();
    for (size_t i = 0; i < options_.patterns.size(); i++) {
        if (selects(options_.patterns[i], name)) {
            matched_[i] = true;
            selected = true;
        }
    }
    if (!selected || excludesAny(options_.excludes, name)) {
        return Choice::LEFT;
    }
    if (member.header.method != METHOD_STORED && member.header.method != METHOD_BZIP2) {
        return Choice::BAD_METHOD;
    }
    entry.member = member;
    entry.target = prefix_ + archiveName(member);  // checked as the archive holds it
    problem = targetProblem(entry.target);
    entry.components = job.below;
    for (const std::string& part : splitTarget(entry.target)) {
        // Written as the locale spells it.
        std::string native;
        if (problem.empty() && !codePage().toNative(part, native)) {
            problem = "its name cannot be spelt in the locale's encoding (" +
                      codePage().localeEncoding() + ")";
        }
        entry.components.push_back(std::move(native));
    }
    return problem.empty() ? Choice::TAKEN : Choice::BAD_NAME;
}

namespace {

// A target as OS/2 compares it: lower case, backslashes.
std::string targetKey(const std::string& target) {
    std::string key = lowerAscii(target);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

uint64_t digest(const std::string& key) {
    return std::hash<std::string>()(key);
}

}  // namespace

bool Extraction::plan(Job& job) {
    PackPlan& plan = job.plan;
    plan = PackPlan();
    CheckedChain chain(*archive_.file(), *job.pack);
    ChainMember member;
    Planned entry;
    std::string problem;
    // The targets' digests, not their names: two members of the same digest are looked at
    // again by name (resolve), which is rare.
    std::vector<uint64_t> digests;
    digests.reserve(static_cast<size_t>(std::max<int16_t>(job.pack->fileCount, 0)));
    std::set<std::string> directories;  // lower-case directories of the targets
    int problems = 0;
    while (chain.next(member)) {
        plan.superseded.push_back(false);
        switch (choose(job, member, entry, problem)) {
            case Choice::LEFT:
                continue;
            case Choice::BAD_METHOD:
                report(options_.archive, "%s: %s: unknown compression method %d",
                       packLabel(*job.pack).c_str(), memberName(member).c_str(),
                       member.header.method);
                problems++;
                continue;
            case Choice::BAD_NAME:
                report(options_.archive, "%s: %s: %s (--exclude it to extract the rest)",
                       packLabel(*job.pack).c_str(), nativeName(entry.target).c_str(),
                       problem.c_str());
                problems++;
                continue;
            case Choice::TAKEN:
                break;
        }
        std::string key = targetKey(entry.target);
        digests.push_back(digest(key));
        plan.taken++;
        plan.unpacked += static_cast<uint32_t>(member.header.unpackedSize);
        // Its directories, the deepest first: the rest are known once one of them is.
        for (size_t at = key.rfind('\\'); at != std::string::npos;
             at = at == 0 ? std::string::npos : key.rfind('\\', at - 1)) {
            if (!directories.insert(key.substr(0, at)).second) {
                break;
            }
        }
    }
    // Digests met twice, or also as a directory's: those targets may be given twice, or as
    // both a file and a directory.
    std::sort(digests.begin(), digests.end());
    std::vector<uint64_t> doubtful;
    for (size_t i = 1; i < digests.size(); i++) {
        if (digests[i] == digests[i - 1]) {
            doubtful.push_back(digests[i]);
        }
    }
    for (const std::string& directory : directories) {
        uint64_t value = digest(directory);
        if (std::binary_search(digests.begin(), digests.end(), value)) {
            doubtful.push_back(value);
        }
    }
    std::vector<uint64_t>().swap(digests);
    if (!doubtful.empty()) {
        std::sort(doubtful.begin(), doubtful.end());
        problems += resolve(job, doubtful, directories);
    }
    if (chain.broken().fault != ChainFault::NONE) {
        report(options_.archive, "%s, %s: damaged archive; nothing extracted",
               packLabel(*job.pack).c_str(), describeChainBreak(chain.broken()).c_str());
        return false;
    }
    return problems == 0;
}

int Extraction::resolve(Job& job, const std::vector<uint64_t>& doubtful,
                        const std::set<std::string>& directories) {
    struct Latest {
        size_t index;
        std::string name;  // as messages spell it
        uint32_t unpacked;
    };
    PackPlan& plan = job.plan;
    std::map<std::string, Latest> byName;  // lower-case target -> latest member
    CheckedChain chain(*archive_.file(), *job.pack);
    ChainMember member;
    Planned entry;
    std::string problem;
    for (size_t index = 0; chain.next(member); index++) {
        if (choose(job, member, entry, problem) != Choice::TAKEN) {
            continue;
        }
        std::string key = targetKey(entry.target);
        if (!std::binary_search(doubtful.begin(), doubtful.end(), digest(key))) {
            continue;
        }
        Latest latest{index, memberName(member), static_cast<uint32_t>(member.header.unpackedSize)};
        auto [it, added] = byName.emplace(key, latest);
        if (!added) {
            // As on OS/2, where both land on one file: the later one stays.
            plan.superseded[it->second.index] = true;
            plan.unpacked -= it->second.unpacked;
            warn(options_.archive + ": " + packLabel(*job.pack) + ": " + nativeName(entry.target),
                 "given twice (without regard to case); the later one is extracted");
            it->second = std::move(latest);
        }
    }
    int problems = 0;
    for (const auto& [key, latest] : byName) {
        if (directories.count(key) != 0) {
            report(options_.archive, "%s: %s: both a file and a directory of the pack",
                   packLabel(*job.pack).c_str(), latest.name.c_str());
            problems++;
        }
    }
    return problems;
}

bool Extraction::check(const Job& job) {
    int problems = 0;
    CheckedChain chain(*archive_.file(), *job.pack);
    ChainMember member;
    Planned entry;
    std::string unused;
    for (size_t index = 0; chain.next(member); index++) {
        if (choose(job, member, entry, unused) != Choice::TAKEN || job.plan.skipped(index)) {
            continue;
        }
        ExtractTree::Place place = looking_.locate(entry.components, false);
        std::string problem = placeProblem(place.problem, place.error, joined(entry.components));
        if (!problem.empty()) {
            report(shown(place.path), "%s", problem.c_str());
            problems++;
            continue;
        }
        if (place.entry == Entry::MISSING) {
            continue;
        }
        if (place.entry == Entry::DIRECTORY) {
            report(shown(place.path), "a directory is in the way of the file %s",
                   joined(entry.components).c_str());
            problems++;
            continue;
        }
        if (keeps(entry.components)) {
            continue;
        }
        if (!replaces(entry.components) && ask_) {
            switch (ask(shown(place.path))) {
                case Answer::YES:
                    replace_.insert(joined(entry.components));
                    break;
                case Answer::NO:
                    keep_.insert(joined(entry.components));
                    continue;
                case Answer::ALL:
                    overwrite_ = true;
                    break;
                case Answer::NONE:
                    skipExisting_ = true;
                    continue;
                case Answer::STOP:
                    break;
            }
        }
        if (!replaces(entry.components)) {
            report(shown(place.path),
                   "exists; nothing is extracted (--overwrite replaces existing files, "
                   "--skip-existing keeps them)");
            clash_ = true;
            return false;
        }
        // A read-only file is replaced as unzip -o and 7z -aoa do: the rename takes its
        // name, its directory being writable.
        if (place.entry != Entry::FILE && place.entry != Entry::READ_ONLY_FILE) {
            report(shown(place.path), "%s: not replaced",
                   place.entry == Entry::LINK ? "a symbolic link" : "not a regular file");
            problems++;
        }
    }
    return problems == 0;
}

namespace {

// The planned members that are extracted, in archive order.
class PlannedList final : public MemberList {
  public:
    PlannedList(Extraction& extraction, ArchiveFile& file, const Job& job)
        : extraction_(extraction), job_(job), chain_(file, *job.pack) {}
    bool next(ChainMember& member) override {
        Planned entry;
        std::string problem;
        while (chain_.next(member)) {
            size_t index = index_++;
            if (!job_.plan.skipped(index) &&
                extraction_.choose(job_, member, entry, problem) == Extraction::Choice::TAKEN) {
                given_.push_back(std::move(entry.components));
                return true;
            }
        }
        return false;
    }
    // The targets' components of the oldest member given and not yet taken: the decoder
    // begins them in that order.
    std::vector<std::string> take() {
        std::vector<std::string> first = std::move(given_.front());
        given_.pop_front();
        return first;
    }

  private:
    Extraction& extraction_;
    const Job& job_;
    CheckedChain chain_;
    size_t index_ = 0;
    std::deque<std::vector<std::string>> given_;  // the decoder's window at most
};

}  // namespace

// A member's bytes held for a worker to write: a block of the decoder's, or a copy.
struct HeldBytes {
    HeapBlock<uint8_t> block;
    size_t size = 0;
};

// What the pool writes: a member's whole file (FileTask), a few of them (FileGroup), or a
// piece of a large member's (PieceTask).
struct WriteTask : WorkTask {
    enum class Kind { FILE, GROUP, PIECE };
    Kind kind = Kind::FILE;
};

// What is written of one member, and what is said of it when its turn comes. A small
// member's directories are made, and its bytes written into its temporary file, on the
// pool; a large member's file is made on the calling thread and its bytes written in pieces
// on the pool; the rename and every report follow in archive order on the calling thread.
struct FileTask final : WriteTask {
    ~FileTask() override {
        file.reset();  // removes a temporary file left, through `directory`
        if (directory >= 0) {
            ::close(directory);
        }
    }
    // Makes the directories that place.missing names below `directory`, which is then the
    // file's own. False when they cannot be made (`made` says why).
    bool reach() {
        if (place.missing.empty()) {
            return true;
        }
        made = makeDirectories(directory, place.missing);
        ::close(directory);
        directory = made.handle;
        return directory >= 0;
    }
    // Creates the temporary file in `directory` (a handle of the task's own).
    void create() {
        file.reset(new (std::nothrow) MemberFile);
        if (file == nullptr) {
            error = ENOMEM;
        } else if (!file->create(directory, program)) {
            error = file->error();
            file.reset();
        }
    }
    void put(const uint8_t* data, size_t size) {
        if (file != nullptr && writeError == 0 &&
            !file->write(reinterpret_cast<const char*>(data), size)) {
            writeError = file->error();  // the rest is decoded for nothing: the verdict says it
        }
    }
    void run() override {
        if (pieces || directory < 0 || !reach()) {
            return;
        }
        create();
        for (HeldBytes& bytes : held) {
            put(bytes.block.get(), bytes.size);
            bytes.block.reset();
        }
        held.clear();
        if (file != nullptr && writeError == 0 && !file->complete(mtime)) {
            completeError = file->error();
        }
    }

    const PackHeader* pack = nullptr;
    ChainMember member;
    std::string name;    // as messages spell it
    std::string target;  // its path, as the member gives it
    ExtractTree::Place place;
    std::string problem;   // why it is not written, found before it was decoded
    bool kept = false;     // --skip-existing keeps what stands there
    bool replace = false;  // what stands there may be replaced
    int directory = -1;    // open while there is a file to write: where place.missing is
                           // made, then the file's own
    MadeDirectories made;  // when place.missing is not empty
    bool program = false;
    uint32_t mtime = 0;
    std::vector<HeldBytes> held;  // its bytes in order, as the decoder gave them
    size_t heldSize = 0;
    bool pieces = false;  // written in PieceTasks (its file made already): nothing to run
    uint64_t at = 0;      // pieces: where the next one goes
    MemberVerdict verdict{};
    std::unique_ptr<MemberFile> file;
    int error = 0;  // the file could not be created
    int writeError = 0;
    int completeError = 0;
};

// A piece of a large member, written at its place in the member's open file by a worker;
// the member is concluded after its last piece is taken back.
struct PieceTask final : WriteTask {
    PieceTask() { kind = Kind::PIECE; }
    void run() override {
        error =
            owner->file->writeAt(reinterpret_cast<const char*>(bytes.block.get()), bytes.size, at);
        bytes.block.reset();
    }
    FileTask* owner = nullptr;
    HeldBytes bytes;
    uint64_t at = 0;
    int error = 0;
};

// Small members' files, a few to a task: handing each to a worker alone cost the calling
// thread more than the rest of its work on it.
struct FileGroup final : WriteTask {
    FileGroup() { kind = Kind::GROUP; }
    void run() override {
        for (std::unique_ptr<FileTask>& file : files) {
            file->run();
        }
    }
    std::vector<std::unique_ptr<FileTask>> files;
    size_t weight = 0;
};

// Small members written on the pool: at most this many bytes a worker in flight, and this
// many members a worker (each holds a temporary file and a directory handle), this many to
// a task, or fewer when they hold this many bytes.
constexpr size_t FILE_BYTES_PER_WORKER = 2u << 20;
constexpr size_t FILES_PER_WORKER = 4;
constexpr size_t FILES_IN_FLIGHT_MAX = 128;  // well below TEMPORARY_SLOTS
constexpr size_t FILES_PER_GROUP = 4;
constexpr size_t GROUP_BYTES = 256u << 10;

class Extraction::Writer final : public MemberHandler {
  public:
    Writer(Extraction& extraction, WorkPool& pool, Progress& progress)
        : pool_(pool),
          progress_(progress),
          x_(extraction),
          check_(extraction.options_.archive, writtenByTvx(extraction.archive_.header)),
          sequential_(pool.workers() <= 1),
          // Ahead of the decoding: the calling thread waits for them to rename the files.
          files_(
              pool,
              std::max<size_t>(2, std::min(FILES_IN_FLIGHT_MAX, FILES_PER_WORKER * pool.workers()) /
                                      FILES_PER_GROUP),
              FILE_BYTES_PER_WORKER * pool.workers(), true) {}

    // The members of `job` that `list` gives come next.
    void start(const Job& job, PlannedList& list) {
        job_ = &job;
        list_ = &list;
    }
    bool begin(const ChainMember& member) override;
    bool write(const uint8_t* data, size_t size) override {
        progress_.add(size);  // unpacked bytes, as create counts them
        FileTask& task = *current_;
        if (task.directory < 0) {
            return true;
        }
        if (direct_ && sequential_) {
            task.put(data, size);
            return true;
        }
        HeldBytes copy{allocateBlock<uint8_t>(size), size};
        if (copy.block == nullptr) {
            return false;
        }
        std::memcpy(copy.block.get(), data, size);
        return hold(task, std::move(copy));
    }
    bool keep(HeapBlock<uint8_t>& block, size_t size) override {
        progress_.add(size);
        FileTask& task = *current_;
        if (task.directory < 0) {
            return true;
        }
        if (direct_ && sequential_) {
            task.put(block.get(), size);
            return true;
        }
        return hold(task, HeldBytes{std::move(block), size});  // written as it lies
    }
    bool end(const ChainMember& member, const MemberVerdict& verdict) override;
    // Concludes every member still on the pool or about to go there. False when memory
    // ran out.
    bool drain() {
        bool queued = flush();
        while (!files_.empty()) {
            takeBack();
        }
        return queued;
    }

    WorkPool& pool() { return pool_; }
    Progress& progress() { return progress_; }
    int failures = 0;

  private:
    // The bytes to the member's file: held for its task, or, for a large member, a piece
    // to write. False when memory ran out.
    bool hold(FileTask& task, HeldBytes bytes) {
        if (!direct_) {
            task.heldSize += bytes.size;
            task.held.push_back(std::move(bytes));
            return true;
        }
        std::unique_ptr<PieceTask> piece(new (std::nothrow) PieceTask);
        if (piece == nullptr) {
            return false;
        }
        size_t weight = bytes.size;
        piece->owner = &task;
        piece->at = task.at;
        task.at += bytes.size;
        piece->bytes = std::move(bytes);
        while (!files_.roomFor(weight)) {
            takeBack();
        }
        return files_.submit(std::move(piece), weight);
    }
    // The group gathered so far, to the pool. False when memory ran out.
    bool flush() {
        if (group_ == nullptr) {
            return true;
        }
        size_t weight = group_->weight;
        while (!files_.roomFor(weight)) {
            takeBack();
        }
        return files_.submit(std::move(group_), weight);
    }
    void takeBack() {
        std::unique_ptr<WorkTask> done = files_.takeNext();
        auto& task = static_cast<WriteTask&>(*done);
        if (task.kind == WriteTask::Kind::FILE) {
            conclude(static_cast<FileTask&>(task));
            return;
        }
        if (task.kind == WriteTask::Kind::GROUP) {
            for (std::unique_ptr<FileTask>& file : static_cast<FileGroup&>(task).files) {
                conclude(*file);
            }
            return;
        }
        auto& piece = static_cast<PieceTask&>(*done);
        FileTask& owner = *piece.owner;  // still here: concluded after its pieces
        if (piece.error != 0 && owner.writeError == 0) {
            owner.writeError = piece.error;  // the rest is written for nothing
        } else if (piece.error == 0) {
            owner.file->wrote(piece.bytes.size);
        }
    }
    void conclude(FileTask& task);

    WorkPool& pool_;
    Progress& progress_;
    Extraction& x_;
    const Job* job_ = nullptr;
    PlannedList* list_ = nullptr;
    MemberCheck check_;
    bool sequential_;      // one worker: every member written as it is decoded
    bool direct_ = false;  // the current member is written as its bytes come
    // Before files_, which goes first: its pieces still running write into this one's file.
    std::unique_ptr<FileTask> current_;
    std::unique_ptr<FileGroup> group_;  // small members' files not yet handed to the pool
    OrderedQueue files_;
};

bool Extraction::Writer::begin(const ChainMember& member) {
    const std::vector<std::string> components = list_->take();
    auto unpacked = static_cast<uint64_t>(static_cast<uint32_t>(member.header.unpackedSize));
    auto packed = static_cast<uint64_t>(static_cast<uint32_t>(member.header.packedSize));
    direct_ = sequential_ || unpacked > SMALL_MEMBER || packed > SMALL_MEMBER;
    if (direct_ && !drain()) {  // its bytes come in pieces: written at once, after those before it
        return false;
    }
    current_.reset(new (std::nothrow) FileTask);
    if (current_ == nullptr) {
        return false;
    }
    FileTask& task = *current_;
    task.pack = job_->pack;
    task.member = member;
    task.target = joined(components);
    task.name = memberName(member);
    const std::string& name = task.name;
    testHook("member", name);
    // Directories a worker makes, unless this thread writes the file itself.
    task.place = x_.writing_.locate(
        components, direct_ ? ExtractTree::Create::NOW : ExtractTree::Create::LATER);
    const ExtractTree::Place& place = task.place;
    std::string problem = placeProblem(place.problem, place.error, task.target);
    if (problem.empty() && place.entry == Entry::DIRECTORY) {
        problem = "a directory is in the way of the file " + task.target;
    }
    bool exists = place.entry != Entry::MISSING;
    task.replace = x_.replaces(components);
    if (problem.empty() && exists && x_.keeps(components)) {
        task.kept = true;
        return true;
    }
    if (problem.empty() && exists && !task.replace) {
        problem = "appeared during the extraction: not replaced";
    }
    if (problem.empty() && exists && place.entry != Entry::FILE &&
        place.entry != Entry::READ_ONLY_FILE) {
        problem = "not a writable regular file any more: not replaced";
    }
    if (!problem.empty()) {
        task.problem = problem;
        return true;
    }
    testHook("directory", name);
    // The tree's handle lasts until its next call; the task keeps one of its own.
    task.directory = ::fcntl(place.directory, F_DUPFD_CLOEXEC, 0);
    if (task.directory < 0) {
        task.error = errno;
        return true;
    }
    task.program = isProgramName(components.back());
    task.mtime = modificationTime(member.header);
    if (direct_) {
        task.create();
        if (task.file == nullptr) {
            ::close(task.directory);
            task.directory = -1;
        }
        task.pieces = !sequential_;
    }
    return true;
}

bool Extraction::Writer::end(const ChainMember&, const MemberVerdict& verdict) {
    std::unique_ptr<FileTask> task = std::move(current_);
    task->verdict = verdict;
    if (direct_ && sequential_) {
        conclude(*task);
        return true;
    }
    size_t weight = task->heldSize;
    if (task->pieces) {
        // Behind its pieces; it has nothing to run.
        if (!flush()) {
            return false;
        }
        while (!files_.roomFor(0)) {
            takeBack();
        }
        return files_.submit(std::move(task), 0);
    }
    if (group_ == nullptr) {
        group_.reset(new (std::nothrow) FileGroup);
        if (group_ == nullptr) {
            return false;
        }
        group_->files.reserve(FILES_PER_GROUP);
    }
    group_->weight += weight;
    group_->files.push_back(std::move(task));
    if (group_->files.size() >= FILES_PER_GROUP || group_->weight >= GROUP_BYTES) {
        return flush();  // false: not queued, out of memory
    }
    return true;
}

void Extraction::Writer::conclude(FileTask& task) {
    const ExtractOptions& options = x_.options_;
    const std::string shown = x_.shown(task.place.path);
    if (task.kept) {
        if (verbosity == Verbosity::VERBOSE) {
            note(shown, "exists: kept");
        }
        return;
    }
    if (!task.problem.empty()) {
        report(shown, "%s", task.problem.c_str());
        failures++;
        return;
    }
    if (task.made.problem != Problem::NONE) {
        report(x_.shown(missingPath(task.place, task.made.at)), "%s",
               placeProblem(task.made.problem, task.made.error, task.target).c_str());
        failures++;
        return;
    }
    if (!task.place.missing.empty() && task.directory >= 0) {
        x_.writing_.made(task.place, task.directory, task.made.found);
    }
    if (task.file == nullptr) {
        report(shown, "cannot be created: %s", std::strerror(task.error));
        failures++;
        return;
    }
    MemberFile& file = *task.file;
    MemberVerdict verdict = task.verdict;
    if (task.writeError != 0) {
        verdict.end = MemberEnd::WRITE_FAILED;
    }
    bool sound = check_.judge(*task.pack, task.member, verdict, &file);
    if (!sound && !options.keepDamaged) {
        file.discard();
        report(shown, "not extracted: nothing is left under its name");
        failures++;
        return;
    }
    testHook("written", task.name);
    MemberFile::Replace replace =
        task.replace ? MemberFile::Replace::EXISTING : MemberFile::Replace::NEVER;
    int error = task.completeError;
    if (error == 0 && !file.finish(task.place.name, task.mtime, replace)) {
        error = file.error();
    }
    if (error != 0) {
        if (error == EEXIST && x_.skipExisting_) {
            return;  // appeared meanwhile; kept
        }
        report(shown, "%s",
               error == EEXIST ? "appeared during the extraction: not replaced"
                               : std::strerror(error));
        failures++;
        return;
    }
    // Not told to the tree (ExtractTree::added): no later member of the extraction looks
    // for this name (the plan leaves one member a name and no file a directory's name), and
    // the names of thousands of files would stay in memory until the end.
    testHook("renamed", task.name);
    if (!sound) {
        report(shown, "kept damaged as --keep-damaged asks: %llu bytes",
               static_cast<unsigned long long>(file.written()));
        failures++;
        return;
    }
    if (verbosity == Verbosity::VERBOSE) {
        listMember(task.pack->number, task.name);
    }
}

bool Extraction::write(Job& job, Writer& writer) {
    if (skipExisting_ || !keep_.empty()) {
        // What is kept is not decoded at all; one that appears meanwhile is kept too.
        bool drained = false;
        PackPlan& plan = job.plan;
        plan.kept.assign(plan.superseded.size(), false);
        CheckedChain chain(*archive_.file(), *job.pack);
        ChainMember member;
        Planned entry;
        std::string unused;
        for (size_t index = 0; chain.next(member); index++) {
            if (plan.skipped(index) || choose(job, member, entry, unused) != Choice::TAKEN ||
                !keeps(entry.components)) {
                continue;
            }
            ExtractTree::Place place = looking_.locate(entry.components, false);
            if (place.problem == Problem::NONE && place.entry != Entry::MISSING) {
                plan.kept[index] = true;
                writer.progress().add(static_cast<uint32_t>(member.header.unpackedSize));
                if (verbosity == Verbosity::VERBOSE) {
                    if (!drained) {
                        if (!writer.drain()) {  // said after the members before it
                            return false;
                        }
                        drained = true;
                    }
                    note(shown(place.path), "exists: kept");
                }
            }
        }
    }
    PlannedList list(*this, *archive_.file(), job);
    writer.start(job, list);
    DecodeEnd end = decodeMembers(*archive_.file(), list, writer.pool(), writer);
    return end == DecodeEnd::DONE;
}

bool Extraction::everyPatternMatched() {
    bool all = true;
    for (size_t i = 0; i < matched_.size(); i++) {
        if (!matched_[i]) {
            report(options_.archive, "no member matches %s", options_.patterns[i].c_str());
            all = false;
        }
    }
    return all;
}

}  // namespace

std::string checkOptions(const ExtractOptions& options) {
    int16_t number = 0;
    if (options.all && !options.pack.empty()) {
        return "--all: it contradicts --pack " + options.pack;
    }
    if (!options.all && !options.pack.empty() && !parsePackNumber(options.pack, number)) {
        return "--pack " + options.pack +
               ": the pack number must be a whole number from -32768 to 32767";
    }
    if (options.overwrite && options.skipExisting) {
        return "--overwrite: it contradicts --skip-existing";
    }
    return "";
}

int runExtract(const ExtractOptions& options) {
    std::error_code error;
    NativeFile file;
    TLArchive archive;
    if (openArchive(options.archive, file, archive) != Opened::SOUND) {
        return EXIT_FAILED;
    }
    fs::file_status status = fs::status(options.directory, error);
    // Not through a link to nothing: that would make a directory elsewhere.
    if (!fs::exists(status) && !fs::is_symlink(fs::symlink_status(options.directory, error))) {
        // As 7z's -o and unzip's -d do: the directory is made, with its parents.
        fs::create_directories(options.directory, error);
        if (error) {
            report(options.directory, "cannot be made: %s", error.message().c_str());
            return EXIT_FAILED;
        }
        status = fs::status(options.directory, error);
    }
    if (!fs::exists(status)) {
        report(options.directory, "no such directory");
        return EXIT_FAILED;
    }
    if (!fs::is_directory(status)) {
        report(options.directory, "not a directory");
        return EXIT_FAILED;
    }
    ExtractTree looking;
    ExtractTree writing;
    int rc = looking.open(options.directory);
    if (rc == 0) {
        rc = writing.open(options.directory);
    }
    if (rc != 0) {
        report(options.directory, "cannot be opened: %s", std::strerror(rc));
        return EXIT_FAILED;
    }

    std::vector<Job> jobs;
    // No selection takes everything, as tar, 7z and unzip do: a single pack straight into
    // the directory, several each into a folder of its number, as --all does.
    std::set<int16_t> numbers;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        numbers.insert((*it)->record->number);
    }
    bool all = options.all || (options.pack.empty() && numbers.size() != 1);
    if (all) {
        std::set<int16_t> seen;
        for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
            const PackHeader* pack = (*it)->record;
            if (!seen.insert(pack->number).second) {
                warn(options.archive, "a second %s: skipped, as the installer finds only the first",
                     packLabel(*pack).c_str());
                continue;
            }
            jobs.push_back(Job{pack, {std::to_string(pack->number)}, {}});
        }
    } else {
        int16_t number = *numbers.begin();
        if (!options.pack.empty()) {
            parsePackNumber(options.pack, number);
        }
        const PackHeader* pack = archive.findPack(number);
        if (pack == nullptr) {
            report(options.archive, "no pack %d: %s", number,
                   describeResult(ARCERR_NO_PACK).c_str());
            return EXIT_FAILED;
        }
        jobs.push_back(Job{pack, {}, {}});
    }

    // First pass: nothing is written unless every pack can be.
    Extraction extraction(options, archive, looking, writing);
    bool sound = true;
    uint64_t unpacked = 0;
    for (Job& job : jobs) {
        if (!extraction.plan(job)) {
            sound = false;
            continue;
        }
        if (!extraction.check(job)) {
            if (extraction.clash()) {
                return EXIT_FAILED;  // the first existing file is named
            }
            sound = false;
        }
        unpacked += job.plan.unpacked;
    }
    if (!extraction.everyPatternMatched() || !sound) {
        report(options.archive, "nothing extracted");
        return EXIT_FAILED;
    }

    // Second pass. A large member's decoded blocks are handed to the file writers and freed on
    // their threads, and new ones allocated on the decoders': served from the threads' heaps
    // they would leave holes there, and the resident set would grow with the member. Mapped
    // and unmapped one by one below this threshold, which glibc would otherwise raise after
    // the first large free, their memory is only the blocks in flight.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    WorkPool pool;
    if (!startPool(pool, options.jobs)) {
        return EXIT_FAILED;
    }
    int failures = 0;
    size_t total = 0;
    {
        Progress progress("extracting", unpacked);
        // One writer for every pack: the files of one are still written while the next is
        // decoded.
        Extraction::Writer writer(extraction, pool, progress);
        for (Job& job : jobs) {
            total += job.plan.taken;
            if (!extraction.write(job, writer)) {
                report(options.archive, "not enough memory to extract it");
                return EXIT_FAILED;
            }
        }
        if (!writer.drain()) {
            report(options.archive, "not enough memory to extract it");
            return EXIT_FAILED;
        }
        failures = writer.failures;
    }
    if (failures != 0) {
        report(options.archive, "%d of %zu %s not extracted whole", failures, total,
               total == 1 ? "file" : "files");
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace tvx
