// The layout rules, the one decompression loop, and the tools' checks of a pack's chain and
// of its members.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "archive/archive_layout.h"
#include "archive_tools/archive_check.h"
#include "bzip2/bzip2_decompress.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

// The offset is the length less 572, rounded down to a multiple of 512, or -1 when fewer than 572
// bytes exist. For 5000 bytes that is 4428, rounded down to 4096.
TEST(ArchiveLayout, TrailingCopyStartsOnTheMultipleOf512AtOrBelowLMinus572) {
    const struct {
        long length;
        long trailer;
    } cases[] = {
        {-1, -1}, {0, -1}, {571, -1}, {572, 0}, {572 + 511, 0}, {572 + 512, 512}, {5000, 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trailingCopyOffset(c.length), c.trailer) << c.length;
    }
    // What the writer pads up to is where the reader looks.
    for (long end : {0L, 1L, 511L, 512L, 513L, 70000L}) {
        // An end of 70000 is padded by 144 bytes to 70144, which is 137 times 512. An end already
        // on a multiple gets no padding.
        long trailer = end + static_cast<long>(trailerPadding(end));
        EXPECT_EQ(trailer % 512, 0) << end;
        EXPECT_LT(trailer - end, 512) << end;
        EXPECT_EQ(trailingCopyOffset(trailer + 572), trailer) << end;
    }
    // 40 and 1000 are added to the fixed 532 bytes in front of them.
    EXPECT_EQ(scriptOffset({40, 1000, {}}), 1572);
}

TEST(ArchiveLayout, TargetPathIsPrefixAndNameWithinLimits) {
    // Prefix and name are joined as they are, without a separator put in, so "pre" and "a" make
    // "prea". The limit holds for the joined text: 255 characters pass, and a prefix of one more
    // makes 256 and is refused.
    const struct {
        const char* prefix;
        std::string name;
        const char* target;  // null: refused
    } cases[] = {
        {"", "a.exe", "a.exe"},
        {"sub\\", "a.exe", "sub\\a.exe"},
        {"pre", "a", "prea"},
        {"", std::string(255, 'n'), ""},  // exactly the limit: taken (checked by length)
        {"p", std::string(255, 'n'), nullptr},
        {"..\\", "a", nullptr},
        {"C:", "a", nullptr},
        {"sub\\", "..\\..\\a", nullptr},
        // Targets that name the directory of extraction, or one below it, not a file.
        {"", "", nullptr},
        {"./\\", "", nullptr},
        {".\\", ".", nullptr},
        {"sub\\", "", nullptr},
        {"", "sub\\", nullptr},
        {"", "sub/.", nullptr},
        {"", ".", nullptr},
        {".", "", nullptr},
        {".\\", "a", ".\\a"},
        {"", ".a", ".a"},
    };
    for (const auto& c : cases) {
        ArchiveHeader header = {};
        FileHeader file = {};
        fixtures::setText(header.pathPrefix, sizeof header.pathPrefix, c.prefix);
        fixtures::setText(file.name, sizeof file.name, c.name);
        // One byte more than the limit, for the terminator of a target of full length.
        char target[TARGET_PATH_MAX + 1];
        bool built = buildTargetPath(header, file, target);
        EXPECT_EQ(built, c.target != nullptr) << c.prefix << c.name;
        // An empty expected target marks the case at the limit, where the length is checked
        // instead of the text. After a refusal the buffer is not looked at.
        if (built && c.target[0] != '\0') {
            EXPECT_STREQ(target, c.target);
        } else if (built) {
            EXPECT_EQ(std::strlen(target), TARGET_PATH_MAX);
        }
    }
}

