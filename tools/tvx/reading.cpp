// tvx list, test and script: what an archive holds, and whether its files decompress.
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/archive_layout.h"
#include "archive_tools/archive_survey.h"
#include "archive_tools/pack_decoder.h"
#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/member_check.h"
#include "tools/tvx/progress.h"

namespace tvx {
namespace {

// Names in JSON: from the archive's code page into UTF-8, as JSON is; every byte of a
// code page stands for a character, so the bytes can be had back. Should iconv fail, each
// byte is taken as one character (U+0000 to U+00FF).
std::string jsonName(const std::string& bytes) {
    std::string text;
    if (codePage().toUtf8(bytes, text)) {
        return text;
    }
    // Drops whatever the failed conversion may have left, so the fallback starts from nothing.
    text.clear();
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass the test for ASCII
        // below.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // Two UTF-8 bytes hold the eight bits: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
            // 0xA9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// A stored 0 counts as no check value and shows as a dash; others take eight digits, so 0x1F
// becomes 0000001F.
std::string checkValue(const FileHeader& file) {
    if (file.crc == 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08X", file.crc);
    return text;
}

// What list shows, from the reader's open archive or from a survey of a cut-short one.
struct Listing {
    // The pointers and the reference here are borrowed: what they point to must outlive the
    // Listing.
    const char* path;
    ArchiveFile& file;  // the open archive file
    const ArchiveHeader* header;
    const ArchiveExtHeader* ext;
    // Holds packCount records, which can be fewer than header->packCount when the archive is cut
    // short inside its table.
    const PackHeader* packs;
    int packCount;
    bool json;
    bool cutShort;
};

// dump adds the quotes and escapes, so the result goes into the output as it is. It throws on text
// that is not UTF-8, hence the conversion first.
std::string jsonText(const std::string& text) {
    return nlohmann::json(jsonName(text)).dump();
}

// Prints pack by pack as the chains are walked, so the members of only one pack are held at a
// time. JSON is written in pieces that form one object: this opening part, one entry per pack, and
// the closing brackets at the end. Returns 0, or EXIT_FAILED when a chain was broken.
int list(const Listing& listing) {
    const ArchiveHeader& header = *listing.header;
    std::string prefix = pathPrefix(header);
    if (listing.json) {
        // The path as the system gives it; bytes that are not UTF-8 become U+FFFD.
        std::string path = nlohmann::json(listing.path)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::printf("{\"archive\":%s,\"revision\":%d,\"stubSize\":%d,", path.c_str(),
                    header.revision, listing.ext->stubSize);
        // A negative extended data size is shown as 0, here and in the plain listing.
        std::printf("\"script\":{\"size\":%u,\"packedSize\":%u},\"extDataSize\":%d,",
                    header.scriptSize, header.scriptPackedSize,
                    header.extDataSize > 0 ? header.extDataSize : 0);
        std::printf("\"pathPrefix\":%s,\"complete\":%s,\"packs\":[", jsonText(prefix).c_str(),
                    listing.cutShort ? "false" : "true");
    } else {
        std::printf("revision %d%s\n", header.revision,
                    listing.cutShort ? " (a front copy: the archive is cut short)" : "");
        std::printf("stub size %d\n", listing.ext->stubSize);
        std::printf("script %u bytes packed, %u bytes unpacked\n", header.scriptPackedSize,
                    header.scriptSize);
        std::printf("extended data %d bytes\n", header.extDataSize > 0 ? header.extDataSize : 0);
        if (!prefix.empty()) {
            std::printf("path prefix %s\n", safeText(nativeName(prefix)).c_str());
        }
        std::printf("packs %d\n", header.packCount);
    }
    int status = 0;
    std::vector<ChainMember> members;  // of one pack at a time
    for (int p = 0; p < listing.packCount; p++) {
        const PackHeader& pack = listing.packs[p];
        CheckedChain chain(listing.file, pack);
        members.clear();
        ChainMember member;
        // Members read before a break stay in the list and are shown; the break itself is asked
        // for once the walk is over.
        while (chain.next(member)) {
            members.push_back(member);
        }
        std::string broken = describeChainBreak(chain.broken());
        // Sums of 32-bit sizes need more room: two members of 1,500,000,000 bytes already exceed
        // the largest int.
        long long packed = 0;
        long long unpacked = 0;
        for (const ChainMember& m : members) {
            packed += m.header.packedSize;
            unpacked += m.header.unpackedSize;
        }
        if (listing.json) {
            // Starts as an array so that a pack without members prints [] and not null.
            nlohmann::json files = nlohmann::json::array();
            for (const ChainMember& m : members) {
                const FileHeader& f = m.header;
                // The prefix belongs to the path that is checked, though the name printed below
                // goes without it.
                std::string problem = targetProblem(prefix + archiveName(m));
                files.push_back({{"name", jsonName(archiveName(m))},
                                 {"method", methodName(f.method)},
                                 {"size", f.unpackedSize},
                                 {"packedSize", f.packedSize},
                                 {"crc", f.crc},
                                 {"mtime", modificationTime(f)},
                                 {"time1", f.time1},
                                 {"time2", f.time2},
                                 {"extractable", problem.empty()}});
            }
            nlohmann::json entry = {
                {"number", pack.number},
                {"name",
                 jsonName(std::string(pack.name, textFieldLength(pack.name, sizeof pack.name)))},
                {"fileCount", pack.fileCount},
                {"files", files}};
            // The key is there for a sound pack too, with null as its value.
            entry["problem"] = broken.empty() ? nlohmann::json(nullptr) : nlohmann::json(broken);
            // The comma goes in front of each entry but the first, so none trails at the end.
            std::printf("%s%s", p == 0 ? "" : ",", entry.dump().c_str());
        } else {
            // The count comes from the pack's record and can differ from the rows below when the
            // chain breaks early.
            std::printf("\n%s: %d %s, %lld bytes packed, %lld bytes unpacked\n",
                        safeText(packLabel(pack)).c_str(), pack.fileCount,
                        pack.fileCount == 1 ? "file" : "files", packed, unpacked);
            std::printf("  %-8s %10s %10s  %-8s  %-19s  %s\n", "method", "packed", "unpacked",
                        "check", "modified", "name");
            for (const ChainMember& m : members) {
                const FileHeader& f = m.header;
                std::printf("  %-8s %10d %10d  %-8s  %-19s  %s\n", methodName(f.method).c_str(),
                            f.packedSize, f.unpackedSize, checkValue(f).c_str(),
                            formatTime(modificationTime(f)).c_str(),
                            safeText(memberName(m)).c_str());
            }
        }
        // In both output forms these are only warnings and leave the status alone: listing such a
        // member works, extracting it does not.
        for (const ChainMember& m : members) {
            std::string problem = targetProblem(prefix + archiveName(m));
            if (!problem.empty()) {
                warn(std::string(listing.path) + ": " + packLabel(pack) + ": " + memberName(m),
                     "%s; extraction refuses it", problem.c_str());
            }
        }
        // A broken chain makes the command fail, but the loop goes on, so later packs are still
        // listed.
        if (!broken.empty()) {
            report(listing.path, "%s, %s: %s", packLabel(pack).c_str(), broken.c_str(),
                   listing.cutShort ? "the archive ends here" : "damaged archive");
            status = EXIT_FAILED;
        }
    }
    if (listing.json) {
        std::printf("]}\n");
    }
    return status;
}

// A cut-short archive: its header and pack table as far as the file holds them.
int listCutShort(const std::string& path, TLArchive& archive, bool json) {
    // The listing below points into the survey, which therefore has to live until list returns.
    ArchiveSurvey survey;
    if (!surveyArchive(*archive.file(), survey) || !survey.header) {
        report(path, "cannot be read");
        return EXIT_FAILED;
    }
    // With only part of the header there are no fields to rely on, so nothing is listed.
    if (!survey.headerWhole) {
        report(path, "the archive is cut short inside its header, at offset %ld", survey.length);
        return EXIT_FAILED;
    }
    Listing listing{path.c_str(),       *archive.file(), &survey.fields, &survey.ext,
                    survey.table.get(), survey.packs,    json,           true};
    int status = list(listing);
    // With 3 packs found and 5 in the header, the cut lies in the table and the message says 3 of
    // 5. With equal numbers the table is complete and the cut comes later.
    if (survey.packs < survey.fields.packCount) {
        report(path,
               "the archive is cut short at offset %ld, inside its pack table (%d of %d "
               "packs listed)",
               survey.length, survey.packs, survey.fields.packCount);
    } else {
        report(path,
               "the archive is cut short at offset %ld: the header copy that ends a whole "
               "archive is missing",
               survey.length);
    }
    (void)status;
    // A cut-short archive fails the command even when every chain that could be listed was sound.
    return EXIT_FAILED;
}

}  // namespace

// Unlike runScript and runTest, which go on only with a SOUND archive, this also shows what a
// cut-short one still holds.
int runList(const std::string& path, bool json) {
    NativeFile file;
    TLArchive archive;
    Opened opened = openArchive(path, file, archive, true);
    if (opened == Opened::FAILED) {
        return EXIT_FAILED;
    }
    if (opened == Opened::CUT_SHORT) {
        return listCutShort(path, archive, json);
    }
    // list indexes the records as one array, so they are copied out of the archive's pack objects.
    // The vector must not grow once data() has been taken.
    std::vector<PackHeader> packs;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it) {
        packs.push_back(*(*it)->record);
    }
    Listing listing{path.c_str(),
                    *archive.file(),
                    &archive.header,
                    &archive.extHeader,
                    packs.data(),
                    static_cast<int>(packs.size()),
                    json,
                    false};
    return list(listing);
}

int runScript(const std::string& path) {
    NativeFile file;
    TLArchive archive;
    if (openArchive(path, file, archive) != Opened::SOUND) {
        return EXIT_FAILED;
    }
    // An archive without a script is no error: nothing is printed and the command succeeds.
    if (archive.script == nullptr) {
        return 0;
    }
    // A stream shorter than scriptSize leaves zeros behind the text.
    size_t size = archive.header.scriptSize;
    // Counts back from the end, so 7 bytes of text in a scriptSize of 10 give 7. Zeros inside the
    // text stay, and a buffer of nothing but zeros gives 0.
    while (size > 0 && archive.script[size - 1] == '\0') {
        size--;
    }
    // Written by length, because %s would stop at a zero within the text.
    std::fwrite(archive.script, 1, size, stdout);
    return 0;
}

namespace {

// Says what each member decoded to, in archive order, as test reports it. The packs go
// through one PackDecoder, so a pack's members may still be in flight while the next pack's
// records are read: each pack waits in line between two marks, the first naming the pack of
// the members that follow, the second saying how its chain ended.
class TestHandler final : public MemberHandler {
  public:
    // Both strings are kept by reference and must outlive the handler.
    TestHandler(const std::string& path, const std::string& prefix, bool ours)
        : path_(path), prefix_(prefix), check_(path, ours) {}

