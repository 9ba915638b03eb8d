// The pack decoder against the sequential check (CheckedChain and MemberVerifier, libbz2) on
// archives of many packs, built from a recipe in the input and then damaged, or (an input
// that starts with "R") on the rest of the input as an archive. One PackDecoder takes every
// pack, with a mark before and after each, as `tvx test` feeds it, on one worker, on four
// threads or on a pool that can start none, with a memory bound from roomy to one byte; the
// handler may stop the work at any of its calls, and reads may fail from some offset on.
//
// Invariants: the handler hears the marks and members in the sequential order, each member
// with the verifier's verdict and bytes (a damaged one: a start of the verifier's bytes), up
// to where it stopped the work and never after, always on the calling thread; the decoder
// ends DONE, or STOPPED when the handler stopped it.
//
// The recipe, one byte at a time (zeros once the input ends): the set-up (bits 0-1 the pool,
// 2-3 the bound, bit 4 a stop at the call the next byte numbers, bit 5 reads failing from
// the offset the next two bytes give, times 16), the number of packs, then for each its
// number of members and for each member its kind (bits 0-1 the method, 2-4 the data, 5-6
// the level), its size (two bytes) and its damage (a byte, then what that damage reads);
// last, a byte of damage to the whole archive.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_layout.h"
#include "archive/tl_archive.h"
#include "archive_tools/archive_check.h"
#include "archive_tools/pack_decoder.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/thread_refusing_pool.h"

namespace {

using fixtures::Bytes;

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "pack_decoder_fuzz: invariant violated: %s\n", what.c_str());
    std::abort();
}

void check(bool condition, const std::string& what) {
    if (!condition) {
        violated(what);
    }
}

// The archive in memory; reads of bytes at or past `failAt` fail.
class MemoryFile final : public ArchiveFile {
  public:
    MemoryFile(const Bytes& bytes, long failAt) : bytes_(bytes), failAt_(failAt) {}
    int read(void* buffer, unsigned int size) override {
        if (at_ >= static_cast<long>(bytes_.size())) {
            return 0;
        }
        size_t n = std::min<size_t>(size, bytes_.size() - static_cast<size_t>(at_));
        if (at_ + static_cast<long>(n) > failAt_) {
            return -1;
        }
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += static_cast<long>(n);
        return static_cast<int>(n);
    }
    long seek(long offset) override {
        if (offset < 0) {
            return -1;
        }
        at_ = offset;
        return at_;
    }
    long tell() override { return at_; }
    long length() override { return static_cast<long>(bytes_.size()); }

  private:
    const Bytes& bytes_;
    long failAt_;
    long at_ = 0;
};

class Choices {
  public:
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        size_--;
        return *data_++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // Up to `size` of the bytes left, taken.
    Bytes bytes(size_t size) {
        size = std::min(size, size_);
        Bytes out(data_, data_ + size);
        data_ += size;
        size_ -= size;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
};

// What the handler heard: a mark, or a member with its bytes and verdict.
struct Event {
    int mark = -1;  // the mark's index; -1: a member
    std::string name;
    long at = 0;
    Bytes bytes;
    MemberVerdict verdict = {MemberEnd::WHOLE, 0, 0, 0, ARCHIVE_CRC_START, false};
    bool ended = false;
};

class Recorder final : public MemberHandler {
  public:
    Recorder(const int* marks, unsigned stopAt) : marks_(marks), stopAt_(stopAt) {}
    bool reached(const void* mark) override {
        called("reached");
        Event event;
        event.mark = static_cast<int>(static_cast<const int*>(mark) - marks_);
        events.push_back(event);
        return go();
    }
    bool begin(const ChainMember& member) override {
        called("begin");
        Event event;
        event.name = member.header.name;
        event.at = member.at;
        events.push_back(event);
        return go();
    }
    bool write(const uint8_t* data, size_t size) override {
        called("write");
        check(!events.empty() && events.back().mark < 0 && !events.back().ended,
              "bytes outside a member");
        events.back().bytes.insert(events.back().bytes.end(), data, data + size);
        return true;
    }
    bool end(const ChainMember& member, const MemberVerdict& verdict) override {
        called("end");
        check(!events.empty() && events.back().mark < 0 && !events.back().ended &&
                  events.back().at == member.at,
              "the end of a member that did not begin");
        events.back().verdict = verdict;
        events.back().ended = true;
        return go();
    }
    std::vector<Event> events;
    bool stopped = false;

