// Writes the seeds of pack_decoder_fuzz into the directory given: recipes in the input's own
// order of choices (pack_decoder_fuzz.cpp) for sound, damaged, large and many small members,
// stops and failing reads, and archives from the writer as they stand ("R" and the archive).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_tools/archive_writer.h"
#include "tests/support/archive_fixtures.h"

namespace {

using fixtures::Bytes;

// The set-up byte.
constexpr uint8_t FOUR_THREADS = 0;
constexpr uint8_t ONE_WORKER = 1;
constexpr uint8_t NO_THREAD = 2;
constexpr uint8_t BOUND_16K = 2 << 2;
constexpr uint8_t BOUND_ONE_BYTE = 3 << 2;
constexpr uint8_t STOP = 16;
constexpr uint8_t READS_FAIL = 32;

// A member's kind: the method in bits 0-1, the data in bits 2-4.
constexpr uint8_t STORED = 0;
constexpr uint8_t BZIP2 = 1;
constexpr uint8_t OTHER_METHOD = 3;
constexpr uint8_t TEXT = 0 << 2;
constexpr uint8_t RANDOM = 1 << 2;
constexpr uint8_t ZEROS = 2 << 2;
constexpr uint8_t EMPTY = 3 << 2;
constexpr uint8_t LARGE = 4 << 2;
constexpr uint8_t LARGE_ZEROS = 5 << 2;

// Damage to a member.
constexpr uint8_t SOUND = 0;
constexpr uint8_t FLIPS = 4;
constexpr uint8_t CUT = 5;
constexpr uint8_t SIZE_LIES = 6;
constexpr uint8_t CRC_LIES = 7;
constexpr uint8_t BEHIND = 8;
constexpr uint8_t TWICE = 9;
constexpr uint8_t METHOD = 10;

struct Recipe {
    Bytes out;
    Recipe& byte(uint8_t value) {
        out.push_back(value);
        return *this;
    }
    Recipe& word(uint16_t value) { return byte(value & 0xFF).byte(value >> 8); }
    Recipe& member(uint8_t kind, uint16_t size, std::vector<uint8_t> damage = {SOUND}) {
        byte(kind).word(size);
        for (uint8_t b : damage) {
            byte(b);
        }
        return *this;
    }
};

std::string outDir;
int failures = 0;

void save(const std::string& name, const Bytes& bytes) {
    if (!fixtures::writeFile(outDir + "/" + name, bytes)) {
        std::fprintf(stderr, "pack_decoder_seeds: cannot write %s\n", name.c_str());
        failures++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pack_decoder_seeds DIRECTORY\n");
        return 2;
    }
    outDir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(outDir, error);

    {
        Recipe r;  // three packs of every small kind
        r.byte(FOUR_THREADS).byte(3 - 1);
        for (int p = 0; p < 3; p++) {
            r.byte(5 - 1)
                .member(BZIP2 | TEXT, 3000)
                .member(STORED | RANDOM, 700)
                .member(BZIP2 | EMPTY, 0)
                .member(STORED | ZEROS, 10)
                .member(BZIP2 | RANDOM, 500);
        }
        save("kinds.recipe", r.byte(0).out);
    }
    for (uint8_t setup : {FOUR_THREADS, ONE_WORKER, NO_THREAD}) {
        Recipe r;  // eight packs of one tiny member each
        r.byte(setup).byte(8 - 1);
        for (int p = 0; p < 8; p++) {
            r.byte(0).member(p % 2 == 0 ? BZIP2 | TEXT : STORED | TEXT, 40);
        }
        save("tiny-packs-" + std::to_string(setup) + ".recipe", r.byte(0).out);
    }
    {
        Recipe r;  // one pack, every damage
        r.byte(FOUR_THREADS).byte(0).byte(12 - 1);
        r.member(BZIP2 | TEXT, 5000, {FLIPS, 2, 0x40, 0x00, 0x10, 0x01})
            .member(BZIP2 | TEXT, 5000, {CUT, 20, 0})
            .member(BZIP2 | TEXT, 5000, {SIZE_LIES, 0})
            .member(BZIP2 | TEXT, 5000, {SIZE_LIES, 1})
            .member(BZIP2 | TEXT, 5000, {SIZE_LIES, 6, 0x10, 0})
            .member(BZIP2 | TEXT, 5000, {CRC_LIES, 1, 3})
            .member(STORED | TEXT, 500, {CRC_LIES, 1, 9})
            .member(BZIP2 | TEXT, 5000, {BEHIND, 30, 0xAA})
            .member(BZIP2 | TEXT, 5000, {TWICE})
            .member(STORED | TEXT, 500, {SIZE_LIES, 1})
            .member(OTHER_METHOD | TEXT, 100)
            .member(BZIP2 | TEXT, 100, {METHOD, 0});
        save("damage.recipe", r.byte(0).out);
    }
    struct LargeSeed {
        const char* name;
        uint8_t kind;
        std::vector<uint8_t> damage;
        uint8_t bound;
    };
    const LargeSeed larges[] = {
        {"large-text", BZIP2 | LARGE, {SOUND}, 0},
        {"large-text-tight", BZIP2 | LARGE, {SOUND}, BOUND_16K},
        {"large-zeros-one-byte", BZIP2 | LARGE_ZEROS, {SOUND}, BOUND_ONE_BYTE},
        {"large-stored", STORED | LARGE, {SOUND}, BOUND_16K},
        {"large-flipped", BZIP2 | LARGE, {FLIPS, 1, 0x00, 0x08}, 0},
        {"large-size-lies", BZIP2 | LARGE_ZEROS, {SIZE_LIES, 0}, 0},
    };
    for (const LargeSeed& seed : larges) {
        Recipe r;  // a large member among small ones (one an input is made large)
        r.byte(FOUR_THREADS | seed.bound).byte(2 - 1);
        r.byte(3 - 1)
            .member(BZIP2 | TEXT, 100)
            .member(seed.kind, 0, seed.damage)
            .member(STORED | TEXT, 100);
        r.byte(2 - 1).member(BZIP2 | TEXT, 3000).member(STORED | RANDOM, 100);
        save(std::string(seed.name) + ".recipe", r.byte(0).out);
    }
    for (uint8_t at : {uint8_t{0}, uint8_t{2}, uint8_t{5}, uint8_t{9}}) {
        Recipe r;  // the handler stops the work at a mark, a begin, an end
        r.byte(FOUR_THREADS | STOP).byte(at).byte(3 - 1);
        for (int p = 0; p < 3; p++) {
            r.byte(2 - 1)
                .member(BZIP2 | TEXT, 2000)
                .member(BZIP2 | (p == 1 ? LARGE_ZEROS : TEXT), 0);
        }
        save("stop-" + std::to_string(at) + ".recipe", r.byte(0).out);
    }
    {
        Recipe r;  // reads fail from a point in the second pack's data on
        r.byte(FOUR_THREADS | READS_FAIL).word(900 / 16).byte(2 - 1);
        r.byte(1 - 1).member(STORED | RANDOM, 300);
        r.byte(3 - 1)
            .member(STORED | RANDOM, 2000)
            .member(BZIP2 | TEXT, 2000)
            .member(BZIP2 | RANDOM, 2000);
        save("reads-fail.recipe", r.byte(0).out);
    }
    for (uint8_t late : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        Recipe r;  // the archive damaged after its layout: a packed size, a byte, its end
        r.byte(FOUR_THREADS).byte(2 - 1);
        for (int p = 0; p < 2; p++) {
            r.byte(3 - 1)
                .member(BZIP2 | TEXT, 1000)
                .member(STORED | TEXT, 300)
                .member(BZIP2 | TEXT, 1000);
        }
        r.byte(late).byte(1).byte(1).byte(40).byte(0x10).byte(0x02);
        save("late-" + std::to_string(late) + ".recipe", r.out);
    }
    {
        ArchiveWriter w;  // an archive as tvx writes it, as it stands
        w.addPack(1, "one");
        const Bytes text = fixtures::textData(4000, 3);
        const Bytes noise = fixtures::randomData(300, 4);
        w.addFile(1, "a.txt", text.data(), text.size(), METHOD_BZIP2);
        w.addFile(1, "b.bin", noise.data(), noise.size(), METHOD_STORED);
        w.addPack(2, "two");
        w.addFile(2, "c", "c", 1, METHOD_STORED);
        w.addFile(2, "empty", nullptr, 0, METHOD_BZIP2);
        std::string path = outDir + "/written.tmp";
        if (w.write(path.c_str()) != 0) {
            std::fprintf(stderr, "pack_decoder_seeds: %s\n", w.message());
            failures++;
        } else {
            Bytes raw = {'R'};
            Bytes archive = fixtures::readFile(path);
            raw.insert(raw.end(), archive.begin(), archive.end());
            save("written.raw", raw);
        }
        std::filesystem::remove(path, error);
    }
    return failures == 0 ? 0 : 1;
}