    // A pack whose members are about to be added; the marks to put before and after them.
    void queuePack(const PackHeader& pack, const void** before, const void** after) {
        // The marks are the addresses of this entry's two fields. They differ from each other and
        // from those of other waiting entries, which is how reached tells them apart; push_back on
        // a deque does not move existing elements.
        waiting_.push_back({&pack, {}});
        *before = &waiting_.back().pack;
        *after = &waiting_.back().broken;
    }
    // How the chain of the pack last queued ended, once it has been walked.
    void chainEnded(const ChainBreak& broken) { waiting_.back().broken = broken; }

    // Marks arrive in the order they were queued, so one that arrives belongs to the front entry.
    // The first sets the pack for the members that follow; the second reports a broken chain after
    // those members and retires the entry.
    bool reached(const void* mark) override {
        Waiting& front = waiting_.front();
        if (mark == &front.pack) {
            // Copies the pointer to the record, not the entry's address, so pack_ does not depend
            // on the entry that is popped later.
            pack_ = front.pack;
            return true;
        }
        if (front.broken.fault != ChainFault::NONE) {
            report(path_, "%s, %s: damaged archive", packLabel(*front.pack).c_str(),
                   describeChainBreak(front.broken).c_str());
            failures++;
        }
        // Only after the report, since front refers to the entry removed here.
        waiting_.pop_front();
        return true;
    }