  private:
    void called(const char* what) {
        check(!stopped, std::string(what) + " after the handler stopped the work");
        check(std::this_thread::get_id() == caller_, std::string(what) + " on another thread");
    }
    bool go() {
        calls_++;
        stopped = calls_ == stopAt_;
        return !stopped;
    }
    const int* marks_;
    unsigned stopAt_;
    unsigned calls_ = 0;
    std::thread::id caller_ = std::this_thread::get_id();
};

class CollectingSink final : public MemberSink {
  public:
    bool write(const char* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    Bytes bytes;
};

WorkPool& pool(unsigned choice) {
    static WorkPool* one = [] {
        auto* made = new WorkPool;
        made->start(1);
        return made;
    }();
    static WorkPool* four = [] {
        auto* made = new WorkPool;
        made->start(4);
        return made;
    }();
    static WorkPool* none = [] {
        auto* made = new ThreadRefusingPool(0);
        made->start(4);
        return made;
    }();
    return choice == 1 ? *one : choice == 2 ? *none : *four;
}

// Members large enough for the decoder's other paths, made once.
struct Large {
    Bytes text;        // decoded block by block: more than BLOCK_MEMBER
    Bytes textStream;  // at level 1: eleven blocks
    Bytes zeros;       // likewise, from a stream of some hundred bytes
    Bytes zerosStream;
    Bytes stored;  // stored, more than SMALL_MEMBER: in pieces
};

const Large& large() {
    static const Large* made = [] {
        auto* l = new Large;
        l->text = fixtures::textData(static_cast<size_t>(BLOCK_MEMBER) + 20000, 7);
        l->textStream = fixtures::bzip2Compress(l->text.data(), l->text.size(), 1);
        l->zeros.assign(static_cast<size_t>(BLOCK_MEMBER) + 20000, 0);
        l->zerosStream = fixtures::bzip2Compress(l->zeros.data(), l->zeros.size(), 1);
        l->stored = fixtures::randomData(static_cast<size_t>(SMALL_MEMBER) + 5000, 8);
        return l;
    }();
    return *made;
}

void addMember(fixtures::RawArchive& raw, fixtures::RawPack& pack, const std::string& name,
               Choices& in, bool& largeTaken) {
    uint8_t kind = in.byte();
    // Mostly small: the decoder's paths depend on the layout more than on the sizes.
    uint16_t word = in.word();
    size_t size = word & 0x8000 ? word % 40000u : word % 2048u;
    int16_t method = (kind & 3) == 0 ? METHOD_STORED : (kind & 3) == 3 ? 7 : METHOD_BZIP2;
    static const int levels[] = {1, 4, 7, 9};
    int level = levels[kind >> 5 & 3];
    unsigned data = kind >> 2 & 7;
    if (data == 4 || data == 5) {
        // One large member an input: they cost most of the time.
        data = largeTaken ? 0 : data;
        largeTaken = true;
    }
    Bytes plain;
    Bytes stream;  // the bzip2 data as they stand, when not made from `plain`
    bool given = false;
    switch (data) {
        case 0:
        case 7:
            plain = fixtures::textData(size, kind);
            break;
        case 1:
            plain = fixtures::randomData(size, kind);
            break;
        case 2:
            plain.assign(size, 'z');
            break;
        case 3:
            break;  // empty
        case 4:
            plain = method == METHOD_STORED ? large().stored : large().text;
            stream = large().textStream;
            given = method != METHOD_STORED;
            break;
        case 5:
            plain = large().zeros;
            stream = large().zerosStream;
            given = method != METHOD_STORED;
            break;
        case 6:
            // The input's own bytes: the stream itself, when bzip2.
            plain = in.bytes(size);
            stream = plain;
            given = method != METHOD_STORED;
            break;
    }
    fixtures::RawFile& file = raw.addFile(pack, name, plain, METHOD_STORED);
    file.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, plain.data(), plain.size());
    if (method != METHOD_STORED) {
        file.header.method = method;
        file.data = given           ? stream
                    : plain.empty() ? Bytes()
                                    : fixtures::bzip2Compress(plain.data(), plain.size(), level);
    }
    switch (in.byte() % 16) {
        case 4: {  // bits flipped
            unsigned flips = 1 + in.byte() % 4;
            for (unsigned i = 0; i < flips && !file.data.empty(); i++) {
                size_t bit = in.word() % (file.data.size() * 8);
                file.data[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
            break;
        }
        case 5:  // cut short
            file.data.resize(file.data.size() - std::min<size_t>(file.data.size(), in.word()));
            break;
        case 6: {  // a size that lies
            static const int32_t lies[] = {-1, 1, -100, 100, 0, 0};
            uint8_t which = in.byte() % 8;
            if (which < 6) {
                file.header.unpackedSize =
                    which < 4 ? file.header.unpackedSize + lies[which] : lies[which];
            } else {
                file.header.unpackedSize = static_cast<int32_t>(BLOCK_MEMBER + in.word());
            }
            break;
        }
        case 7:  // a check value that lies, or none
            file.header.crc = in.byte() % 2 == 0 ? 0 : file.header.crc ^ (1u << in.byte() % 32);
            break;
        case 8:  // bytes behind the stream
            file.data.resize(file.data.size() + in.byte() % 64, in.byte());
            break;
        case 9:  // the stream twice
            file.data.insert(file.data.end(), file.data.begin(), file.data.end());
            break;
        case 10:  // another method
            file.header.method = static_cast<int16_t>(in.byte() % 4);
            break;
        default:
            break;
    }
}

// The archive the recipe describes; the decoder's set-up into the rest.
Bytes build(Choices& in) {
    fixtures::RawArchive raw;
    bool largeTaken = false;
    unsigned packs = 1 + in.byte() % 8;
    for (unsigned p = 0; p < packs; p++) {
        fixtures::RawPack& pack = raw.addPack(static_cast<int16_t>(p + 1));
        uint8_t members = in.byte();
        unsigned count = members == 255 ? 0 : 1 + members % 12;
        for (unsigned m = 0; m < count; m++) {
            addMember(raw, pack, "p" + std::to_string(p) + "m" + std::to_string(m), in, largeTaken);
        }
    }
    raw.finalize();
    // A field that lies after the layout is set: a packed size, a record moved.
    uint8_t late = in.byte();
    if (late % 8 == 1 && !raw.packs.empty()) {
        fixtures::RawPack& pack = raw.packs[in.byte() % raw.packs.size()];
        if (!pack.files.empty()) {
            pack.files[in.byte() % pack.files.size()].header.packedSize += (in.byte() % 64) - 32;
        }
    }
    Bytes bytes = raw.build();
    if (late % 8 == 2 && !bytes.empty()) {
        bytes[in.word() % bytes.size()] ^= static_cast<uint8_t>(1 + in.byte() % 255);
    } else if (late % 8 == 3) {
        bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), in.word() % 4096));
    }
    return bytes;
}