TEST(ArchiveLayout, NameCharactersThatOs2Refuses) {
    // The z behind \x01 and \x7F also ends the escape, because a hexadecimal escape takes in every
    // hexadecimal digit that follows it.
    const struct {
        const char* name;
        bool separatorsAllowed;
        NameFault fault;
        unsigned char character;
    } cases[] = {
        {"plain.txt", false, NameFault::NONE, 0},
        {"sub\\plain", true, NameFault::NONE, 0},
        {"sub\\plain", false, NameFault::BACKSLASH, '\\'},
        {"a\x01z", false, NameFault::CONTROL_CHARACTER, 0x01},
        {"a\x7Fz", false, NameFault::CONTROL_CHARACTER, 0x7F},
        {"a:b", true, NameFault::REFUSED_CHARACTER, ':'},
        {"x\"y", false, NameFault::REFUSED_CHARACTER, '"'},
        {"a?b*c", false, NameFault::REFUSED_CHARACTER, '?'},  // the first one counts
        {"\xE4\xF6", false, NameFault::NONE, 0},              // code page characters are fine
    };
    for (const auto& c : cases) {
        NameCheck check = checkNameCharacters(c.name, std::strlen(c.name), c.separatorsAllowed);
        EXPECT_EQ(check.fault, c.fault) << c.name;
        // The character is the one that caused the fault, or 0 when there is none. For "a?b*c" it
        // is the question mark.
        EXPECT_EQ(check.character, c.character) << c.name;
    }
}

// Packed bytes from memory, a few at a time.
class PieceSource final : public Bzip2Source {
  public:
    // Only a reference to the bytes is kept, so they must outlive the source.
    PieceSource(const Bytes& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
    int fill(const char** data) override {
        // The rest or one piece, whichever is smaller. Once everything has been handed out this is
        // 0, which tells the decompressor that the input has ended.
        size_t n = bytes_.size() - at_ < piece_ ? bytes_.size() - at_ : piece_;
        *data = reinterpret_cast<const char*>(bytes_.data() + at_);
        at_ += n;
        return static_cast<int>(n);
    }
    // Counts only what fill has not handed out yet. Bytes the decompressor left unused in its
    // current piece are not included.
    uint64_t left() const override { return bytes_.size() - at_; }

  private:
    const Bytes& bytes_;
    size_t piece_;
    size_t at_ = 0;
};

// Collects the output through a room of `room` bytes; refuses after `limit` bytes.
class CollectingSink final : public Bzip2Sink {
  public:
    // A room of 0 is allowed and leaves the buffer empty, which one of the cases below relies on.
    CollectingSink(unsigned int room, size_t limit = SIZE_MAX) : buffer_(room), limit_(limit) {}
    void room(char** data, unsigned int* size) override {
        *data = reinterpret_cast<char*>(buffer_.data());
        *size = static_cast<unsigned int>(buffer_.size());
    }
    bool took(unsigned int size) override {
        // The bytes are appended before the limit is tested, so out also holds the piece that is
        // refused. With full rooms of 24576 bytes and a limit of 50000, the third piece brings out
        // to 73728 and is refused. The member sink further down tests first and keeps nothing of a
        // refused piece.
        out.insert(out.end(), buffer_.begin(), buffer_.begin() + size);
        return out.size() <= limit_;
    }
    Bytes out;