    // Nothing to prepare: the decoded bytes are counted, not stored.
    bool begin(const ChainMember&) override { return true; }
    bool write(const uint8_t*, size_t size) override {
        progress->add(size);  // unpacked bytes, as create and extract count them
        return true;
    }
    // Returns true for a failed member as well; failures are added up and runTest turns them into
    // the exit status.
    bool end(const ChainMember& member, const MemberVerdict& verdict) override {
        const PackHeader& pack = *pack_;
        tested++;
        std::string problem = targetProblem(prefix_ + archiveName(member));
        // Judged even when the name is already known to be refused, so both complaints are
        // printed. The member still counts as one failure.
        bool sound = check_.judge(pack, member, verdict);
        if (!problem.empty()) {
            report(path_, "%s: %s: %s; extraction refuses it", packLabel(pack).c_str(),
                   memberName(member).c_str(), problem.c_str());
            sound = false;
        }
        if (!sound) {
            failures++;
            return true;
        }
        // Other writers leave 0 in stored members: nothing to check them against.
        bool unchecked = member.header.crc == 0;
        if (unchecked) {
            // The local variable hides the field of the same name, hence this->. Failed members
            // have returned by now and are not counted here.
            this->unchecked++;
        }
        if (verbosity == Verbosity::VERBOSE) {
            listMember(pack.number, memberName(member),
                       unchecked ? ": ok (no check value: read whole, not checked)" : ": ok");
        }
        return true;
    }