// What the sequential check hears of `archive`, in the decoder's order.
std::vector<Event> reference(ArchiveFile& file, TLArchive& archive) {
    std::vector<Event> events;
    MemberVerifier verifier(file);
    int p = 0;
    for (auto it = archive.packs.begin(); it != archive.packs.end(); ++it, p++) {
        Event before;
        before.mark = 2 * p;
        events.push_back(before);
        CheckedChain chain(file, *(*it)->record);
        ChainMember member;
        while (chain.next(member)) {
            CollectingSink sink;
            Event event;
            event.name = member.header.name;
            event.at = member.at;
            event.verdict = verifier.check(member, &sink);
            event.bytes = std::move(sink.bytes);
            event.ended = true;
            events.push_back(std::move(event));
        }
        Event after;
        after.mark = 2 * p + 1;
        events.push_back(after);
    }
    return events;
}

void compare(const Event& got, const Event& want, size_t index) {
    std::string where = "event " + std::to_string(index) + " (" + want.name + "): ";
    check(got.mark == want.mark, where + "another mark or member");
    if (want.mark >= 0) {
        return;
    }
    check(got.name == want.name && got.at == want.at, where + "another member");
    if (!got.ended) {
        check(got.bytes.empty(), where + "bytes before the handler let it begin");
        return;
    }
    const MemberVerdict& g = got.verdict;
    const MemberVerdict& w = want.verdict;
    check(g.end == w.end, where + "verdict " + std::to_string(static_cast<int>(g.end)) +
                              " against " + std::to_string(static_cast<int>(w.end)));
    check(g.crcNotCarried == w.crcNotCarried, where + "crcNotCarried");
    if (w.end == MemberEnd::DAMAGED) {
        check(g.bzip2Error == w.bzip2Error, where + "the libbz2 error");
        check(got.bytes.size() <= want.bytes.size() &&
                  std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin()),
              where + "a damaged member's bytes are not a start of the verifier's");
        return;
    }
    check(g.produced == w.produced, where + "bytes produced");
    check(got.bytes == want.bytes, where + "the bytes");
    if (w.end == MemberEnd::WHOLE) {
        check(g.behind == w.behind, where + "bytes behind the stream");
        check(g.crc == w.crc, where + "the check register");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    Choices in(data, size);
    uint8_t setup = data[0] == 'R' ? 0 : in.byte();
    unsigned stopAt = setup & 16 ? 1 + in.byte() : 0;
    long failAt = setup & 32 ? long{in.word()} * 16 : LONG_MAX;
    Bytes bytes = data[0] == 'R' ? Bytes(data + 1, data + size) : build(in);
    static const size_t bounds[] = {12u << 20, 256u << 10, 16u << 10, 1};
    size_t bound = bounds[setup >> 2 & 3];

    MemoryFile file(bytes, failAt);
    TLArchive archive;
    archive.keepCatalogue = false;
    // A partly read archive is decoded as far as its pack table goes: the decoder must take
    // whatever chains it is given.
    archive.open(file);
    std::vector<Event> want = reference(file, archive);

    std::vector<int> marks(2 * static_cast<size_t>(listCount(&archive.packs.list)) + 1);
    Recorder recorder(marks.data(), stopAt);
    DecodeEnd end = DecodeEnd::DONE;
    {
        PackDecoder decoder(file, pool(setup & 3), recorder, nullptr, nullptr, bound);
        int p = 0;
        for (auto it = archive.packs.begin(); it != archive.packs.end() && end == DecodeEnd::DONE;
             ++it, p++) {
            CheckedChain chain(file, *(*it)->record);
            end = decoder.mark(&marks[2 * static_cast<size_t>(p)]);
            if (end == DecodeEnd::DONE) {
                end = decoder.add(chain);
            }
            if (end == DecodeEnd::DONE) {
                end = decoder.mark(&marks[2 * static_cast<size_t>(p) + 1]);
            }
        }
        if (end == DecodeEnd::DONE) {
            end = decoder.finish();
        }
    }
    check(end == (recorder.stopped ? DecodeEnd::STOPPED : DecodeEnd::DONE),
          "the decoder ended " + std::to_string(static_cast<int>(end)));
    const std::vector<Event>& got = recorder.events;
    if (!recorder.stopped) {
        check(got.size() == want.size(), "heard " + std::to_string(got.size()) + " events, not " +
                                             std::to_string(want.size()));
    } else {
        check(got.size() <= want.size(), "more events than the verifier's");
    }
    for (size_t i = 0; i < got.size(); i++) {
        check(i + 1 == got.size() || got[i].mark >= 0 || got[i].ended, "a member without its end");
        compare(got[i], want[i], i);
    }
    return 0;
}