  private:
    Bytes buffer_;
    size_t limit_;
};

TEST(Bzip2Decompress, EndsAsTheStreamAndItsSourceSay) {
    Bytes text = fixtures::textData(250000, 4);
    Bytes stream = fixtures::bzip2Compress(text.data(), text.size(), 1);  // three blocks
    Bytes behind = stream;
    // With pieces of 7 bytes these 37 spread over at least six pieces, so the count of bytes
    // behind the stream cannot come from the last piece alone.
    behind.insert(behind.end(), 37, 0xAA);
    Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
    Bytes damaged = stream;
    // The middle of three blocks of similar size is hit, so the first block still decodes to the
    // true text.
    damaged[damaged.size() / 2] ^= 0xFF;
    // The packed bytes are held by reference, so the vectors above must live as long as this
    // table. The case without any room must end with an error instead of asking for room forever.
    const struct {
        const char* what;
        const Bytes& packed;
        size_t piece;
        unsigned int room;
        size_t limit;
        bzip2::Status end;
        uint64_t behind;
    } cases[] = {
        {"whole", stream, 24576, 24576, SIZE_MAX, bzip2::Status::Ok, 0},
        // A room of one byte: the library is called on while it holds output.
        {"one byte of room", stream, 100000, 1, SIZE_MAX, bzip2::Status::Ok, 0},
        {"bytes behind", behind, 7, 24576, SIZE_MAX, bzip2::Status::Ok, 37},
        {"cut short", cut, 4096, 24576, SIZE_MAX, bzip2::Status::CutShort, 0},
        {"damaged", damaged, 24576, 24576, SIZE_MAX, bzip2::Status::Damaged, 0},
        {"sink refuses", stream, 24576, 24576, 50000, bzip2::Status::WriteFailed, 0},
        {"no room at all", stream, 24576, 0, SIZE_MAX, bzip2::Status::Internal, 0},
    };
    for (const auto& c : cases) {
        PieceSource source(c.packed, c.piece);
        CollectingSink sink(c.room, c.limit);
        Bzip2Result result = decompressBzip2(source, sink);
        EXPECT_EQ(result.status, c.end) << c.what;
        EXPECT_EQ(result.behind, c.behind) << c.what;
        // This holds for the failures too: the piece that the sink refused is counted as produced.
        EXPECT_EQ(result.produced, sink.out.size()) << c.what;
        // What came out is the text as far as it goes (a damaged block is given out before
        // its check fails, so only the blocks before it are the text).
        ASSERT_LE(sink.out.size(), text.size()) << c.what;
        // At level 1 a block takes in about 100000 bytes of text, so the first 90000 bytes come
        // from the block in front of the damage. In the other cases all the output must match.
        size_t sound = c.end == bzip2::Status::Damaged ? 90000 : sink.out.size();
        ASSERT_GE(sink.out.size(), sound) << c.what;
        EXPECT_TRUE(
            std::equal(sink.out.begin(), sink.out.begin() + static_cast<long>(sound), text.begin()))
            << c.what;
        if (c.end == bzip2::Status::Ok) {
            EXPECT_EQ(sink.out.size(), text.size()) << c.what;
        }
    }
}

class ChainTest : public ArchiveCase {
  protected:
    // An archive of one pack with one file.
    RawArchive single(const Bytes& data, int16_t method) {
        RawArchive raw;
        raw.addFile(raw.addPack(1), "member", data, method);
        return raw;
    }
};

// The archive's file opened with the crt:: functions, closed at the end.
struct OpenFile final : ArchiveFile {
    // A failed open leaves a negative handle, which the tests check before they go on and the
    // destructor does not close.
    explicit OpenFile(const std::string& path)
        : handle(crt::sopen(path.c_str(), crt::RDONLY | crt::BINARY, crt::DENYNO)) {}
    ~OpenFile() {
        if (handle >= 0) {
            crt::close(handle);
        }
    }
    // The calls go through crt::, and so through the file service in force at the time. That is
    // how a test can make a read fail on a file that is already open.
    int read(void* buffer, unsigned int size) override { return crt::read(handle, buffer, size); }
    long seek(long offset) override { return crt::lseek(handle, offset, crt::SEEK_FROM_BEGIN); }
    long tell() override { return crt::tell(handle); }
    long length() override { return crt::filelength(handle); }
    int handle;
};

// The calls depend on each other: next gives the offset of the record, seek goes there, read takes
// the record in, and from then on dataStart and the following next are derived from it.
TEST_F(ChainTest, ReaderChainFindsEachRecordBehindTheDataOfTheOneBefore) {
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    raw.addFile(pack, "a", fixtures::randomData(1000, 1), METHOD_STORED);
    raw.addFile(pack, "b", {}, METHOD_BZIP2);
    raw.addFile(pack, "c", fixtures::textData(5000, 2), METHOD_BZIP2);
    std::string path = putArchive(raw);
    OpenFile file(path);
    ASSERT_GE(file.handle, 0);
    PackChain chain(file, raw.packs[0].header);
    for (size_t i = 0; i < 3; i++) {
        ASSERT_TRUE(chain.more());
        EXPECT_EQ(chain.next(), static_cast<long>(raw.fileHeaderOffset(0, i)));
        ASSERT_EQ(chain.seek(), 0u);
        FileHeader header;
        EXPECT_EQ(chain.read(header), static_cast<int>(FILE_HEADER_SIZE));
        // A record takes 285 bytes and its data follows at once.
        EXPECT_EQ(chain.dataStart(), static_cast<long>(raw.fileHeaderOffset(0, i) + 285));
        EXPECT_EQ(header.packedSize, static_cast<int32_t>(raw.packs[0].files[i].data.size()));
    }
    EXPECT_FALSE(chain.more());
    // The archive has no second pack, so this offset is simply the place behind the data of the
    // last file.
    EXPECT_EQ(chain.next(), static_cast<long>(raw.fileHeaderOffset(1, 0)));
    // A data start taken elsewhere moves the next record with it.
    chain.dataAt(100);
    // The next record is the start of the data plus the packed size of the record read last, here
    // the third file.
    EXPECT_EQ(chain.next(), 100 + static_cast<long>(raw.packs[0].files[2].data.size()));

    PackHeader negative = raw.packs[0].header;
    // The constructor takes the bad position without complaint, and the error appears with the
    // first seek.
    negative.position = -1;
    PackChain nowhere(file, negative);
    EXPECT_EQ(nowhere.seek(), ARCERR_SEEK);
}

TEST_F(ChainTest, CheckedChainSaysWhereAndHowItBreaks) {
    // The sizes follow from the record of 285 bytes. A file cut at 285 + 10 holds 10 of the 5000
    // data bytes, so 4990 are missing. One cut at 284 lacks the last byte of the record itself.
    // The name is reported only where the record could be read and its name ends properly.
    const struct {
        const char* what;
        std::function<void(RawArchive&, Bytes&)> damage;  // on the second of three files
        ChainFault fault;
        long missing;
        const char* name;
    } cases[] = {
        {"sound", [](RawArchive&, Bytes&) {}, ChainFault::NONE, 0, ""},
        {"no magic", [](RawArchive& r, Bytes& b) { b[r.fileHeaderOffset(0, 1)] ^= 1; },
         ChainFault::NOT_A_RECORD, 0, ""},
        {"no terminator",
         [](RawArchive& r, Bytes& b) {
             // The name field starts at byte 20 of the record and takes 256 bytes. Filling all of
             // it leaves no zero to end the name.
             std::memset(b.data() + r.fileHeaderOffset(0, 1) + 20, 'n', 256);
         },
         ChainFault::NO_TERMINATOR, 0, ""},
        {"negative size", [](RawArchive& r, Bytes& b) { b[r.fileHeaderOffset(0, 1) + 15] = 0x80; },
         ChainFault::NEGATIVE_SIZE, 0, "second"},
        {"data cut short",
         [](RawArchive& r, Bytes& b) { b.resize(r.fileHeaderOffset(0, 1) + 285 + 10); },
         ChainFault::DATA_CUT_SHORT, 4990, "second"},
        {"record cut short",
         [](RawArchive& r, Bytes& b) { b.resize(r.fileHeaderOffset(0, 1) + 284); },
         ChainFault::BEYOND_END, 0, ""},
    };
    for (const auto& c : cases) {
        RawArchive raw;
        raw.frontExtension = false;
        raw.trailingCopy = false;
        RawPack& pack = raw.addPack(1);
        raw.addFile(pack, "first", fixtures::randomData(100, 1), METHOD_STORED);
        raw.addFile(pack, "second", fixtures::randomData(5000, 2), METHOD_STORED);
        raw.addFile(pack, "third", fixtures::toBytes("3"), METHOD_STORED);
        raw.finalize();
        Bytes bytes = raw.build();
        // The damage is done to the built bytes, so the pack header in raw, from which the chain
        // starts, stays sound.
        c.damage(raw, bytes);
        OpenFile file(putArchive(bytes));
        ASSERT_GE(file.handle, 0);
        CheckedChain chain(file, raw.packs[0].header);
        std::vector<std::string> names;
        ChainMember member;
        // next returns false at the regular end as well as at a break. Only the fault in broken
        // tells the two apart.
        while (chain.next(member)) {
            names.push_back(member.header.name);
            EXPECT_EQ(member.dataStart, member.at + 285) << c.what;
        }
        const ChainBreak& broken = chain.broken();
        EXPECT_EQ(broken.fault, c.fault) << c.what;
        if (c.fault == ChainFault::NONE) {
            EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
            continue;
        }
        EXPECT_EQ(names, std::vector<std::string>{"first"}) << c.what;
        // The index counts from 0, so the second file is 1, while the count is that of the whole
        // pack.
        EXPECT_EQ(broken.index, 1) << c.what;
        EXPECT_EQ(broken.count, 3) << c.what;
        EXPECT_EQ(broken.at, static_cast<long>(raw.fileHeaderOffset(0, 1))) << c.what;
        EXPECT_EQ(broken.missing, c.missing) << c.what;
        EXPECT_STREQ(broken.name, c.name) << c.what;
    }
}

TEST_F(ChainTest, CheckedChainRecordThatCannotBeRead) {
    RawArchive raw = single(fixtures::toBytes("1"), METHOD_STORED);
    OpenFile file(putArchive(raw));
    testsupport::RecordingFiles files(host::fileService());
    files.hook = testsupport::failNthCall(testsupport::FileOp::CrtRead, -1, 0, FILE_HEADER_SIZE);
    // Installed after the file was opened and removed before it is closed, so only the calls of
    // the chain meet the failing read.
    host::ScopedService<host::FileService> guard(files);
    CheckedChain chain(file, raw.packs[0].header);
    ChainMember member;
    EXPECT_FALSE(chain.next(member));
    EXPECT_EQ(chain.broken().fault, ChainFault::UNREADABLE);
}

// The verifier hands back the pointer it was given along with this function, so it must point to a
// uint64_t.
void addBytes(void* total, uint64_t bytes) {
    *static_cast<uint64_t*>(total) += bytes;
}

TEST_F(ChainTest, MemberVerifierFindsWhatIsWrongWithAMember) {
    Bytes text = fixtures::textData(20000, 5);
    // One byte more than the 900000 of the largest bzip2 block size. For a bzip2 member of this
    // size a wrong check value is not held against it: the verdict is WHOLE with crcNotCarried
    // set.
    Bytes large = fixtures::textData(900001, 6);
    // A text of 20000 bytes whose record says 19999 is too long as soon as one more byte comes
    // out. With 20001 the stream ends first, which is a size mismatch. A stored member needs no
    // decoding for this, as its two sizes must be equal.
    const struct {
        const char* what;
        const Bytes& data;
        int16_t method;
        std::function<void(fixtures::RawFile&)> damage;
        MemberEnd fault;
        uint64_t behind;
        bool crcNotCarried;
    } cases[] = {
        {"sound bzip2", text, METHOD_BZIP2, [](fixtures::RawFile&) {}, MemberEnd::WHOLE, 0, false},
        {"sound stored", text, METHOD_STORED, [](fixtures::RawFile&) {}, MemberEnd::WHOLE, 0,
         false},
        {"bytes behind", text, METHOD_BZIP2,
         [](fixtures::RawFile& f) { f.data.insert(f.data.end(), 9, 0); }, MemberEnd::WHOLE, 9,
         false},
        {"crc", text, METHOD_BZIP2, [](fixtures::RawFile& f) { f.header.crc ^= 1; },
         MemberEnd::CRC_MISMATCH, 0, false},
        // Stored members carry the register when tvx wrote them, 0 from other writers.
        {"stored with its check value", text, METHOD_STORED,
         [](fixtures::RawFile& f) {
             f.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, f.data.data(), f.data.size());
         },
         MemberEnd::WHOLE, 0, false},
        {"stored, a byte flipped", text, METHOD_STORED,
         [](fixtures::RawFile& f) {
             // The check value must be taken before the byte is flipped, or it would match the
             // damaged data.
             f.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, f.data.data(), f.data.size());
             f.data[100] ^= 0x20;
         },
         MemberEnd::CRC_MISMATCH, 0, false},
        {"large stored, a byte flipped", large, METHOD_STORED,
         [](fixtures::RawFile& f) {
             f.header.crc = archiveCrcUpdate(ARCHIVE_CRC_START, f.data.data(), f.data.size());
             // Index 900000 is the last byte of the member, so the check value of a large stored
             // member must cover it to its end.
             f.data[900000] ^= 0x20;
         },
         MemberEnd::CRC_MISMATCH, 0, false},
        {"crc of a large member", large, METHOD_BZIP2,
         [](fixtures::RawFile& f) { f.header.crc ^= 1; }, MemberEnd::WHOLE, 0, true},
        {"longer than its size", text, METHOD_BZIP2,
         [](fixtures::RawFile& f) { f.header.unpackedSize--; }, MemberEnd::TOO_LONG, 0, false},
        {"shorter than its size", text, METHOD_BZIP2,
         [](fixtures::RawFile& f) { f.header.unpackedSize++; }, MemberEnd::SIZE_MISMATCH, 0, false},
        {"stored size", text, METHOD_STORED, [](fixtures::RawFile& f) { f.header.unpackedSize--; },
         MemberEnd::STORED_SIZE, 0, false},
        {"cut short", text, METHOD_BZIP2, [](fixtures::RawFile& f) { f.data.resize(100); },
         MemberEnd::STREAM_CUT_SHORT, 0, false},
        // The first block's check value (behind "BZh9" and the block magic): the block
        // decodes to its length, then fails its check.
        {"damaged", text, METHOD_BZIP2, [](fixtures::RawFile& f) { f.data[10] ^= 1; },
         MemberEnd::DAMAGED, 0, false},
        // Damage inside the data may make a block longer than the member: it stops there.
        {"damaged inside", text, METHOD_BZIP2,
         [](fixtures::RawFile& f) { f.data[f.data.size() / 2] ^= 1; }, MemberEnd::TOO_LONG, 0,
         false},
        {"method", text, METHOD_STORED, [](fixtures::RawFile& f) { f.header.method = 3; },
         MemberEnd::BAD_METHOD, 0, false},
    };
    for (const auto& c : cases) {
        RawArchive raw = single(c.data, c.method);
        // The member is changed before the archive is put together, so the chain still finds it
        // and the fault is left for the verifier to report.
        c.damage(raw.packs[0].files[0]);
        OpenFile file(putArchive(raw));
        CheckedChain chain(file, raw.packs[0].header);
        ChainMember member;
        ASSERT_TRUE(chain.next(member)) << c.what;
        uint64_t counted = 0;
        MemberVerifier verifier(file, addBytes, &counted);
        MemberVerdict verdict = verifier.check(member);
        EXPECT_EQ(verdict.end, c.fault) << c.what;
        EXPECT_EQ(verdict.behind, c.behind) << c.what;
        EXPECT_EQ(verdict.crcNotCarried, c.crcNotCarried) << c.what;
        if (c.fault == MemberEnd::WHOLE) {
            // The bytes counted are the packed ones as they lie in the file, including the 9
            // behind the stream in the case that has them.
            EXPECT_EQ(counted, raw.packs[0].files[0].data.size()) << c.what;
        }
        if (c.fault == MemberEnd::DAMAGED) {
            EXPECT_EQ(verdict.bzip2Error, -4) << c.what;  // BZ_DATA_ERROR
        }
    }
}