    // Must be set before the first write, which uses it without a check.
    Progress* progress = nullptr;
    int failures = 0;
    // Counts failed members too.
    int tested = 0;
    int unchecked = 0;

  private:
    // One pack between its two marks; broken is filled in by chainEnded before the second mark is
    // handed over.
    struct Waiting {
        const PackHeader* pack;
        ChainBreak broken;
    };

    const std::string& path_;
    const std::string& prefix_;
    MemberCheck check_;
    std::deque<Waiting> waiting_;  // packs added and not yet handed over; a deque keeps
                                   // the marks' addresses
    const PackHeader* pack_ = nullptr;
};

}  // namespace

// Feeds every pack's chain through one decoder, whose results come back through the handler, then
// sums up. Damage in a pack or member is counted and the test continues; only running out of
// memory ends it early.
int runTest(const std::string& path, unsigned jobs) {
    NativeFile file;
    TLArchive archive;
    if (openArchive(path, file, archive) != Opened::SOUND) {
        return EXIT_FAILED;
    }
    WorkPool pool;
    if (!startPool(pool, jobs)) {
        return EXIT_FAILED;
    }
    std::string prefix = pathPrefix(archive.header);
    TestHandler handler(path, prefix, writtenByTvx(archive.header));
    int packs = 0;
    {
        uint64_t unpacked = 0;
        // The bar's total, when there can be a bar: a walk of every chain before the one
        // that decodes.
        bool bar = Progress::possible();
        // Without a bar the loop ends before its first step, and the extra walk over the archive
        // is saved.
        for (auto it = archive.packs.begin(); bar && it != archive.packs.end(); ++it) {
            CheckedChain chain(*archive.file(), *(*it)->record);
            ChainMember member;
            while (chain.next(member)) {
                // Through uint32_t a size of -1 adds 4294967295; widened directly it would become
                // 2^64 - 1 and wrap the sum.
                unpacked += static_cast<uint32_t>(member.header.unpackedSize);
            }
        }
        // Without a bar the total is 0, below the threshold, so the object only counts. It is
        // declared before the decoder and so destroyed after it.
        Progress progress("testing", unpacked);
        handler.progress = &progress;
        PackDecoder decoder(*archive.file(), pool, handler);
        DecodeEnd end = DecodeEnd::DONE;
        for (auto it = archive.packs.begin(); it != archive.packs.end() && end == DecodeEnd::DONE;
             ++it, packs++) {
            const PackHeader& pack = *(*it)->record;
            CheckedChain chain(*archive.file(), pack);
            const void* before;
            const void* after;
            // The order matters: the entry must be waiting before its first mark is given to the
            // decoder, since reached looks at the front of the line.
            handler.queuePack(pack, &before, &after);
            end = decoder.mark(before);
            if (end == DecodeEnd::DONE) {
                end = decoder.add(chain);
            }
            // The ending must be stored before the second mark goes in, because reached reads it
            // as soon as that mark comes back.
            handler.chainEnded(chain.broken());
            if (end == DecodeEnd::DONE) {
                end = decoder.mark(after);
            }
        }
        // Members may still be in flight after the last pack was added, so the handler's counts
        // are final only after this.
        if (end == DecodeEnd::DONE) {
            end = decoder.finish();
        }
        if (end != DecodeEnd::DONE) {
            report(path, "not enough memory to test it");
            return EXIT_FAILED;
        }
    }
    // The block above has ended, and with it the bar, so its line is cleared before the totals are
    // printed.
    int failures = handler.failures;
    if (failures != 0) {
        report(path, "%d %s", failures, failures == 1 ? "failure" : "failures");
        return EXIT_FAILED;
    }
    if (verbosity != Verbosity::QUIET) {
        int tested = handler.tested;
        int unchecked = handler.unchecked;
        std::string line = path + ": " + std::to_string(tested) +
                           (tested == 1 ? " file" : " files") + " in " + std::to_string(packs) +
                           (packs == 1 ? " pack" : " packs") + " tested, no errors";
        // For three files, one of them with a check value of 0, the line ends in "; 1 of them
        // without a check value: read whole, but not checked".
        if (unchecked != 0) {
            line += "; " + std::to_string(unchecked) +
                    " of them without a check value: read whole, but not checked";
        }
        std::printf("%s\n", safeText(line).c_str());
    }
    return 0;
}

}  // namespace tvx