// Collects what a member decodes to; refuses bytes after `refuseAfter` of them.
class MemberCollector final : public MemberSink {
  public:
    explicit MemberCollector(size_t refuseAfter = SIZE_MAX) : refuseAfter_(refuseAfter) {}
    bool write(const char* data, size_t size) override {
        // The test comes before the insertion, so a refused piece leaves the collected bytes as
        // they were.
        if (bytes.size() + size > refuseAfter_) {
            return false;
        }
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    Bytes bytes;

  private:
    size_t refuseAfter_;
};

TEST_F(ChainTest, MemberVerifierWritesTheMemberIntoASinkAndNeverPastItsSize) {
    Bytes text = fixtures::textData(200000, 7);
    // A bomb: a megabyte of zeros whose record claims a thousand bytes.
    Bytes zeros(1u << 20, 0);
    // The sink must end up with exactly the claimed size when the data is longer: 1000 bytes of
    // the megabyte, or 199999 of 200000. A stored member whose sizes differ is refused before any
    // byte reaches the sink.
    const struct {
        const char* what;
        const Bytes& data;
        int16_t method;
        int32_t unpackedSize;  // -1: the data's own
        MemberEnd fault;
        size_t sunk;  // bytes the sink took
    } cases[] = {
        {"bzip2", text, METHOD_BZIP2, -1, MemberEnd::WHOLE, text.size()},
        {"stored", text, METHOD_STORED, -1, MemberEnd::WHOLE, text.size()},
        {"bomb", zeros, METHOD_BZIP2, 1000, MemberEnd::TOO_LONG, 1000},
        {"one byte long", text, METHOD_BZIP2, 199999, MemberEnd::TOO_LONG, 199999},
        {"stored with another size", text, METHOD_STORED, 10, MemberEnd::STORED_SIZE, 0},
    };
    for (const auto& c : cases) {
        RawArchive raw = single(c.data, c.method);
        if (c.unpackedSize >= 0) {
            raw.packs[0].files[0].header.unpackedSize = c.unpackedSize;
        }
        OpenFile file(putArchive(raw));
        CheckedChain chain(file, raw.packs[0].header);
        ChainMember member;
        ASSERT_TRUE(chain.next(member)) << c.what;
        MemberVerifier verifier(file);
        MemberCollector sink;
        EXPECT_EQ(verifier.check(member, &sink).end, c.fault) << c.what;
        // This has to stop the test on failure, because the comparison below reads as many bytes
        // from the data as the sink holds.
        ASSERT_EQ(sink.bytes.size(), c.sunk) << c.what;
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), c.data.begin())) << c.what;
    }

    // A sink that fails ends the decoding.
    for (int16_t method : {METHOD_BZIP2, METHOD_STORED}) {
        RawArchive raw = single(text, method);
        OpenFile file(putArchive(raw));
        CheckedChain chain(file, raw.packs[0].header);
        ChainMember member;
        ASSERT_TRUE(chain.next(member));
        MemberVerifier verifier(file);
        // Half of the 200000 bytes, so the refusal comes in the middle of the member, for decoded
        // and for stored data alike.
        MemberCollector refusing(100000);
        EXPECT_EQ(verifier.check(member, &refusing).end, MemberEnd::WRITE_FAILED) << method;
    }
}

TEST_F(ChainTest, LibraryResultsInWords) {
    // The numbers are the library's BZ_DATA_ERROR, and below BZ_DATA_ERROR_MAGIC,
    // BZ_UNEXPECTED_EOF and BZ_MEM_ERROR.
    EXPECT_STREQ(describeBzip2Error(-4), "data damaged");
    EXPECT_STREQ(describeBzip2Error(-5), "not bzip2 data");
    EXPECT_STREQ(describeBzip2Error(-7), "stream cut short");
    EXPECT_STREQ(describeBzip2Error(-3), "not enough memory to decompress");
}

TEST_F(ChainTest, MemberVerifierOnDataTheFileDoesNotHold) {
    RawArchive raw = single(fixtures::toBytes("data"), METHOD_STORED);
    OpenFile file(putArchive(raw));
    CheckedChain chain(file, raw.packs[0].header);
    ChainMember member;
    ASSERT_TRUE(chain.next(member));
    MemberVerifier verifier(file);
    // The changes go into a copy, since the sound member is checked again at the end.
    ChainMember beyond = member;
    // A negative offset already fails when the file is positioned, before anything is read.
    beyond.dataStart = -5;
    EXPECT_EQ(verifier.check(beyond).end, MemberEnd::UNREACHABLE);
    beyond = member;
    beyond.dataStart = 1L << 30;  // positioned beyond the end: the read yields nothing
    EXPECT_EQ(verifier.check(beyond).end, MemberEnd::READ_FAILED);
    // To the decompressor a source without any bytes is a stream that ends too early, so the same
    // offset gives another verdict than for a stored member.
    beyond.header.method = METHOD_BZIP2;
    EXPECT_EQ(verifier.check(beyond).end, MemberEnd::STREAM_CUT_SHORT);
    // The verifier positions the file anew for each member, so the failures before do not affect a
    // sound one.
    EXPECT_EQ(verifier.check(member).end, MemberEnd::WHOLE);
}

}  // namespace
}  // namespace archive_test
